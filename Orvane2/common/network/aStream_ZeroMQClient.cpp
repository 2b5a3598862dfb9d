/*
 * aStream_ZeroMQClient: the client stream. The engine's output thread writes
 * into the outgoing pair and its input thread reads from the incoming pair;
 * only the actor touches the socket connected to the broker, as ZeroMQ
 * sockets belong to one thread at a time.
 */
#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <unistd.h>

#include <atomic>

#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aZeroMQPair.h"
#include "discover.h"

namespace {

const int kPollMs = 1000;   // the actor's and a get's longest wait
const int kSliceMs = 50;    // a get looks at its interrupt this often
const int kSendTries = 100; // a full pair is tried this often, 1 ms apart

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

void clientActor(zsock_t* pipe, void* argument) {
    ClientRef* ref = static_cast<ClientRef*>(argument);
    zpoller_t* poller = zpoller_new(pipe, ref->client, ref->outConnected, NULL);
    if (poller) zpoller_set_nonstop(poller, true); // a signal does not end it: only $TERM or stopping
    zsock_signal(pipe, 0);
    while (poller && !ref->stopping) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe) break; // $TERM
        if (which == ref->client) {
            zframe_t* frame = zframe_recv(ref->client);
            if (frame) sendPatiently(&frame, ref->inConnected);
        } else if (which == ref->outConnected) {
            zframe_t* frame = zframe_recv(ref->outConnected);
            if (frame) sendPatiently(&frame, ref->client);
        }
    }
    zpoller_destroy(&poller);
    ref->actorEnded.store(true, std::memory_order_release);
}

void destroyRef(ClientRef* ref) {
    aZeroMQ_StopActor(&ref->actor, ref->stopping, ref->actorEnded);
    zpoller_destroy(&ref->poller);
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
        for (int waited = 0; !which && waited < kPollMs && !ref->interrupted.exchange(false); waited += kSliceMs)
            which = zpoller_wait(ref->poller, kSliceMs);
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

aErr makePair(zsock_t** bound, int* number, zsock_t** connected) {
    if (aZeroMQ_MakePair(bound, number, connected, false)) return aErrNone;
    return *bound && *connected ? aErrConnection : aErrMemory;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (stream == nullptr) return aErrParam;
    *stream = nullptr;
    char host[16], local[64];
    ClientRef* ref = new ClientRef();
    aErr err = makePair(&ref->outBound, &ref->outPort, &ref->outConnected);
    if (err == aErrNone) err = makePair(&ref->inBound, &ref->inPort, &ref->inConnected);
    if (err == aErrNone) {
        ref->client = zsock_new(ZMQ_DEALER);
        if (ref->client) zsock_set_maxmsgsize(ref->client, aSERVER_MAX_MESSAGE); // a broker sends packets only
        if (!ref->client)
            err = aErrMemory;
        else if (aServer_LocalEndpoint(address, port, local, sizeof local))
            err = zsock_connect(ref->client, "%s", local) == 0 ? aErrNone : aErrConnection; // a broker of this process
        else if (aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0 ||
                 zsock_connect(ref->client, "tcp://%s:%d", host, port) != 0)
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
