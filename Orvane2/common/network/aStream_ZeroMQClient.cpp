/*
 * aStream_ZeroMQClient: the client stream. The engine's two threads use the
 * socket connected to the broker themselves, one at a time under the
 * stream's lock (a ZeroMQ socket may change threads behind a full barrier):
 * its output (or the caller) sends each packet as a frame, its input thread
 * receives. No relay thread stands between them and the broker, so a request
 * crosses the broker's actor only. A receive waits on the socket's descriptor,
 * which only says "look again": whoever uses the socket looks at its events
 * afterwards, and a sender that finds a frame waiting wakes the receiver.
 */
#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <mutex>

#include "aPacket.h"
#include "aPlatform.h"
#include "aUEI.h"
#include "aNetwork.h"
#include "aNetworkKeys.h"
#include "aServer_ZeroMQ.h"
#include "aZeroMQSetup.h"
#include "discover.h"

namespace {

const int kPollMs = 1000;      // a get's longest wait
const int kSendTries = 100;    // a full queue to the broker is tried this often, 1 ms apart
const int kCheckMs = 2000;     // a broker has this long to say which module it serves
const size_t kHeldMost = 1024; // frames the engine may write while a broker's identity is checked

// Which module a newly connected broker serves: its address (the address
// query, an empty packet to 0xAD, is answered with an empty packet from it),
// then its serial number (system option 9). Until it is the one asked for,
// nothing of the engine's goes out (it is held) and nothing of the broker's comes in.
struct IdentityCheck {
    enum Step { Done, AwaitConnection, AwaitAddress, AwaitSerial } step = Done;
    uint8_t module = 0;
    int64_t deadline = 0;

    void Start(zsock_t* client, int64_t now) {
        step = AwaitAddress;
        deadline = now + kCheckMs;
        const uint8_t query[2] = {aPACKET_MAGIC, 0};
        zframe_t* frame = zframe_new(query, sizeof query);
        zframe_send(&frame, client, ZFRAME_DONTWAIT);
        zframe_destroy(&frame);
    }
    // One frame from the broker while checking; false when the broker is not the one.
    bool Take(zsock_t* client, const uint8_t* bytes, size_t size, uint32_t serialNumber) {
        if (step == AwaitAddress && size == 2 && bytes[1] == 0) {
            module = bytes[0];
            const uint8_t get[5] = {module, 3, cmdSYSTEM, 0x49, 0x20}; // system option 9 (serial number), index 0
            zframe_t* frame = zframe_new(get, sizeof get);
            zframe_send(&frame, client, ZFRAME_DONTWAIT);
            zframe_destroy(&frame);
            step = AwaitSerial;
        } else if (step == AwaitSerial && size == 9 && bytes[0] == module && bytes[2] == cmdSYSTEM &&
                   (bytes[3] & 0x3F) == 9 && (bytes[4] & 0x1F) == 0) {
            if (bytes[4] & 0x80) return false;
            uint32_t serial = uint32_t(bytes[5]) << 24 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 8 | bytes[8];
            if (serial != serialNumber) return false;
            step = Done;
        }
        return true; // anything else is a leftover of the last connection
    }
};

struct ClientRef {
    std::mutex lock;                      // serialises every use of the sockets and of what follows it
    zsock_t* client = nullptr;            // DEALER connected to the broker
    zsock_t* monitor = nullptr;           // the client socket's connection events, or null
    IdentityCheck check;                  // which module a newly connected broker serves
    std::deque<zframe_t*> held;           // what the engine wrote while a check ran, oldest first
    int wake = -1;                        // wakes a waiting get (an interrupt, or a frame a send uncovered)
    zframe_t* frame = nullptr;            // the frame being handed out (the input thread's)
    size_t position = 0;                  //   next byte of it
    size_t size = 0;                      //   its length
    std::atomic<bool> interrupted{false}; // ends a waiting get at once
    uint32_t serialNumber = 0;            // the module the broker must serve (0: any)
    std::atomic<bool> failed{false};      // the broker serves another module, or did not say: the stream is over
    uint8_t brokerKey[32] = {0};          // pinned for the module once the broker has shown it serves it
    bool pinOnCheck = false;              //   (trust on first use)
};

// After any use of the client socket, a frame it made readable must not wait
// for a descriptor that will not signal again: the waiting get is woken.
// Called with the lock held.
void noticeIncoming(ClientRef* ref) {
    if (zsock_events(ref->client) & ZMQ_POLLIN) aWake_Signal(ref->wake);
}

// Sends a frame to the broker, retrying a full queue a bounded while; the
// frame is consumed either way. Called with the lock held, and keeps it, so
// frames leave in the order they were written.
void sendToBroker(ClientRef* ref, zframe_t** frame) {
    for (int i = 0; i < kSendTries && *frame; ++i) {
        if (zframe_send(frame, ref->client, ZFRAME_DONTWAIT) == 0) break;
        zclock_sleep(1);
    }
    zframe_destroy(frame);
    noticeIncoming(ref);
}

// What the engine wrote during a check goes out once the broker is the one.
void releaseHeld(ClientRef* ref) {
    while (!ref->held.empty() && ref->check.step == IdentityCheck::Done) {
        zframe_t* frame = ref->held.front();
        ref->held.pop_front();
        sendToBroker(ref, &frame);
    }
}

// Takes what the sockets hold: connection events start a check, a check's
// answers are judged, and the first frame relayed becomes ref->frame. True
// when there is a frame to hand out. Called with the lock held.
bool takeIncoming(ClientRef* ref) {
    while (ref->monitor && (zsock_events(ref->monitor) & ZMQ_POLLIN)) {
        zmsg_t* event = zmsg_recv(ref->monitor);
        zframe_t* head = event ? zmsg_first(event) : nullptr;
        uint16_t id = 0;
        if (head && zframe_size(head) >= 2) memcpy(&id, zframe_data(head), 2);
        if (id == ZMQ_EVENT_CONNECTED) ref->check.Start(ref->client, zclock_mono()); // a broker, perhaps another one
        if (id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
            // The broker's allow-list does not hold this user's key: nothing will ever come.
            zframe_t* endpoint = zmsg_next(event);
            char* where = endpoint ? zframe_strdup(endpoint) : nullptr;
            aNetworkKeys_WarnNotAdmitted(where);
            zstr_free(&where);
            ref->failed = true;
        }
        zmsg_destroy(&event);
    }
    while (!ref->failed && (zsock_events(ref->client) & ZMQ_POLLIN)) {
        zframe_t* frame = zframe_recv(ref->client);
        if (!frame) break;
        if (ref->check.step != IdentityCheck::Done) {
            if (!ref->check.Take(ref->client, zframe_data(frame), zframe_size(frame), ref->serialNumber))
                ref->failed = true;
            if (ref->check.step == IdentityCheck::Done && ref->pinOnCheck) {
                aNetworkKeys_PinBroker(ref->serialNumber, ref->brokerKey);
                ref->pinOnCheck = false;
            }
            zframe_destroy(&frame);
            releaseHeld(ref);
            continue;
        }
        if (zframe_size(frame) == 0) {
            zframe_destroy(&frame);
            continue;
        }
        ref->frame = frame;
        ref->position = 0;
        ref->size = zframe_size(frame);
        return true;
    }
    if (ref->check.step != IdentityCheck::Done && zclock_mono() >= ref->check.deadline) ref->failed = true;
    return false;
}

void destroyRef(ClientRef* ref) {
    for (zframe_t*& frame : ref->held)
        zframe_destroy(&frame);
    aZeroMQ_StopWatching(ref->client, &ref->monitor);
    zsock_destroy(&ref->client);
    zframe_destroy(&ref->frame);
    aWake_Destroy(&ref->wake);
    delete ref;
}

// Waits for the next frame from the broker: aErrNotReady after kPollMs or an
// interrupt (taken exactly once, whenever it came), aErrConnection once the
// broker is known not to be the one asked for.
aErr awaitFrame(ClientRef* ref) {
    int64_t end = zclock_mono() + kPollMs;
    for (;;) {
        if (ref->interrupted.exchange(false)) return aErrNotReady;
        int64_t wakeAt = end;
        {
            std::lock_guard<std::mutex> hold(ref->lock);
            if (takeIncoming(ref)) return aErrNone;
            if (ref->check.step != IdentityCheck::Done) wakeAt = std::min(wakeAt, ref->check.deadline);
        }
        if (ref->failed) return aErrConnection;
        int64_t now = zclock_mono();
        if (now >= end) return aErrNotReady;
        pollfd fds[3] = {{ref->wake, POLLIN, 0}, {zsock_fd(ref->client), POLLIN, 0}, {-1, POLLIN, 0}};
        if (ref->monitor) fds[2].fd = zsock_fd(ref->monitor);
        if (poll(fds, 3, static_cast<int>(std::max<int64_t>(0, wakeAt - now))) > 0 && (fds[0].revents & POLLIN))
            aWake_Clear(ref->wake);
    }
}

aErr clientGet(uint8_t* byte, aStreamRef reference) {
    ClientRef* ref = static_cast<ClientRef*>(reference);
    if (!ref->frame) {
        aErr err = awaitFrame(ref);
        if (err != aErrNone) return err;
    }
    *byte = zframe_data(ref->frame)[ref->position++];
    if (ref->position == ref->size) zframe_destroy(&ref->frame);
    return aErrNone;
}

aErr clientPut(const uint8_t*, aStreamRef) {
    return aErrUnimplemented;
}

// Each packet goes as a frame of its own, as the broker takes them: a pooled
// write holds several.
aErr clientWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    ClientRef* ref = static_cast<ClientRef*>(reference);
    std::lock_guard<std::mutex> hold(ref->lock);
    size_t at = 0;
    while (at < count) {
        size_t length = count - at;
        if (length >= 2 && bytes[at + 1] <= aPACKET_MAX_DATA && bytes[at + 1] + 2u <= length)
            length = bytes[at + 1] + 2u;
        zframe_t* frame = zframe_new(bytes + at, length);
        at += length;
        if (!frame) continue;
        if (ref->check.step == IdentityCheck::Done) {
            releaseHeld(ref); // what waited for the check goes first
            sendToBroker(ref, &frame);
        } else if (ref->held.size() < kHeldMost)
            ref->held.push_back(frame); // goes out once the broker is the one asked for
        else
            zframe_destroy(&frame);
    }
    return aErrNone;
}

aErr clientDelete(aStreamRef reference) {
    destroyRef(static_cast<ClientRef*>(reference));
    return aErrNone;
}

void clientInterrupt(aStreamRef reference) {
    ClientRef* ref = static_cast<ClientRef*>(reference);
    ref->interrupted = true;
    aWake_Signal(ref->wake);
}

// The client socket's connections are watched (before it connects, so the
// first one is seen too): each is checked for the module asked for.
bool watchConnections(ClientRef* ref) {
    ref->monitor = aZeroMQ_Watch(ref->client, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    return ref->monitor != nullptr;
}

// The client's CURVE: its certificate, and the broker key it may trust for
// the module. aErrPermission when none may be trusted.
aErr secureClient(ClientRef* ref, uint32_t address, uint16_t port, const uint8_t* offered) {
    uint8_t key[32];
    std::string reason;
    if (offered) {
        memcpy(key, offered, sizeof key);
        aBrokerTrust trust = aNetworkKeys_CheckBroker(ref->serialNumber, key);
        if (trust == aBrokerChanged) {
            aNetworkKeys_WarnChanged(ref->serialNumber, key, address, port);
            return aErrPermission;
        }
        ref->pinOnCheck = trust == aBrokerUnknown && ref->serialNumber != 0;
    } else {
        // No key offered: only the one pinned for the module (or this user's own broker's) will do.
        bool found = ref->serialNumber != 0 && aNetworkKeys_Pinned(ref->serialNumber, key);
        zcert_t* own = found ? nullptr : aNetworkKeys_Certificate("broker", &reason);
        if (own) {
            memcpy(key, zcert_public_key(own), sizeof key);
            found = true;
        }
        zcert_destroy(&own);
        if (!found) return aErrPermission;
    }
    memcpy(ref->brokerKey, key, sizeof key);
    zcert_t* cert = aNetworkKeys_Certificate("client", &reason);
    if (!cert) return aErrPermission;
    zcert_apply(cert, ref->client);
    zcert_destroy(&cert);
    zsock_set_curve_serverkey_bin(ref->client, key);
    return aErrNone;
}

aErr createClient(uint32_t address, uint16_t port, uint32_t serialNumber, bool curve, const uint8_t* brokerKey,
                  aStream** stream);

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    return createClient(address, port, 0, false, nullptr, stream);
}

aErr aStream_CreateClientFor(uint32_t address, uint16_t port, uint32_t serialNumber, aStream** stream) {
    return createClient(address, port, serialNumber, false, nullptr, stream);
}

aErr aStream_CreateClientWithKey(uint32_t address, uint16_t port, uint32_t serialNumber, const uint8_t* brokerKey,
                                 aStream** stream) {
    return createClient(address, port, serialNumber, !aNetworkKeys_Plain(), brokerKey, stream);
}

namespace {

aErr createClient(uint32_t address, uint16_t port, uint32_t serialNumber, bool curve, const uint8_t* brokerKey,
                  aStream** stream) {
    aNetwork_Enable();
    if (stream == nullptr) return aErrParam;
    *stream = nullptr;
    char host[16], local[64];
    aZeroMQ_Prepare();
    ClientRef* ref = new ClientRef();
    ref->serialNumber = serialNumber;
    ref->wake = aWake_Create();
    aErr err = ref->wake >= 0 ? aErrNone : aErrResource;
    if (err == aErrNone) {
        ref->client = zsock_new(ZMQ_DEALER);
        if (ref->client) zsock_set_maxmsgsize(ref->client, aSERVER_MAX_MESSAGE); // a broker sends packets only
        if (!ref->client)
            err = aErrMemory;
        else if (aServer_LocalEndpoint(address, port, local, sizeof local))
            err = zsock_connect(ref->client, "%s", local) == 0 ? aErrNone : aErrConnection; // a broker of this process
        else if (curve && (err = secureClient(ref, address, port, brokerKey)) != aErrNone)
            ;
        else if (aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0)
            err = aErrConnection;
        else if (serialNumber != 0 && !watchConnections(ref))
            err = aErrResource;
        else if (zsock_connect(ref->client, "tcp://%s:%d", host, port) != 0)
            err = aErrConnection;
    }
    if (err == aErrNone && ref->monitor) {
        // Nothing goes out before the first broker has said which module it serves.
        ref->check.step = IdentityCheck::AwaitConnection;
        ref->check.deadline = zclock_mono() + kCheckMs;
    }
    if (err == aErrNone) {
        *stream = aStream_Create(clientGet, clientPut, clientWrite, clientDelete, ref);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) {
        destroyRef(ref);
        return err;
    }
    aStream_SetInterruptProc(*stream, clientInterrupt);
    return aErrNone;
}

} // namespace
