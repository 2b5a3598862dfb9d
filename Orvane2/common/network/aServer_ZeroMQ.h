/*
 * aServer_ZeroMQ: the network broker. It stands in front of one device link
 * (USB, TCP/IP or serial) and lets any number of clients (other processes,
 * other hosts, and the link engine itself) talk to the device at once: it
 * passes their requests to the device one at a time, hands each reply to the
 * client that asked, forwards streamed packets to the clients that enabled
 * streams, and answers network discovery with where it can be reached.
 *
 * Clients connect a DEALER socket to the broker's ROUTER and send one device
 * packet (address, length, data) per frame.
 */
#ifndef ORVANE2_ASERVER_ZEROMQ_H
#define ORVANE2_ASERVER_ZEROMQ_H

#include <stdint.h>

#include "aError.h"
#include "aLink.h"

typedef struct aServer aServer;

/* The internal commands between the device worker and the broker (3-byte frames). */
#define SERVER_CMD_DROPPED_PACKET 0   /* 00 00 00: no reply; forget the oldest waiting client */
#define SERVER_CMD_INCOMING_PACKETS 1 /* 01 HI LO: the next count replies go to the oldest waiting client */

/* A broker for a USB, TCP/IP or serial link (NULL otherwise). interfaceAddress
 * in network byte order; 0 means 127.0.0.1. localOnly: clients only from this
 * host, discovery only on loopback. */
aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, bool localOnly);
/* What discovery announces; discovery is answered only once the model is set. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t module);
aErr aServer_SetModel(aServer* server, uint8_t model);
/* Binds, starts the workers and takes over the link's streamed packets; aErrResource on any failure. */
aErr aServer_Start(aServer* server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);
/* Forgets every client waiting for a reply. */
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
