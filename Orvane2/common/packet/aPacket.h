/*
 * aPacket: one device packet.
 *
 * On a byte stream a packet is its address byte, its length byte and 0 to 28
 * data bytes. The record also carries the assembly cursor so the link engine
 * can feed it one received byte at a time.
 */
#ifndef ORVANE2_APACKET_H
#define ORVANE2_APACKET_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_BYTES (aPACKET_MAX_DATA + 2)
#define aPACKET_CHECK 0xBEEF

typedef struct aPacket {
    uint16_t check;                 /* 0xBEEF while the record is valid */
    uint8_t curIndex;               /* bytes taken in so far; dataSize + 2 when complete */
    uint8_t address;                /* module address (even), or an odd link command */
    uint8_t dataSize;               /* number of data bytes, 0 to 28 */
    uint8_t data[aPACKET_MAX_DATA]; /* payload */
} aPacket;

#define aVALIDPACKET(p) ((p) != NULL && (p)->check == aPACKET_CHECK)

/* Link-level commands (odd addresses) the host sends to the module at the far end. */
#define aPACKET_MAGIC 0xAD /* answered with an empty packet from the module's address */
#define cmdFORCEROUTE 0xAF /* 1 byte: 1 routes the module's traffic here, 0 releases */

aPacket* aPacket_Create(void);
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
/* The same in the caller's storage (a packet on the stack, a set in a vector). */
aErr aPacket_Init(aPacket* packet, uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_Reset(aPacket* packet);
/* One step of assembling a packet from a byte stream; reset the record after any error. */
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
/* Serialised form (address, length, data) into buffer; outLength may be NULL. */
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* outLength);
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);
aErr aPacket_Destroy(aPacket** packet);

#endif
