/*
 * aPacketDebug: a ring of recent packets, for diagnosis.
 *
 * Records are one direction byte (1 sent, 2 received, 3 text), one length
 * byte and that many bytes. A record that does not fit pushes the oldest
 * ones out; one of ring size - 2 bytes or more is refused.
 */
#ifndef ORVANE2_APACKETDEBUG_H
#define ORVANE2_APACKETDEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "aError.h"

#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_TEXT 3
#define aPACKETLOG_DEFAULT_SIZE 65536
#define aPACKETLOG_MAX_SIZE 0x4000000

typedef struct aPacketLog aPacketLog;

aPacketLog* aPacketLog_Create(size_t size);
void aPacketLog_Destroy(aPacketLog** log);
aErr aPacketLog_Write(aPacketLog* log, uint8_t direction, const uint8_t* bytes, size_t length);
/* The oldest record: aErrNotFound when empty, aErrOverrun when it does not fit length. */
aErr aPacketLog_Read(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer);
/* "%d %s " (length, ">" sent or "<" otherwise), the bytes ("%c" for text, else "0x%X "), "\r\n". */
void aPacketLog_FormatRecord(FILE* out, uint8_t direction, const uint8_t* bytes, size_t length);

#endif
