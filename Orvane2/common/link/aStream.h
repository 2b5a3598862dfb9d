/*
 * aStream: the byte pipe under a link.
 *
 * A stream is four transport callbacks (get, put, write, delete) and an
 * opaque transport reference, plus a push-back ring kept by the stream
 * itself. Every transport is a constructor that opens its transport and calls
 * aStream_Create. Reads are all or nothing: a read that cannot be completed
 * yet pushes back what it got and answers aErrNotReady.
 */
#ifndef ORVANE2_ASTREAM_H
#define ORVANE2_ASTREAM_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

typedef void* aStreamRef;
typedef aErr (*aStreamGetProc)(uint8_t* byte, aStreamRef reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, aStreamRef reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* bytes, size_t count, aStreamRef reference);
typedef aErr (*aStreamDeleteProc)(aStreamRef reference);
/* Ends a get that is waiting for data, at once (it answers aErrNotReady). */
typedef void (*aStreamInterruptProc)(aStreamRef reference);
/* How many times the transport lost its connection and made it again by itself. */
typedef uint32_t (*aStreamDropsProc)(aStreamRef reference);

typedef struct aStream aStream;

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        aStreamRef reference);
aErr aStream_Read(aStream* stream, uint8_t* destination, size_t count);
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count);
/* Pushes one byte back; pushed bytes come out again, in push order, before new ones. */
aErr aStreamBufferChar(aStream* stream, uint8_t byte);
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* terminator,
                        size_t terminatorLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength);
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);
aErr aStream_WriteCString(aStream* stream, const char* text);
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator);
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator);
/* Copies the source's bytes to the destination until the source has none. */
aErr aStream_Flush(aStream* source, aStream* destination);
aErr aStream_Destroy(aStream** stream);
/* Transports whose get waits for data may offer a way to end that wait early;
 * the link engine uses it to stop its input thread at once. */
void aStream_SetInterruptProc(aStream* stream, aStreamInterruptProc interrupt);
void aStream_Interrupt(aStream* stream);
/* Transports that reconnect by themselves count what they lost, so a drop
 * however short can be seen above them; others answer 0. */
void aStream_SetDropsProc(aStream* stream, aStreamDropsProc drops);
uint32_t aStream_Drops(aStream* stream);
/* A transport whose writes are a byte stream (TCP), where one write of many
 * packets reaches the far end as the same bytes as a write of each; on
 * others (USB transfers, serial frames) a write is a unit the device sees. */
void aStream_SetByteStream(aStream* stream);
bool aStream_IsByteStream(const aStream* stream);

aErr aStream_CreateFileInput(const char* path, aStream** stream);
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

/* Capacity of the push-back ring (0 before the first push), for tests. */
size_t aStream_PushBackCapacity(const aStream* stream);

#endif
