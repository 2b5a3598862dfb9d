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
/* Modules other processes serve through their brokers (types 4 to 7) are
 * found by the network layer, which registers its enumerator here (null
 * removes it); without one they are not found. */
typedef uint8_t (*aDiscoveryEnumerator)(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);
void aDiscovery_RegisterNetwork(aDiscoveryEnumerator enumerate);

/* IPv4 addresses (network byte order) of the interfaces that are up, loopback left out. */
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
/* Dotted text of an address; 0 for a buffer under 16 bytes or a failed conversion. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

#endif
