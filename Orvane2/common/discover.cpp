/*
 * discover: the dispatch by link type and the search functions.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

namespace {

struct Search {
    linkSpec* result;      // filled on a match
    bool firstNonZero;     // FindFirstModule: any serial number but 0
};

bool searchCallback(const linkSpec* spec, bool* found, void* reference) {
    Search* search = static_cast<Search*>(reference);
    bool match = search->firstNonZero ? spec->serialNumber != 0 : spec->serialNumber == search->result->serialNumber;
    if (!match) return true;
    *search->result = *spec;
    *found = true;
    return false;
}

linkSpec* find(linkType type, uint32_t serialNumber, bool firstNonZero, uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (!spec) return NULL;
    spec->serialNumber = serialNumber;
    Search search = {spec, firstNonZero};
    if (aDiscovery_EnumerateModules(type, searchCallback, &search, networkInterface) == 0) aLinkSpec_Destroy(&spec);
    return spec;
}

} // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface) {
    if (callback == NULL) return 0;
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSB(callback, reference);
    case TCPIP:
        return aDiscovery_EnumerateTCPIP(callback, reference, networkInterface);
    default:
        // Modules served by other processes' brokers are found by the network
        // discovery, which comes with the broker; serial ports are not discovered.
        return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return find(type, 0, true, networkInterface);
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    if (addresses == NULL) return 0;
    size_t count = 0;
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    for (const char* name = ziflist_first(list); name && count < capacity; name = ziflist_next(list)) {
        struct in_addr address;
        if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[count++] = address.s_addr;
    }
    ziflist_destroy(&list);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (buffer == NULL || size < 16) return 0;
    memset(buffer, 0, size);
    struct in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) return 0;
    return strlen(buffer);
}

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
