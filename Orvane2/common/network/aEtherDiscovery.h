/*
 * aEtherDiscovery: finding the modules that brokers serve (the aEther link
 * types): the loopback multicast discovery and beacons on an interface, and
 * the constants both sides of it share. The network library registers
 * aDiscovery_Enumerate_aEtherModules with discovery.
 */
#ifndef ORVANE2_AETHERDISCOVERY_H
#define ORVANE2_AETHERDISCOVERY_H

#include <stddef.h>
#include <stdint.h>

#include "discover.h"

/* Modules other processes serve through their brokers (types 4 to 7): the
 * loopback multicast discovery for interface 0 or 127.0.0.1 (or when the host
 * has no interface), else beacons on that interface. */
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);

/* The network discovery's parts. A broker on this host answers the multicast
 * request on 224.0.0.7, port 9850 + k (0 <= k < 50), to port 9950 + k; beacons
 * go through CZMQ's zbeacon on UDP port 8585. */
#define aETHER_GROUP "224.0.0.7"
#define aETHER_REQUEST_PORT 9850
#define aETHER_REPLY_PORT 9950
#define aETHER_PORT_OFFSETS 50
/* The multicast request: 0xABCDDCBA, least significant byte first. */
extern const uint8_t aETHER_REQUEST_BYTES[4];
#define aETHER_BEACON_PORT 8585
#define aETHER_BEACON_TEXT "Orvane2-Discovery"
uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryCallback callback, void* reference);
uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryCallback callback, void* reference);
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryCallback callback,
                                    void* reference);
/* A 128-byte record received from the network, made safe to use: false when it
 * is not a broker's specifier (wrong type); the port name is NUL-terminated. */
/* Whether a datagram from this IPv4 address (network byte order) came from this
 * host: loopback, or one of its interfaces' addresses. */
bool aDiscovery_IsLocalSource(uint32_t source);
bool aDiscovery_AcceptNetworkSpec(const uint8_t* bytes, size_t length, linkSpec* spec);

#endif
