/*
 * aLinkNetwork: how a network layer joins the link engine. The engine knows
 * nothing of brokers: a network library registers what it makes (a broker in
 * front of a device link, its teardown with that link) and its client stream
 * as the transport of the aEther types (aTransport_Register). Without one,
 * aLink_CreateServer answers 0 and aEther links cannot be made; direct links
 * work as ever. For network layers, not for users of links.
 */
#ifndef ORVANE2_ALINKNETWORK_H
#define ORVANE2_ALINKNETWORK_H

#include <stdint.h>

#include "aLink.h"

struct aLinkNetworkOps {
    /* aLink_CreateServer's work; its arguments are checked already. */
    aLinkId (*createServer)(aLinkId deviceLink, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
    /* Stops and frees a broker attached to a device link that goes; sets *server to null. */
    void (*destroyServer)(void** server);
    /* aLink_ConfigureNetwork's work. */
    aErr (*configure)(const char* keyHome, bool plain);
};

/* Where a link's packets go instead of its stream: a broker of this process
 * takes its in-process users' requests into its queue (no frame, no thread
 * between), and hands their replies back with aLinkInternal_Deliver. put
 * runs on the caller's thread; release runs once, when the link goes (after
 * it, the relay's owner delivers nothing more to it). */
struct aLinkRelay {
    aErr (*put)(void* reference, const aPacket* packets, size_t count);
    void (*release)(void* reference);
    void* reference;
};

/* Registers the network layer (null removes it); the ops live for the program. */
void aLink_RegisterNetwork(const aLinkNetworkOps* ops);

/* Attaches a broker to a device link: false when the link is gone or already served. */
bool aLinkInternal_AttachServer(aLinkId deviceLink, void* server);
/* Forgets the broker of a device link (its maker frees it). */
void aLinkInternal_DetachServer(aLinkId deviceLink);
/* The link's last destroy also destroys linked (one use of it). */
void aLinkInternal_DestroyWith(aLinkId link, aLinkId linked);
/* The client link stands for the networking user that made the device link's
 * broker: the broker goes with it, not with the device link, which direct
 * users that came before may go on using. */
void aLinkInternal_ServerUser(aLinkId client, aLinkId deviceLink);
/* The networking user of the device link's broker leaves: the broker is destroyed. */
void aLinkInternal_LeaveServer(aLinkId deviceLink);
/* Sets a link's relay (one of null functions removes it), once no put runs
 * through the one before, which comes back in previous (may be null); false
 * when there is no such link. */
bool aLinkInternal_SetRelay(aLinkId id, const aLinkRelay* relay, aLinkRelay* previous);
/* Puts packets on the link's own stream, past its relay (the relay's owner writes so). */
aErr aLinkInternal_PutOwn(aLinkId id, const aPacket* packets, size_t count);
/* A packet for the link as though its stream had brought it: offered to its
 * user filter, else queued inbound. For a relay's owner, until its release. */
aErr aLinkInternal_Deliver(aLinkId id, const aPacket* packet);
/* The type and serial number of a link; false when there is no such link. */
bool aLinkInternal_Describe(aLinkId id, linkType* type, uint32_t* serialNumber);

#endif
