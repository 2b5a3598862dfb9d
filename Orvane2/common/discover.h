/*
 * discover: finding the modules that one transport can reach. Each found
 * module is handed to the caller's callback as a linkSpec; discovery opens no
 * link and reports no errors (what cannot be reached is not found).
 */
#ifndef ORVANE2_DISCOVER_H
#define ORVANE2_DISCOVER_H

#include <stddef.h>
#include <stdint.h>

#include "aDefs.h"

/* Called per module; set *found to count it; return false to stop. The spec lives for the call only. */
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* found, void* reference);

#define aDISCOVERY_LOOPBACK 0x0100007Fu /* 127.0.0.1 in network byte order: no particular interface */
#define aDISCOVERY_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888
#define aDISCOVERY_REPLY_PORT 9889
#define aDISCOVERY_DATAGRAM 16
#define aDISCOVERY_QUIET_MS 2000    /* the listening window after the last reply */
#define aDISCOVERY_DEADLINE_MS 5000 /* and the longest a TCP/IP discovery runs */

/* How many results the callback counted. */
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface);
/* New record (destroy with aLinkSpec_Destroy), or NULL. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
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
bool aDiscovery_AcceptNetworkSpec(const uint8_t* bytes, size_t length, linkSpec* spec);

/* IPv4 addresses (network byte order) of the interfaces that are up, loopback left out. */
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
/* Dotted text of an address; 0 for a buffer under 16 bytes or a failed conversion. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

#endif
