/*
 * unix_file: aFile over C standard I/O.
 */
#include "aFile.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Marker written into each handle by Open; any aFile function given a handle without it answers
// aErrParam.
#define aFILE_CHECK 0xFEED

// Heap object made by Open and freed by Close; mode decides which operations canRead and canWrite
// allow.
struct aFile {
    FILE* stream;   /* the open C stream */
    aFileMode mode; /* how it was opened */
    uint32_t check; /* 0xFEED while valid, cleared by close */
};

// Tested first by every function that takes a handle, before the stream is touched.
#define aVALIDFILE(f) ((f) != NULL && (f)->check == aFILE_CHECK)

static bool pathTooLong(const char* path) {
    // The limit of 4097 bytes stops the scan early on long input; a path of exactly 4096
    // characters passes.
    return strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH;
}

static bool canRead(const aFile* file) {
    return file->mode == aFileModeReadOnly || file->mode == aFileModeAppend;
}

static bool canWrite(const aFile* file) {
    return file->mode == aFileModeWriteOnly || file->mode == aFileModeAppend;
}

bool aFile_Exists(const char* path) {
    struct stat st;
    if (path == NULL || pathTooLong(path)) return false;
    // True for any non-directory, special files included; stat follows links.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, aFileMode mode) {
    if (path == NULL || path[0] == '\0' || pathTooLong(path)) return NULL;
    const char* how;
    switch (mode) {
    case aFileModeReadOnly:
        how = "rb";
        break;
    case aFileModeWriteOnly:
        how = "wb";
        break;
    case aFileModeAppend:
        // "ab+" creates a missing file. Reads may happen anywhere, but the C library sends every
        // write to the end, whatever Seek did.
        how = "ab+";
        break;
    default:
        return NULL;
    }
    aFile* file = static_cast<aFile*>(malloc(sizeof(aFile)));
    if (!file) return NULL;
    file->stream = fopen(path, how);
    if (!file->stream) {
        free(file);
        return NULL;
    }
    // The read position of an append stream is left to the C library, so it is placed at the end
    // here.
    if (mode == aFileModeAppend) fseeko(file->stream, 0, SEEK_END);
    file->mode = mode;
    file->check = aFILE_CHECK;
    return file;
}

aErr aFile_Close(aFile** file) {
    if (file == NULL) return aErrParam;
    aFile* handle = *file;
    *file = NULL;
    if (!aVALIDFILE(handle)) return aErrParam;
    // A full disk often shows up only here, when the last buffer is written.
    aErr err = fclose(handle->stream) == 0 ? aErrNone : aErrIO;
    handle->check = 0;
    free(handle);
    return err;
}

aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canRead(file)) return aErrMode;
    if (buffer == NULL) return aErrParam;
    size_t got = fread(buffer, 1, length, file->stream);
    if (count) *count = got;
    // A short read still answers aErrNone with the smaller count; only zero bytes for a nonzero
    // request is aErrEOF.
    return (got == 0 && length != 0) ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canWrite(file)) return aErrMode;
    if (data == NULL) return aErrParam;
    size_t put = fwrite(data, 1, length, file->stream);
    if (count) *count = put;
    return put == length ? aErrNone : aErrIO;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (length) *length = 0;
    if (buffer && size) buffer[0] = '\0';
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canRead(file)) return aErrMode;
    // fgets needs room for one character plus the terminator, and takes its size as an int, hence
    // the bounds.
    if (buffer == NULL || length == NULL || size < 2 || size > INT32_MAX) return aErrParam;
    if (fgets(buffer, static_cast<int>(size), file->stream) == NULL) {
        buffer[0] = '\0';
        return ferror(file->stream) ? aErrIO : aErrEOF;
    }
    *length = strlen(buffer);
    // A full buffer without a newline means the line goes on, and the rest stays for the next
    // call. With size 4 and "abcdef\n", "abc" comes back with length 3 and aErrOverrun.
    if (*length == size - 1 && buffer[*length - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_Seek(aFile* file, int64_t displacement, int origin) {
    if (!aVALIDFILE(file)) return aErrParam;
    uint64_t size = 0;
    off_t here = ftello(file->stream);
    if (here < 0 || aFile_GetSize(file, &size) != aErrNone) return aErrIO;
    // Origin 1 is the current position, 2 the end; 0, 7 or any other value measures from the
    // start.
    int64_t base = origin == 1 ? here : origin == 2 ? static_cast<int64_t>(size) : 0;
    // Compare in 64 bits without overflow: the target must land within the file.
    if ((displacement < 0 && -(displacement + 1) >= base) ||
        (displacement > 0 && static_cast<uint64_t>(displacement) > size - static_cast<uint64_t>(base)))
        return aErrRange;
    // Example with size 100 and base 90: displacement 10 reaches 100, the end, and is allowed,
    // while 11 is aErrRange. With base 5, -5 reaches 0 but -6 is refused.
    int64_t target = base + displacement;
    if (fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) != 0) return aErrIO;
    // A seek that reports success but lands elsewhere is still treated as an I/O failure.
    if (ftello(file->stream) != target) return aErrIO;
    return aErrNone;
}

// Seeks to the end to read the offset, then back to the saved position, so a successful call
// leaves the position unchanged.
aErr aFile_GetSize(aFile* file, uint64_t* size) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (size == NULL) return aErrParam;
    *size = 0;
    off_t here = ftello(file->stream);
    if (here < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return aErrIO;
    off_t end = ftello(file->stream);
    if (fseeko(file->stream, here, SEEK_SET) != 0 || end < 0) return aErrIO;
    *size = static_cast<uint64_t>(end);
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, uint64_t* position) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (position == NULL) return aErrParam;
    off_t here = ftello(file->stream);
    if (here < 0) return aErrIO;
    *position = static_cast<uint64_t>(here);
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canWrite(file)) return aErrMode;
    // C allows setvbuf only before any other operation on the stream, so call this right after
    // Open.
    return setvbuf(file->stream, NULL, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canWrite(file)) return aErrMode;
    va_list args;
    va_start(args, format);
    int written = vfprintf(file->stream, format, args);
    va_end(args);
    // Success means vfprintf accepted the text; it may sit in the buffer until Flush or Close.
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Flush(aFile* file) {
    if (!aVALIDFILE(file)) return aErrParam;
    if (!canWrite(file)) return aErrMode;
    if (fflush(file->stream) != 0) return aErrIO;
    // The data must be on the medium before a rename makes it the real file.
    return fsync(fileno(file->stream)) == 0 ? aErrNone : aErrIO;
}

aErr aFile_Delete(const char* path) {
    if (path == NULL) return aErrParam;
    if (pathTooLong(path)) return aErrFileNameLength;
    // Errors other than a missing file or EACCES, such as a directory path, become aErrIO.
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
