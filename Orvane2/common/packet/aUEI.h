/*
 * aUEI: the layout of a UEI (a get, set or call of one value of one entity)
 * inside a packet's data, the uei record the object layer fills from it, and
 * the big-endian helpers shared by everything that reads packet payloads.
 */
#ifndef ORVANE2_AUEI_H
#define ORVANE2_AUEI_H

#include <stddef.h>
#include <stdint.h>

#include "aPacket.h"

/* Command bytes whose payload is not a UEI. */
#define cmdHB 0
#define cmdSLOT 4
#define cmdI2C 8
#define cmdDEBUG 23
#define cmdCAPABILITY 73
#define cmdFACTORY 94
#define cmdUPGRADE 95
/* UEI commands used by the system. */
#define cmdSYSTEM 3
#define cmdENTITYSTORE 92
#define cmdSTREAM 93

/* Option byte: bits 6 and 7 carry the operation. */
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
#define ueiOPTION_ACK 0xC0
/* Specifier byte. */
#define ueiSPECIFIER_INDEX_MASK 0x1F
#define ueiSPECIFIER_REQUEST 0x20
#define ueiSPECIFIER_STREAM 0x40
#define ueiSPECIFIER_ERROR 0x80
/* Byte-array transfers: value bytes per packet, and the "more follows" bit of the sequence byte. */
#define ueiBYTES_CHUNK 24
#define ueiBYTES_CONTINUE 0x80

typedef enum ueiType : int32_t {
    ueiTypeVoid = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
} ueiType;

typedef struct uei {
    uint8_t module;    /* module address (even, non-zero) */
    uint8_t command;   /* command byte: the entity class */
    uint8_t option;    /* option byte, with or without operation bits */
    uint8_t specifier; /* specifier byte; after an error reply, the reply's (bit 7 set) */
    union {
        uint8_t byteVal;   /* one byte; after an error reply, the device's error code */
        uint16_t shortVal; /* 16-bit value, host order */
        uint32_t intVal;   /* 32-bit value, host order */
        uint8_t* bufPtr;   /* byte array */
        uint8_t raw[8];
    } value;
    uint8_t sequence;     /* bytes transfers: sequence number expected next */
    uint8_t more;         /* bytes transfers: bit 7 of the last sequence byte received */
    size_t bufSize;       /* bytes transfers: length to send, or receive capacity */
    size_t* receivedSize; /* bytes transfers: running count of bytes received */
    ueiType type;         /* kind of value */
} uei;

uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
/* Converts count consecutive 32-bit words in place from big-endian to host order. */
void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count);

uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
bool aUEI_getBytesFullPacket(const aPacket* packet);
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isStreamPacket(const aPacket* packet);

#endif
