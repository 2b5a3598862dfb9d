/*
 * aStream_ZeroMQClient: the client stream. The engine's output thread writes
 * into the outgoing pair and its input thread reads from the incoming pair;
 * only the actor touches the socket connected to the broker, as ZeroMQ
 * sockets belong to one thread at a time.
 */
#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "aPacket.h"
#include "aUEI.h"
#include "aServer_ZeroMQ.h"
#include "aZeroMQPair.h"
#include "discover.h"

namespace {

const int kPollMs = 1000;   // the actor's and a get's longest wait
const int kSliceMs = 50;    // a get looks at its interrupt this often
const int kSendTries = 100; // a full pair is tried this often, 1 ms apart
const int kCheckMs = 2000;  // a broker has this long to say which module it serves

struct ClientRef {
    zsock_t* client = nullptr;            // DEALER connected to the broker (the actor's)
    zsock_t* outBound = nullptr;          // outgoing pair: the engine writes here
    int outPort = 0;                      //   its number (in-process endpoint)
    zsock_t* outConnected = nullptr;      //   the actor reads here
    zsock_t* inBound = nullptr;           // incoming pair: the engine reads here
    int inPort = 0;                       //   its number (in-process endpoint)
    zsock_t* inConnected = nullptr;       //   the actor writes here
    zactor_t* actor = nullptr;            // relays between the broker and the pairs
    zpoller_t* poller = nullptr;          // on inBound
    zframe_t* frame = nullptr;            // the frame being handed out
    size_t position = 0;                  //   next byte of it
    size_t size = 0;                      //   its length
    std::atomic<bool> interrupted{false}; // ends a waiting get at once
    uint32_t serialNumber = 0;            // the module the broker must serve (0: any)
    zsock_t* monitor = nullptr;           // the client socket's connection events (the actor's), or null
    std::atomic<bool> failed{false};      // the broker serves another module, or did not say: the stream is over
    std::atomic<bool> stopping{false};    // ends the actor's loop, whatever a signal did to its hand-shake
    std::atomic<bool> actorEnded{false};  // set as the actor ends (orders its last use before the destroy)
};

// Sends a frame, retrying a full pipe; the frame is consumed either way.
void sendPatiently(zframe_t** frame, zsock_t* socket) {
    for (int i = 0; i < kSendTries && *frame; ++i) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0) return;
        zclock_sleep(1);
    }
    zframe_destroy(frame);
}

// Which module a newly connected broker serves: its address (the address
// query, an empty packet to 0xAD, is answered with an empty packet from it),
// then its serial number (system option 9). Until it is the one asked for,
// nothing of the engine's goes out and nothing of the broker's comes in.
struct IdentityCheck {
    enum Step { Done, AwaitConnection, AwaitAddress, AwaitSerial } step = Done;
    uint8_t module = 0;
    int64_t deadline = 0;

    void Start(zsock_t* client) {
        step = AwaitAddress;
        deadline = zclock_mono() + kCheckMs;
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

void clientActor(zsock_t* pipe, void* argument) {
    ClientRef* ref = static_cast<ClientRef*>(argument);
    zpoller_t* poller = zpoller_new(pipe, ref->client, NULL);
    if (poller) {
        zpoller_set_nonstop(poller, true); // a signal does not end it: only $TERM or stopping
        if (ref->monitor) zpoller_add(poller, ref->monitor);
    }
    bool relaying = false; // the engine's frames are taken (not while a broker's identity is checked)
    IdentityCheck check;
    if (ref->monitor) {
        // Nothing goes out before the first broker has said which module it serves.
        check.step = IdentityCheck::AwaitConnection;
        check.deadline = zclock_mono() + kCheckMs;
    }
    zsock_signal(pipe, 0);
    while (poller && !ref->stopping && !ref->failed) {
        bool relay = check.step == IdentityCheck::Done;
        if (relay != relaying) {
            if (relay)
                zpoller_add(poller, ref->outConnected);
            else
                zpoller_remove(poller, ref->outConnected);
            relaying = relay;
        }
        int wait = kPollMs;
        if (!relay)
            wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(kPollMs, check.deadline - zclock_mono())));
        void* which = zpoller_wait(poller, wait);
        if (which == pipe) break; // $TERM
        if (which && which == ref->monitor) {
            zmsg_t* event = zmsg_recv(ref->monitor);
            zframe_t* head = event ? zmsg_first(event) : nullptr;
            uint16_t id = 0;
            if (head && zframe_size(head) >= 2) memcpy(&id, zframe_data(head), 2);
            if (id == ZMQ_EVENT_CONNECTED) check.Start(ref->client); // a broker, perhaps another one
            zmsg_destroy(&event);
        } else if (which == ref->client) {
            zframe_t* frame = zframe_recv(ref->client);
            if (frame && !relay) {
                if (!check.Take(ref->client, zframe_data(frame), zframe_size(frame), ref->serialNumber))
                    ref->failed = true;
                zframe_destroy(&frame);
            } else if (frame) {
                sendPatiently(&frame, ref->inConnected);
            }
        } else if (which == ref->outConnected) {
            zframe_t* frame = zframe_recv(ref->outConnected);
            if (frame) sendPatiently(&frame, ref->client);
        }
        if (check.step != IdentityCheck::Done && zclock_mono() >= check.deadline) ref->failed = true;
    }
    zpoller_destroy(&poller);
    ref->actorEnded.store(true, std::memory_order_release);
}

void destroyRef(ClientRef* ref) {
    aZeroMQ_StopActor(&ref->actor, ref->stopping, ref->actorEnded);
    zpoller_destroy(&ref->poller);
    zsock_destroy(&ref->monitor);
    zsock_destroy(&ref->client);
    zsock_destroy(&ref->outConnected);
    zsock_destroy(&ref->outBound);
    zsock_destroy(&ref->inConnected);
    zsock_destroy(&ref->inBound);
    zframe_destroy(&ref->frame);
    delete ref;
}

aErr clientGet(uint8_t* byte, aStreamRef reference) {
    ClientRef* ref = static_cast<ClientRef*>(reference);
    if (!ref->frame) {
        // An interrupt is taken exactly once, whenever it came: before this
        // get, or during any slice of its wait.
        void* which = nullptr;
        for (int waited = 0; !which && waited < kPollMs && !ref->interrupted.exchange(false); waited += kSliceMs) {
            if (ref->failed) return aErrConnection; // the broker is not the one asked for
            which = zpoller_wait(ref->poller, kSliceMs);
        }
        if (!which) return aErrNotReady;
        if (which != ref->inBound) return aErrUnknown;
        ref->frame = zframe_recv(ref->inBound);
        if (!ref->frame) return aErrIO;
        ref->position = 0;
        ref->size = zframe_size(ref->frame);
        if (ref->size == 0) {
            zframe_destroy(&ref->frame);
            return aErrNotReady;
        }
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
    size_t at = 0;
    while (at < count) {
        size_t length = count - at;
        if (length >= 2 && bytes[at + 1] <= aPACKET_MAX_DATA && bytes[at + 1] + 2u <= length)
            length = bytes[at + 1] + 2u;
        zframe_t* frame = zframe_new(bytes + at, length);
        if (frame) sendPatiently(&frame, ref->outBound);
        at += length;
    }
    return aErrNone;
}

aErr clientDelete(aStreamRef reference) {
    destroyRef(static_cast<ClientRef*>(reference));
    return aErrNone;
}

void clientInterrupt(aStreamRef reference) {
    static_cast<ClientRef*>(reference)->interrupted = true;
}

// The client socket's connections are watched (before it connects, so the
// first one is seen too): each is checked for the module asked for.
bool watchConnections(ClientRef* ref) {
    static std::atomic<int> s_monitors{0};
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://orvane2-client-monitor-%d", ++s_monitors);
    if (zmq_socket_monitor(zsock_resolve(ref->client), endpoint, ZMQ_EVENT_CONNECTED) != 0) return false;
    ref->monitor = zsock_new(ZMQ_PAIR);
    return ref->monitor && zsock_connect(ref->monitor, "%s", endpoint) == 0;
}

aErr makePair(zsock_t** bound, int* number, zsock_t** connected) {
    if (aZeroMQ_MakePair(bound, number, connected, false)) return aErrNone;
    return *bound && *connected ? aErrConnection : aErrMemory;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    return aStream_CreateClientFor(address, port, 0, stream);
}

aErr aStream_CreateClientFor(uint32_t address, uint16_t port, uint32_t serialNumber, aStream** stream) {
    if (stream == nullptr) return aErrParam;
    *stream = nullptr;
    char host[16], local[64];
    ClientRef* ref = new ClientRef();
    ref->serialNumber = serialNumber;
    aErr err = makePair(&ref->outBound, &ref->outPort, &ref->outConnected);
    if (err == aErrNone) err = makePair(&ref->inBound, &ref->inPort, &ref->inConnected);
    if (err == aErrNone) {
        ref->client = zsock_new(ZMQ_DEALER);
        if (ref->client) zsock_set_maxmsgsize(ref->client, aSERVER_MAX_MESSAGE); // a broker sends packets only
        if (!ref->client)
            err = aErrMemory;
        else if (aServer_LocalEndpoint(address, port, local, sizeof local))
            err = zsock_connect(ref->client, "%s", local) == 0 ? aErrNone : aErrConnection; // a broker of this process
        else if (aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0)
            err = aErrConnection;
        else if (serialNumber != 0 && !watchConnections(ref))
            err = aErrResource;
        else if (zsock_connect(ref->client, "tcp://%s:%d", host, port) != 0)
            err = aErrConnection;
    }
    if (err == aErrNone) {
        ref->poller = zpoller_new(ref->inBound, NULL);
        if (ref->poller) zpoller_set_nonstop(ref->poller, true);
        ref->actor = ref->poller ? zactor_new(clientActor, ref) : nullptr;
        if (!ref->actor) err = aErrResource;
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
