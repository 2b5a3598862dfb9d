/*
 * aLink: the link engine. A link turns a byte stream into a packet service:
 * it synchronises with the module, cuts incoming bytes into packets, answers
 * heartbeats, offers every packet to a user filter and queues the rest
 * inbound, and writes the packets callers queue outbound. Each link has an
 * input and an output thread. Links are named by id (0: none) and shared by
 * use count.
 */
#ifndef ORVANE2_ALINK_H
#define ORVANE2_ALINK_H

#include <stddef.h>
#include <stdint.h>

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

typedef uint32_t aLinkId;

typedef enum aLinkStatus : uint32_t {
    kLinkStatusStopped = 0,
    kLinkStatusStarting = 1,
    kLinkStatusRunning = 2,
    kLinkStatusStopping = 3,
    kLinkStatusSyncing = 4,
    kLinkStatusInvalid = 5,
    kLinkStatusIOError = 6,
    kLinkStatusError = 8,
} aLinkStatus;

typedef enum aSyncState : uint32_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
} aSyncState;

/* Answers 1 when it has consumed the packet; runs on the input thread. */
typedef uint8_t (*aLinkUserFilter)(const aPacket* packet, void* reference);

/* A USB link, started and synchronised; 0 when the device cannot be opened or a broker serves it. */
aLinkId aLink_CreateUSB(uint32_t serialNumber);
aLinkId aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port);
aLinkId aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
/* The link a specifier names, through its transport (USB, TCPIP or SERIAL); 0 for other types. */
aLinkId aLink_CreateFromSpec(const linkSpec* spec);
/* A link to a network broker at address (network byte order) and port, started.
 * With a reference id, that link is shared instead (one more use) and returned. */
aLinkId aLink_CreateClient(uint32_t address, uint32_t port, aLinkId reference);
/* The same for a broker that must serve the module with this serial number
 * (0: any): the client checks it on every connection and fails otherwise. */
aLinkId aLink_CreateClientFor(uint32_t address, uint32_t port, uint32_t serialNumber);
/* Puts a broker in front of a device link and answers a client link to it (0 on
 * failure, nothing left behind). port and interfaceAddress go in as asked (0:
 * any port; 0: loopback) and come back as bound. The client link is destroyed
 * with the device link's use; the broker goes with the device link. */
aLinkId aLink_CreateServer(aLinkId deviceLink, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
/* Whether a link of this type can be made directly. */
bool aLink_HasTransport(linkType type);
/* Whether the program links the network layer (brokers and aEther links). */
bool aLink_HasNetwork(void);
/* The network layer's keys and security for this process: keyHome (null or
 * "": the default) holds the broker's and client's certificates, the brokers'
 * allow-list and the pinned broker keys; plain turns CURVE off (brokers for
 * old clients, clients of old brokers). aErrMode without a network layer. */
aErr aLink_ConfigureNetwork(const char* keyHome, bool plain);
/* A link over a stream the caller made (the link owns it from here), started, not synchronised. */
aLinkId aLink_Create(aStream* stream);
aLinkId aLink_Init(aLinkId id, aStream* stream);
aErr aLink_Start(aLinkId id);
aErr aLink_Sync(aLinkId id);
aErr aLink_Reset(aLinkId id);
aErr aLink_Destroy(aLinkId* id);

aErr aLink_PutPacket(aLinkId id, const aPacket* packet);
/* Puts packets in order, as that many aLink_PutPacket would; on a byte
 * stream with nothing queued before them they go out in as few writes as
 * fit (a byte-array set of hundreds of packets: a few system calls). */
aErr aLink_PutPackets(aLinkId id, const aPacket* packets, size_t count);
aPacket* aLink_GetPacket(aLinkId id);
aPacket* aLink_AwaitPacket(aLinkId id, uint64_t timeoutMs);
aPacket* aLink_GetFirst(aLinkId id, aPacketFifoFilter filter, void* reference);
aPacket* aLink_AwaitFirst(aLinkId id, aPacketFifoFilter filter, void* reference, uint64_t timeoutMs);
size_t aLink_DrainPackets(aLinkId id, aPacketFifoFilter filter, void* reference);
aLinkStatus aLink_GetStatus(aLinkId id);
/* How many times the link lost its connection, however briefly: the running
 * link's stream failed, the stream reconnected by itself, or the link was
 * reset. Only ever grows; 0 for no link. */
uint32_t aLink_GetDrops(aLinkId id);
aErr aLink_InstallUserPacketFilter(aLinkId id, aLinkUserFilter filter, void* reference);
aErr aLink_EnablePooledPackets(aLinkId id, bool pooled);
aErr aLink_ForceRoute(aLinkId id, uint8_t value);

aErr aLink_PacketDebug_SetLogSize(aLinkId id, int64_t size);
aErr aLink_PacketDebug_Enable(aLinkId id);
aErr aLink_PacketDebug_Disable(aLinkId id);
aErr aLink_PacketDebug_Read(aLinkId id, uint8_t* direction, size_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(aLinkId id, uint8_t direction, size_t length, const uint8_t* bytes);

/* Stops a link's threads (the route release is written first); by id, for callers of the table. */
aErr aLink_StopById(aLinkId id);

#endif
