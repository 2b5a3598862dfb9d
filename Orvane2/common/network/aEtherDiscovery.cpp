/*
 * aEtherDiscovery: finding the modules that other processes serve through
 * their brokers. On this host a multicast request on the loopback interface
 * reaches each broker's answering worker; across a network, a discovery
 * beacon makes brokers publish their specifiers as beacons for a while.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <vector>

#include "aMulticast.h"
#include "aNetwork.h"
#include "aNetworkKeys.h"
#include "aTime.h"
#include "aEtherDiscovery.h"
#include "aZeroMQSetup.h"
#include "zBeaconInterface.h"

namespace {

// What one discovery received: every specifier, and whether it was taken.
struct Seen {
    linkSpec spec;
    bool taken;
};
typedef std::vector<Seen> SeenList;

const int kReplyPortTries = 100; // 20 ms apart
const uint64_t kReplyMs = 1000;  // a broker's answer to the multicast request may take this long

bool _isNewSpec(const SeenList& seen, const linkSpec& spec) {
    for (const Seen& entry : seen) {
        const linkSpec& s = entry.spec;
        if (s.type == spec.type && s.serialNumber == spec.serialNumber && s.t.ip.ipAddress == spec.t.ip.ipAddress &&
            s.t.ip.ipPort == spec.t.ip.ipPort)
            return false;
    }
    return true;
}

uint32_t addressOf(const char* text) {
    struct in_addr address;
    return text && inet_pton(AF_INET, text, &address) == 1 ? address.s_addr : 0;
}

// Whether an announcement may be taken for its module. Its key must be one
// this user trusts: its own broker's, or the one pinned for the module; a key
// not pinned yet only from another host (trusted on first use once it has
// shown it serves the module), as a broker on this host is this user's own.
// A key pinned otherwise is refused loudly. A broker without a key is one for
// plain clients only. Within one discovery the first announcement of a
// module taken stands: another with another key or address is not taken
// for it (one refused, a stranger's, stands for nothing).
bool mayTake(const SeenList& seen, const linkSpec& spec) {
    static const uint8_t kNoKey[32] = {0};
    for (const Seen& entry : seen) {
        const linkSpec& s = entry.spec;
        if (entry.taken && s.serialNumber == spec.serialNumber &&
            (memcmp(s.t.ip.brokerKey, spec.t.ip.brokerKey, sizeof kNoKey) != 0 ||
             s.t.ip.ipAddress != spec.t.ip.ipAddress || s.t.ip.ipPort != spec.t.ip.ipPort))
            return false;
    }
    bool keyless = memcmp(spec.t.ip.brokerKey, kNoKey, sizeof kNoKey) == 0;
    if (aNetworkKeys_Plain()) return true;
    if (keyless) return false;
    switch (aNetworkKeys_CheckBroker(spec.serialNumber, spec.t.ip.brokerKey)) {
    case aBrokerOwn:
    case aBrokerPinned:
        return true;
    case aBrokerUnknown:
        return !aDiscovery_IsLocalSource(spec.t.ip.ipAddress);
    case aBrokerChanged:
        aNetworkKeys_WarnChanged(spec.serialNumber, spec.t.ip.brokerKey, spec.t.ip.ipAddress, spec.t.ip.ipPort);
        return false;
    }
    return false;
}

// Reports a new specifier when it may be taken (taken, when asked, says
// whether it was); false when the callback wants no more.
bool report(SeenList& seen, const linkSpec& spec, aDiscoveryCallback callback, void* reference, uint8_t* count,
            bool* taken = nullptr) {
    bool may = mayTake(seen, spec);
    if (taken) *taken = may;
    seen.push_back({spec, may}); // one refused is not asked about again
    if (!may) return true;
    bool found = false;
    bool more = callback(&spec, &found, reference);
    if (found) ++*count;
    return more;
}

} // namespace

const uint8_t aETHER_REQUEST_BYTES[4] = {0xBA, 0xDC, 0xCD, 0xAB};

bool aDiscovery_AcceptNetworkSpec(const uint8_t* bytes, size_t length, linkSpec* spec) {
    if (bytes == nullptr || spec == nullptr || length != sizeof(linkSpec)) return false;
    memcpy(spec, bytes, sizeof(linkSpec));
    // The port name may come without its terminator.
    spec->t.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1] = 0;
    return aLINKTYPE_IS_AETHER(spec->type);
}

bool aDiscovery_IsLocalSource(uint32_t source) {
    if ((ntohl(source) >> 24) == 127) return true;
    uint32_t interfaces[50];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    for (size_t i = 0; i < count; ++i)
        if (interfaces[i] == source) return true;
    return false;
}

uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryCallback callback, void* reference) {
    if (callback == nullptr) return 0;
    uint32_t group = addressOf(aETHER_GROUP);
    SeenList seen;
    uint8_t count = 0;
    bool more = true;
    for (uint16_t k = 0; k < aETHER_PORT_OFFSETS && more; ++k) {
        // A port nobody holds has no server behind it.
        aMulticast* probe = aMulticast_Create(0, group, static_cast<uint16_t>(aETHER_REQUEST_PORT + k), 0);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        // Another discovery on this host may hold the reply port for its own
        // request's second: wait for it rather than miss the server.
        aMulticast* replies = nullptr;
        for (int tries = 0; tries < kReplyPortTries && !replies; ++tries) {
            if (tries) aTime_MSSleep(20);
            replies = aMulticast_Create(0, group, static_cast<uint16_t>(aETHER_REPLY_PORT + k), 0);
        }
        aMulticast* requests = aMulticast_Create(0, group, static_cast<uint16_t>(aETHER_REQUEST_PORT + k), 1);
        if (replies && requests) {
            // Datagrams that are no answer (another host's, forged, the wrong
            // size) are passed over until the broker's comes or the time is up:
            // a flood of them cannot hide it.
            uint64_t until = aTime_GetMSTicks() + kReplyMs;
            bool answered = aMulticast_Send(requests, aETHER_REQUEST_BYTES, 4) != 4;
            while (!answered && more && aTime_GetMSTicks() < until) {
                uint8_t buffer[sizeof(linkSpec)];
                linkSpec spec;
                uint32_t source = 0;
                int got = aMulticast_ReceiveFrom(replies, buffer, sizeof buffer, &source);
                if (got < 0) break; // the receive's own time-out (1 s) passed
                // On this host only: a datagram another host sent to the reply port is no answer.
                if ((!localOnly || aDiscovery_IsLocalSource(source)) &&
                    aDiscovery_AcceptNetworkSpec(buffer, static_cast<size_t>(got), &spec) &&
                    (!localOnly || spec.t.ip.ipAddress == aDISCOVERY_LOOPBACK)) {
                    // Only a broker this user trusts ends the wait: an answer in a
                    // stranger's name must not hide the real one behind it.
                    if (_isNewSpec(seen, spec)) more = report(seen, spec, callback, reference, &count, &answered);
                }
            }
        }
        aMulticast_Destroy(&replies);
        aMulticast_Destroy(&requests);
    }
    return count;
}

uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryCallback callback, void* reference) {
    if (callback == nullptr) return 0;
    aZeroMQ_Prepare();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return 0;
    uint8_t count = 0;
    zsock_send(beacon, "si", "CONFIGURE", aETHER_BEACON_PORT);
    char* host = zstr_recv(beacon);
    if (host && *host) {
        uint32_t hostAddress = addressOf(host);
        zsock_send(beacon, "sbi", "PUBLISH", aETHER_BEACON_TEXT, strlen(aETHER_BEACON_TEXT), 100);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
        zsock_set_rcvtimeo(beacon, 100);
        SeenList seen;
        bool more = true;
        for (int i = 0; i < 22 && more; ++i) {
            zmsg_t* message = zmsg_recv(beacon); // sender's address, payload
            if (!message) continue;
            zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
            linkSpec spec;
            if (payload && aDiscovery_AcceptNetworkSpec(zframe_data(payload), zframe_size(payload), &spec) &&
                _isNewSpec(seen, spec) &&
                (!localOnly || spec.t.ip.ipAddress == aDISCOVERY_LOOPBACK || spec.t.ip.ipAddress == hostAddress))
                more = report(seen, spec, callback, reference, &count);
            zmsg_destroy(&message);
        }
        zstr_sendx(beacon, "SILENCE", NULL);
        zstr_sendx(beacon, "UNSUBSCRIBE", NULL);
    }
    zstr_free(&host);
    zactor_destroy(&beacon);
    return count;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryCallback callback,
                                    void* reference) {
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
    uint8_t count = _findLinkSpecs_beacon(localOnly, callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
    aNetwork_Enable();
    bool local = networkInterface == 0 || networkInterface == aDISCOVERY_LOOPBACK;
    uint32_t interfaces[50];
    size_t found = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    if (local || found == 0) return _findLinkSpecs_multicast(true, callback, reference);
    char text[16];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    return _findLinkSpecs_beaconHelper(text, false, callback, reference);
}
