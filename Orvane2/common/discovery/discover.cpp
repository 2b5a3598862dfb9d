/*
 * discover: the dispatch by link type and the search functions.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "aPlatform.h"
#include "aPlatformDiscovery.h"

namespace {

// The network layer's enumerator of brokers' modules, when the program links it.
std::atomic<aDiscoveryEnumerator> s_network{nullptr};

struct Search {
    linkSpec* result;  // filled on a match
    bool firstNonZero; // FindFirstModule: any serial number but 0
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
        return aPlatform_EnumerateUSB(callback, reference);
    case TCPIP:
        return aPlatform_EnumerateTCPIP(callback, reference, networkInterface);
    case AETHER:
    case AETHER_USB:
    case AETHER_TCPIP:
    case AETHER_SERIAL: {
        aDiscoveryEnumerator network = s_network.load();
        return network ? network(callback, reference, networkInterface) : 0;
    }
    default:
        return 0; // serial ports are not discovered
    }
}

void aDiscovery_RegisterNetwork(aDiscoveryEnumerator enumerate) {
    s_network.store(enumerate);
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return find(type, 0, true, networkInterface);
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    size_t count = 0;
    return aPlatform_IPv4Interfaces(addresses, capacity, &count) ? count : 0;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (buffer == NULL || size < 16) return 0;
    memset(buffer, 0, size);
    struct in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) return 0;
    return strlen(buffer);
}
