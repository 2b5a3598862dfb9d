/*
 * aServer_ZeroMQ: the network broker. It stands in front of one device link
 * (USB, TCP/IP or serial) and lets any number of clients (other processes,
 * other hosts, and the link engine itself) talk to the device at once: it
 * passes their requests to the device one at a time, hands each reply to the
 * client that asked, forwards streamed packets to the clients that enabled
 * streams, and answers network discovery with where it can be reached.
 *
 * Clients connect a DEALER socket to the broker's ROUTER and send one device
 * packet (address, length, data) per frame. Each client's requests wait in a
 * queue of their own (64 at most: more are answered with a UEI error,
 * aErrBusy); the clients are served in turn, one request at a time is with
 * the device, and a device packet goes to a client only when it answers that
 * client's request (module address, command, and for UEI commands option and
 * index). A reply that does not come within 2 s is given up; a packet that
 * answers nothing is dropped. Byte-array sets of many packets are gathered
 * per client and reach the device in one piece, or not at all when the
 * client stops sending them for 2 s (it is answered with aErrTimeout).
 */
#ifndef ORVANE2_ASERVER_ZEROMQ_H
#define ORVANE2_ASERVER_ZEROMQ_H

#include <stdint.h>

#include "aError.h"
#include "aLink.h"

typedef struct aServer aServer;

/* The largest message a broker or a client takes from a peer: the largest
 * packet frame is 30 bytes, but ZeroMQ's handshake (its READY command with the
 * socket's metadata) is bounded by the same setting. */
#define aSERVER_MAX_MESSAGE 255

/* A broker for a USB, TCP/IP or serial link (NULL otherwise). interfaceAddress
 * in network byte order; 0 means 127.0.0.1. localOnly: clients only from this
 * host, discovery only on loopback. */
aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, bool localOnly);
/* What discovery announces; discovery is answered only once the model is set. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t module);
aErr aServer_SetModel(aServer* server, uint8_t model);
/* The frontend's TCP port (before start); 0, the default, takes the first free one. */
aErr aServer_SetPort(aServer* server, uint16_t port);
/* Counters: requests refused (full queue), device packets that answered no request, replies not in time. */
aErr aServer_GetCounts(aServer* server, uint32_t* refused, uint32_t* unmatched, uint32_t* unanswered);
/* Binds, starts the workers and takes over the link's streamed packets; aErrResource on any failure. */
aErr aServer_Start(aServer* server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);
/* Forgets every request waiting, and the one with the device. */
aErr aServer_FlushFIFO(aServer* server);
/* Stops the workers and frees everything; the caller's handle becomes NULL. */
aErr aServer_Destroy(aServer** server);

/* The in-process endpoint of a broker of this process bound at (address,
 * port), into endpoint; false when no broker here listens there. Clients in
 * the broker's own process use it instead of TCP. */
bool aServer_LocalEndpoint(uint32_t address, uint16_t port, char* endpoint, size_t size);

/* A packet frame holds exactly one packet: 2 to 30 bytes whose length byte
 * matches. False (packet untouched) for anything else. */
bool aServer_PacketFromFrame(const uint8_t* bytes, size_t size, aPacket* packet);

#endif
