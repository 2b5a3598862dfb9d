/*
 * aPacket: creation, byte-by-byte assembly and field access of device packets.
 */
#include "aPacket.h"

#include <stdlib.h>
#include <string.h>

static const aPacket kTemplate = {aPACKET_CHECK, 0, 0, 0, {0}};

aPacket* aPacket_Create(void) {
    aPacket* packet = static_cast<aPacket*>(malloc(sizeof(aPacket)));
    if (packet) *packet = kTemplate;
    return packet;
}

aErr aPacket_Init(aPacket* packet, uint8_t address, uint8_t length, const uint8_t* data) {
    if (packet == NULL || data == NULL || length > aPACKET_MAX_DATA) return aErrParam;
    *packet = kTemplate;
    packet->address = address;
    packet->dataSize = length;
    memcpy(packet->data, data, length);
    packet->curIndex = static_cast<uint8_t>(length + 2);
    return aErrNone;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (data == NULL || length > aPACKET_MAX_DATA) return NULL;
    aPacket* packet = aPacket_Create();
    if (packet) aPacket_Init(packet, address, length, data);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return NULL;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    packet->curIndex = 0;
    packet->address = 0;
    packet->dataSize = 0;
    memset(packet->data, 0, sizeof packet->data);
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    // Counted first, so a packet that overran no longer reads as complete.
    if (packet->curIndex == UINT8_MAX) return aErrOverrun;
    packet->curIndex++;
    if (packet->curIndex > aPACKET_MAX_BYTES) return aErrOverrun;
    if (packet->address == 0) {
        // Address 0 never names a module: the stream is out of step.
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    if (packet->curIndex > packet->dataSize + 2) return aErrPacket;
    packet->data[packet->curIndex - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->curIndex == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* outLength) {
    if (!aVALIDPACKET(packet) || buffer == NULL) return aErrParam;
    size_t length = static_cast<size_t>(packet->dataSize) + 2;
    if (capacity < length) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + 2, packet->data, packet->dataSize);
    if (outLength) *outLength = length;
    return aErrNone;
}

static aErr getDataByte(const aPacket* packet, uint8_t* out, uint8_t position) {
    if (out == NULL) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize <= position) return aErrPacket;
    *out = packet->data[position];
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) {
    return getDataByte(packet, cmd, 0);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    aErr err = getDataByte(packet, option, 1);
    if (err == aErrNone) *option &= 0x3F;
    return err;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    aErr err = getDataByte(packet, index, 2);
    if (err == aErrNone) *index &= 0x1F;
    return err;
}

aErr aPacket_Destroy(aPacket** packet) {
    // A record with a wrong check word is not ours to free.
    if (packet == NULL || !aVALIDPACKET(*packet)) return aErrParam;
    (*packet)->check = 0;
    free(*packet);
    *packet = NULL;
    return aErrNone;
}
