/*
 * aUEI: byte order helpers and payload tests.
 */
#include "aUEI.h"

#include <string.h>

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = aUEI_RetrieveInt(buffer + 4 * i);
        memcpy(buffer + 4 * i, &word, 4);
    }
}

// A packet without data bytes has no sequence byte: both readers answer 0 for it.
uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (packet == NULL || packet->dataSize == 0) return 0;
    return packet->data[packet->dataSize - 1] & 0x7F;
}

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
    if (packet == NULL || packet->dataSize == 0) return 0;
    return packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return packet != NULL && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (packet == NULL) return false;
    switch (packet->data[0]) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    return packet != NULL && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
           (packet->data[1] & ueiOPTION_ACK) == 0 && (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}
