/*
 * discoveryReply: the 16-byte answer a module sends to a TCP/IP discovery
 * request, read into a linkSpec. Portable; used by the platform's TCP/IP
 * enumeration. Private to the device library.
 */
#ifndef ORVANE2_DISCOVERYREPLY_H
#define ORVANE2_DISCOVERYREPLY_H

#include <stddef.h>
#include <stdint.h>

#include "aDefs.h"

/* Fills a linkSpec from a discovery reply; false for a datagram of any other size. */
bool aDiscovery_ParseReply(const uint8_t* reply, size_t length, uint32_t sender, linkSpec* spec);

#endif
