/*
 * aDirectory: directories and path joining.
 */
#ifndef ORVANE2_ADIRECTORY_H
#define ORVANE2_ADIRECTORY_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

extern const char* aDIR_PATH_SEP;

#define aDIRECTORY_MAX_ENTRY_PATH 2048
#define aDIRECTORY_MAX_COMPONENTS 10

typedef struct aDirectoryListData {
    const char* path;   /* directory and entry name joined; valid during the callback only */
    uint32_t size;      /* entry size in bytes, truncated to 32 bits */
    uint32_t directory; /* 1 for a directory, else 0 */
} aDirectoryListData;

/* Return false to stop the listing. */
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* reference);

bool aDirectory_Exists(const char* path);
/* Creates the directory and every missing ancestor with the given mode. */
aErr aDirectory_Ensure(const char* path, uint16_t mode);
aErr aDirectory_List(const char* directory, aDirectoryListCallback callback, void* reference);
aErr aDirectory_Delete(const char* path);
/* Removes a directory and everything in it; symbolic links are removed, never followed. */
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
/*
 * The real user's home directory (password database, else HOME). aErrNotFound when
 * there is none or it is empty, aErrOverrun when it does not fit; the buffer always
 * holds a terminated string.
 */
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
/* Joins up to 10 components (the list ends with NULL) with the separator. */
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);

/* Last occurrence of pattern in text; text itself for an empty pattern; NULL when absent. */
const char* backwards_memcmp(const char* text, const char* pattern);

#endif
