/*
 * aStream: reads with push-back, writes, records, C strings and file streams.
 */
#include "aStream.h"

#include <stdlib.h>
#include <string.h>

#include "aFile.h"

#define aSTREAM_CHECK 0x4321
#define aSTREAM_RING_STEP 512

struct aStream {
    aStreamGetProc get;             // next byte, or aErrNotReady
    aStreamPutProc put;             // one byte out
    aStreamWriteProc write;         // many bytes out
    aStreamDeleteProc del;          // closes the transport
    aStreamInterruptProc interrupt; // ends a waiting get, or null
    aStreamDropsProc drops;         // connections lost and made again, or null
    bool byteStream;                // writes carry bytes only: joined, the far end sees the same
    aStreamRef reference;           // the transport's own record
    uint8_t* ring;                  // push-back ring, null until the first push
    uint32_t count;                 // bytes held in the ring
    uint64_t capacity;              // ring size
    uint64_t readIndex;             // next byte to hand out
    uint64_t writeIndex;            // next free slot
    uint16_t check;                 // 0x4321 while valid
};

#define aVALIDSTREAM(s) ((s) != NULL && (s)->check == aSTREAM_CHECK)

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        aStreamRef reference) {
    aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!stream) return NULL;
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->del = del;
    stream->reference = reference;
    stream->check = aSTREAM_CHECK;
    return stream;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (stream == NULL) return aErrParam;
    if (stream->ring == NULL) {
        stream->ring = static_cast<uint8_t*>(malloc(aSTREAM_RING_STEP));
        if (!stream->ring) return aErrMemory;
        stream->capacity = aSTREAM_RING_STEP;
        stream->count = 0;
        stream->readIndex = stream->writeIndex = 0;
    } else if (stream->count >= stream->capacity - 1) {
        uint64_t grown = stream->capacity + aSTREAM_RING_STEP;
        uint8_t* ring = static_cast<uint8_t*>(malloc(grown));
        if (!ring) return aErrMemory;
        for (uint32_t i = 0; i < stream->count; ++i)
            ring[i] = stream->ring[(stream->readIndex + i) % stream->capacity];
        free(stream->ring);
        stream->ring = ring;
        stream->capacity = grown;
        stream->readIndex = 0;
        stream->writeIndex = stream->count;
    }
    stream->ring[stream->writeIndex] = byte;
    stream->writeIndex = (stream->writeIndex + 1) % stream->capacity;
    stream->count++;
    return aErrNone;
}

void aStream_SetInterruptProc(aStream* stream, aStreamInterruptProc interrupt) {
    if (aVALIDSTREAM(stream)) stream->interrupt = interrupt;
}

void aStream_Interrupt(aStream* stream) {
    if (aVALIDSTREAM(stream) && stream->interrupt) stream->interrupt(stream->reference);
}

void aStream_SetDropsProc(aStream* stream, aStreamDropsProc drops) {
    if (aVALIDSTREAM(stream)) stream->drops = drops;
}

void aStream_SetByteStream(aStream* stream) {
    if (aVALIDSTREAM(stream)) stream->byteStream = true;
}

bool aStream_IsByteStream(const aStream* stream) {
    return aVALIDSTREAM(stream) && stream->byteStream;
}

uint32_t aStream_Drops(aStream* stream) {
    return aVALIDSTREAM(stream) && stream->drops ? stream->drops(stream->reference) : 0;
}

size_t aStream_PushBackCapacity(const aStream* stream) {
    return stream ? stream->capacity : 0;
}

// The next byte: pushed-back bytes first, then the transport.
static aErr nextByte(aStream* stream, uint8_t* byte) {
    if (stream->count > 0) {
        *byte = stream->ring[stream->readIndex];
        stream->readIndex = (stream->readIndex + 1) % stream->capacity;
        stream->count--;
        return aErrNone;
    }
    return stream->get(byte, stream->reference);
}

aErr aStream_Read(aStream* stream, uint8_t* destination, size_t count) {
    if (!aVALIDSTREAM(stream) || destination == NULL) return aErrParam;
    if (stream->get == NULL) return aErrMode;
    if (count == 0) return aErrNone;
    if (count == 1) {
        // The link engine reads one byte at a time: no scratch buffer for that.
        uint8_t byte;
        aErr err = nextByte(stream, &byte);
        if (err == aErrNone) *destination = byte;
        return err;
    }
    uint8_t* scratch = static_cast<uint8_t*>(malloc(count));
    if (!scratch) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    while (got < count && err == aErrNone) {
        err = nextByte(stream, &scratch[got]);
        if (err == aErrNone) got++;
    }
    if (err == aErrNotReady) {
        // All or nothing: what arrived waits for the next read, in order. The
        // transport is asked only once the ring is empty, so nothing is ahead of it.
        for (size_t i = 0; i < got; ++i)
            aStreamBufferChar(stream, scratch[i]);
    } else if (err == aErrNone || err == aErrEOF) {
        memcpy(destination, scratch, got);
    }
    free(scratch);
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count) {
    if (!aVALIDSTREAM(stream) || data == NULL) return aErrParam;
    if (stream->write == NULL && stream->put == NULL) return aErrMode;
    if (count == 0) return aErrNone;
    if (stream->write && (count > 1 || stream->put == NULL)) return stream->write(data, count, stream->reference);
    for (size_t i = 0; i < count; ++i) {
        aErr err = stream->put(&data[i], stream->reference);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* terminator,
                        size_t terminatorLength) {
    if (length) *length = 0;
    if (!aVALIDSTREAM(stream) || buffer == NULL || terminator == NULL || terminatorLength == 0) return aErrParam;
    if (stream->get == NULL) return aErrMode;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!scratch) return aErrResource;
    size_t stored = 0, matched = 0;
    aErr err = aErrNone;
    while (stored < size && matched < terminatorLength) {
        uint8_t byte;
        err = nextByte(stream, &byte);
        if (err != aErrNone) break;
        if (byte == terminator[matched])
            matched++;
        else
            scratch[stored++] = byte;
    }
    if (err == aErrNotReady) {
        for (size_t i = 0; i < stored; ++i)
            aStreamBufferChar(stream, scratch[i]);
    } else if (err == aErrEOF && stored > 0) {
        err = aErrNone;
    }
    if (err == aErrNone) {
        memcpy(buffer, scratch, stored);
        if (length) *length = stored;
    }
    free(scratch);
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || data == NULL || terminator == NULL || terminatorLength == 0) return aErrParam;
    aErr err = aStream_Write(stream, data, length);
    if (err == aErrNone) err = aStream_Write(stream, terminator, terminatorLength);
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    if (buffer == NULL || size == 0) return aErrParam;
    const uint8_t zero = 0;
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (text == NULL) return aErrParam;
    const uint8_t zero = 0;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text), &zero, 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
    if (buffer == NULL || size == 0 || terminator == NULL) return aErrParam;
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (text == NULL || terminator == NULL) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
    if (source->get == NULL || destination->put == NULL) return aErrMode;
    for (;;) {
        uint8_t byte;
        aErr err = source->get(&byte, source->reference);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->put(&byte, destination->reference);
        if (err != aErrNone) return err;
    }
}

aErr aStream_Destroy(aStream** stream) {
    if (stream == NULL) return aErrParam;
    aStream* s = *stream;
    *stream = NULL;
    if (!aVALIDSTREAM(s)) return aErrParam;
    aErr err = s->del ? s->del(s->reference) : aErrNone;
    free(s->ring);
    s->check = 0;
    free(s);
    return err;
}

// File streams.

static aErr fileGet(uint8_t* byte, aStreamRef reference) {
    if (reference == NULL) return aErrIO;
    return aFile_Read(static_cast<aFile*>(reference), byte, 1, NULL);
}

static aErr filePut(const uint8_t* byte, aStreamRef reference) {
    if (reference == NULL) return aErrIO;
    return aFile_Write(static_cast<aFile*>(reference), byte, 1, NULL);
}

static aErr fileWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    if (reference == NULL) return aErrIO;
    return aFile_Write(static_cast<aFile*>(reference), bytes, count, NULL);
}

static aErr fileDelete(aStreamRef reference) {
    aFile* file = static_cast<aFile*>(reference);
    return aFile_Close(&file);
}

static aErr createFileStream(const char* path, aStream** stream, aFileMode mode) {
    if (path == NULL || stream == NULL) return aErrResource;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    *stream = mode == aFileModeReadOnly ? aStream_Create(fileGet, NULL, NULL, fileDelete, file)
                                        : aStream_Create(NULL, filePut, fileWrite, fileDelete, file);
    if (!*stream) {
        aFile_Close(&file);
        return aErrResource;
    }
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return createFileStream(path, stream, aFileModeReadOnly);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return createFileStream(path, stream, aFileModeWriteOnly);
}
