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
 *
 * Who may ask: by default the frontend speaks CURVE (encrypted, and both
 * ends authenticated): the broker holds the key home's broker certificate and
 * admits only the clients of its allow-list (aNetworkKeys.h), whose rights
 * are those their certificates name. Readers may query the address, get
 * values and stream; only trusted clients may set values, use store slots
 * and factory data, run the upgrade protocol or reset the device; anything
 * else is refused with aErrPermission. The user's own client key is admitted
 * as trusted. Plain mode (aServer_SetPlain) admits anyone, as old clients
 * expect, with every right.
 *
 * One client cannot hold the device for the others: a request for an
 * address that never answered is refused at once (aErrNotFound) once a
 * system get went unanswered there; a client whose requests go unanswered 3 times in a row
 * has the rest of its queue refused (aErrTimeout); a client that disconnects
 * has its queue dropped at once. Heartbeats from the device are left to the
 * device link, which answers them.
 *
 * Users in the broker's own process take a short path (aServer_AttachLocal):
 * their puts join the broker's queue on their own thread, and their replies
 * are handed to their link by the device link's input thread. Direct users
 * of the device link itself are served the same way while the broker runs.
 */
#ifndef ORVANE2_ASERVER_ZEROMQ_H
#define ORVANE2_ASERVER_ZEROMQ_H

#include <stdint.h>

#include "aError.h"
#include "aLink.h"

typedef struct aServer aServer;

/* The largest message a broker or a client takes from a peer: the largest
 * packet frame is 30 bytes, but ZeroMQ's handshake is bounded by the same
 * setting, and CURVE's (its INITIATE command carries the client's vouch and
 * metadata) needs more than 255 bytes. */
#define aSERVER_MAX_MESSAGE 320

/* A broker for a USB, TCP/IP or serial link (NULL otherwise). interfaceAddress
 * in network byte order; 0 means 127.0.0.1. localOnly: clients only from this
 * host, discovery only on loopback. */
aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, bool localOnly);
/* What discovery announces; discovery is answered only once the model is set. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t module);
aErr aServer_SetModel(aServer* server, uint8_t model);
/* The frontend's TCP port (before start); 0, the default, takes the first free one. */
aErr aServer_SetPort(aServer* server, uint16_t port);
/* Plain mode (before start): no CURVE, every client has every right. Off by default. */
aErr aServer_SetPlain(aServer* server, bool plain);
/* Counters: requests refused (full queue), device packets that answered no request, replies not in time. */
aErr aServer_GetCounts(aServer* server, uint32_t* refused, uint32_t* unmatched, uint32_t* unanswered);
/* Requests refused because their client lacked the right. */
uint32_t aServer_GetDenied(aServer* server);
/* Why the last start failed, for people ("" when it did not). */
const char* aServer_GetError(aServer* server);
/* The broker's CURVE public key (after start); aErrMode in plain mode. */
aErr aServer_GetPublicKey(aServer* server, uint8_t key[32]);
/* Serves a link of this process through the short path: its puts go into
 * the broker's queue, its replies and (once it enables them) streamed packets
 * are delivered to it. The device link itself may be given: its direct users
 * are then served in turn with the broker's clients. Until the link goes. */
aErr aServer_AttachLocal(aServer* server, aLinkId link);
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
 * the broker's own process use it instead of TCP (no handshake there: the
 * process is the broker's own). */
bool aServer_LocalEndpoint(uint32_t address, uint16_t port, char* endpoint, size_t size);

/* A packet frame holds exactly one packet: 2 to 30 bytes whose length byte
 * matches. False (packet untouched) for anything else. */
bool aServer_PacketFromFrame(const uint8_t* bytes, size_t size, aPacket* packet);

#endif
