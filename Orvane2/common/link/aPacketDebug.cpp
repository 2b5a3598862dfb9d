/*
 * aPacketDebug: the packet log ring.
 */
#include "aPacketDebug.h"

#include <stdlib.h>

struct aPacketLog {
    uint8_t* ring; // the bytes
    size_t size;   // ring capacity
    size_t head;   // oldest byte
    size_t used;   // bytes held
};

aPacketLog* aPacketLog_Create(size_t size) {
    if (size < 3) return NULL;
    aPacketLog* log = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
    if (!log) return NULL;
    log->ring = static_cast<uint8_t*>(malloc(size));
    if (!log->ring) {
        free(log);
        return NULL;
    }
    log->size = size;
    return log;
}

void aPacketLog_Destroy(aPacketLog** log) {
    if (log == NULL || *log == NULL) return;
    free((*log)->ring);
    free(*log);
    *log = NULL;
}

static uint8_t at(const aPacketLog* log, size_t offset) {
    return log->ring[(log->head + offset) % log->size];
}

static void dropOldest(aPacketLog* log) {
    size_t record = 2 + at(log, 1);
    log->head = (log->head + record) % log->size;
    log->used -= record;
}

aErr aPacketLog_Write(aPacketLog* log, uint8_t direction, const uint8_t* bytes, size_t length) {
    if (log == NULL || (bytes == NULL && length)) return aErrParam;
    if (length >= log->size - 2 || length > 255) return aErrOverrun;
    while (log->size - log->used < length + 2)
        dropOldest(log);
    size_t tail = (log->head + log->used) % log->size;
    log->ring[tail] = direction;
    log->ring[(tail + 1) % log->size] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i)
        log->ring[(tail + 2 + i) % log->size] = bytes[i];
    log->used += length + 2;
    return aErrNone;
}

aErr aPacketLog_Read(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer) {
    if (log == NULL || direction == NULL || length == NULL) return aErrParam;
    if (log->used == 0) return aErrNotFound;
    size_t recordLength = at(log, 1);
    if (*length < recordLength || (buffer == NULL && recordLength)) return aErrOverrun;
    *direction = at(log, 0);
    for (size_t i = 0; i < recordLength; ++i)
        buffer[i] = at(log, 2 + i);
    *length = recordLength;
    dropOldest(log);
    return aErrNone;
}

void aPacketLog_FormatRecord(FILE* out, uint8_t direction, const uint8_t* bytes, size_t length) {
    fprintf(out, "%d %s ", static_cast<int>(length), direction == aPACKETLOG_SENT ? ">" : "<");
    for (size_t i = 0; i < length; ++i) {
        if (direction == aPACKETLOG_TEXT)
            fprintf(out, "%c", bytes[i]);
        else
            fprintf(out, "0x%X ", bytes[i]);
    }
    fprintf(out, "\r\n");
}
