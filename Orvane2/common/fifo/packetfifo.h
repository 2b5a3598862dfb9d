/*
 * packetfifo: thread-safe queues of device packets, named by id.
 *
 * One thread fills a FIFO and others drain it, with waits that end on
 * arrival, at a deadline, or when the FIFO is destroyed. Ids are looked up in
 * a process-wide registry, so a stale id is harmless, and a FIFO destroyed
 * while a thread waits on it stays alive until that thread is done. Packets
 * are copied at both ends: a put keeps its own copy, and every packet taken
 * out is a new copy for the caller to destroy.
 */
#ifndef ORVANE2_PACKETFIFO_H
#define ORVANE2_PACKETFIFO_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aPacket.h"

typedef uint64_t aPacketFifoId;

#define aPACKETFIFO_CAPACITY 1000

/* Selects a packet; runs with the FIFO locked and must not call FIFO operations. */
typedef bool (*aPacketFifoFilter)(const aPacket* packet, void* reference);

aPacketFifoId aPacketFifo_Create(void);
aErr aPacketFifo_Destroy(aPacketFifoId* id);
/* Stores a copy. A put that brings the queue past its capacity empties it (and succeeds). */
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);
aPacket* aPacketFifo_Get(aPacketFifoId id);
aPacket* aPacketFifo_Await(aPacketFifoId id, uint64_t timeoutMs);
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference);
/* The filter sees each packet at most once per call, however often the waiter wakes. */
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference, uint64_t timeoutMs);
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilter filter, void* reference);
size_t aPacketFifo_GetLength(aPacketFifoId id);

#endif
