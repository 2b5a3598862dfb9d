/*
 * aFile: files through C standard I/O, behind an opaque handle.
 */
#ifndef ORVANE2_AFILE_H
#define ORVANE2_AFILE_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#define aFILE_MAX_PATH 4096

typedef enum aFileMode : uint32_t {
    aFileModeReadOnly = 0,
    aFileModeWriteOnly = 1,
    aFileModeAppend = 2, /* read and write, positioned at the end */
    aFileModeUnknown = 3,
} aFileMode;

typedef struct aFile aFile;

bool aFile_Exists(const char* path);
/* NULL on any failure (bad path, mode 3, open failure). */
aFile* aFile_Open(const char* path, aFileMode mode);
/* Closes and frees; a failed close (data not written) is aErrIO. Nulls the caller's handle. */
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count);
/* Anything short of the whole length is aErrIO. */
aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count);
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);
/* origin: 1 current position, 2 end, anything else the start. */
aErr aFile_Seek(aFile* file, int64_t displacement, int origin);
aErr aFile_GetSize(aFile* file, uint64_t* size);
aErr aFile_GetPosition(aFile* file, uint64_t* position);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_Flush(aFile* file);
aErr aFile_Delete(const char* path);

#endif
