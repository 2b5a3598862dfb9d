/*
 * discoveryReply: reading a module's TCP/IP discovery reply.
 */
#include "discoveryReply.h"

#include <string.h>

#include "discover.h"

bool aDiscovery_ParseReply(const uint8_t* reply, size_t length, uint32_t sender, linkSpec* spec) {
    // Anything but a whole reply is someone else's datagram.
    if (reply == NULL || spec == NULL || length != aDISCOVERY_DATAGRAM) return false;
    memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->serialNumber = reply[4] | (uint32_t(reply[5]) << 8) | (uint32_t(reply[6]) << 16) | (uint32_t(reply[7]) << 24);
    spec->module = reply[1];
    spec->router = reply[1];
    spec->routerSerialNumber = spec->serialNumber;
    spec->model = reply[12];
    spec->t.ip.ipAddress = sender;
    spec->t.ip.ipPort = reply[2] | (uint32_t(reply[3]) << 8);
    return true;
}
