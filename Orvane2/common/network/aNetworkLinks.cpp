/*
 * aNetworkLinks: what the network library adds to the link engine and to
 * discovery. The broker's client stream becomes the transport of the aEther
 * link types, aLink_CreateServer puts a broker in front of a device link
 * (the broker goes with the client link made for its maker, even while
 * direct users of the device link stay), and discovery finds the modules
 * brokers serve. The registration runs when a program that links this
 * object starts, and at the latest when a program calls aNetwork_Enable or
 * any of the network layer's entry points (which is what pulls this object
 * out of the archive); a program without it has direct links only.
 */
#include "aNetwork.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "aEtherDiscovery.h"
#include "aLinkNetwork.h"
#include "aNetworkKeys.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aTransport.h"
#include "aUEI.h"

namespace {

// Every client link is a link of its own, named by a process-wide counter.
aErr identifyClient(const linkSpec* spec, aTransportIdents* idents) {
    static std::atomic<uint32_t> s_clients{0};
    idents->ident0 = ++s_clients;
    idents->ident1 = spec->t.ip.ipAddress;
    idents->ident2 = spec->t.ip.ipPort;
    idents->ident3 = spec->serialNumber;
    static const uint8_t kNoKey[32] = {0};
    if (memcmp(spec->t.ip.brokerKey, kNoKey, sizeof kNoKey) != 0)
        idents->brokerKey.assign(reinterpret_cast<const char*>(spec->t.ip.brokerKey), sizeof kNoKey);
    return aErrNone;
}

aErr makeClient(const aTransportIdents* idents, aStream** stream) {
    const uint8_t* key =
        idents->brokerKey.size() == 32 ? reinterpret_cast<const uint8_t*>(idents->brokerKey.data()) : nullptr;
    return aStream_CreateClientWithKey(idents->ident1, static_cast<uint16_t>(idents->ident2), idents->ident3, key,
                                       stream);
}

// The stream under a short-path link: its puts go to the broker through the
// link's relay and its packets come from the broker, so the stream carries
// nothing; a read waits (interruptibly) as a quiet transport's would.
struct IdleStream {
    std::mutex lock;
    std::condition_variable woken;
    bool interrupted = false;
};

aErr idleGet(uint8_t*, aStreamRef reference) {
    IdleStream* idle = static_cast<IdleStream*>(reference);
    std::unique_lock<std::mutex> hold(idle->lock);
    idle->woken.wait_for(hold, std::chrono::seconds(1), [idle] { return idle->interrupted; });
    idle->interrupted = false;
    return aErrNotReady;
}

aErr idlePut(const uint8_t*, aStreamRef) {
    return aErrUnimplemented;
}

aErr idleWrite(const uint8_t*, size_t, aStreamRef) {
    return aErrNone;
}

aErr idleDelete(aStreamRef reference) {
    delete static_cast<IdleStream*>(reference);
    return aErrNone;
}

void idleInterrupt(aStreamRef reference) {
    IdleStream* idle = static_cast<IdleStream*>(reference);
    std::lock_guard<std::mutex> hold(idle->lock);
    idle->interrupted = true;
    idle->woken.notify_all();
}

// The broker maker's own link, on the short path.
aLinkId createLocalClient(aServer* server) {
    IdleStream* idle = new IdleStream();
    aStream* stream = aStream_Create(idleGet, idlePut, idleWrite, idleDelete, idle);
    if (!stream) {
        delete idle;
        return 0;
    }
    aStream_SetInterruptProc(stream, idleInterrupt);
    aLinkId client = aLink_Create(stream);
    if (client && aServer_AttachLocal(server, client) != aErrNone) aLink_Destroy(&client);
    return client;
}

const aTransportOps kClientTransport = {AETHER, "AETHER", false, false, identifyClient, makeClient};

aErr putPacket(aLinkId id, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t kNone = 0;
    aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &kNone);
    aErr err = packet ? aLink_PutPacket(id, packet) : aErrMemory;
    aPacket_Destroy(&packet);
    return err;
}

// Asks the device, through the new client link, for what the broker announces.
aErr tellServer(aLinkId client, aServer* server) {
    aErr err = putPacket(client, aPACKET_MAGIC, 0, nullptr);
    aPacket* reply = err == aErrNone ? aLink_AwaitPacket(client, 1000) : nullptr;
    uint8_t module = 0;
    if (err == aErrNone) err = !reply ? aErrTimeout : (reply->dataSize == 0 && reply->address) ? aErrNone : aErrIO;
    if (err == aErrNone) module = reply->address;
    aPacket_Destroy(&reply);
    aServer_SetModuleAddress(server, module);
    if (err == aErrNone) {
        const uint8_t getModel[3] = {cmdSYSTEM, 0x48, 0x20};
        err = putPacket(client, module, sizeof getModel, getModel);
        reply = err == aErrNone ? aLink_AwaitPacket(client, 1000) : nullptr;
        if (err == aErrNone)
            err = !reply                                                                              ? aErrTimeout
                  : (reply->address == module && reply->dataSize == 4 && reply->data[0] == cmdSYSTEM) ? aErrNone
                                                                                                      : aErrIO;
        if (err == aErrNone) aServer_SetModel(server, reply->data[3]);
        aPacket_Destroy(&reply);
    }
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

aLinkId createServer(aLinkId deviceLink, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    aServer* server = aServer_Create(deviceLink, *interfaceAddress, localOnly);
    if (!server) return 0;
    aServer_SetPort(server, *port);
    aServer_SetPlain(server, aNetworkKeys_Plain());
    if (!aLinkInternal_AttachServer(deviceLink, server)) {
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t bound = 0;
    uint32_t face = 0;
    aLinkId client = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &bound) == aErrNone &&
        aServer_GetInterface(server, &face) == aErrNone)
        client = createLocalClient(server);
    else if (*aServer_GetError(server))
        fprintf(stderr, "Cannot share the module: %s\n", aServer_GetError(server));
    aErr told = client ? aErrTimeout : aErrConnection;
    for (int attempt = 0; client && attempt < 5 && told != aErrNone; ++attempt) {
        if (attempt) aTime_MSSleep(10);
        told = tellServer(client, server);
    }
    if (told != aErrNone) {
        // The client link and the broker go; the device link stays its creator's.
        if (client) aLink_Destroy(&client);
        aLinkInternal_DetachServer(deviceLink);
        aServer_Destroy(&server);
        return 0;
    }
    // The client link takes over its creator's use of the device link, and
    // the broker goes with it.
    aLinkInternal_ServerUser(client, deviceLink);
    aLinkInternal_DestroyWith(client, deviceLink);
    *port = bound;
    *interfaceAddress = face;
    return client;
}

void destroyServer(void** server) {
    aServer* broker = static_cast<aServer*>(*server);
    aServer_Destroy(&broker);
    *server = nullptr;
}

aErr configure(const char* keyHome, bool plain) {
    aNetworkKeys_SetHome(keyHome);
    aNetworkKeys_SetPlain(plain);
    return aErrNone;
}

const aLinkNetworkOps kNetwork = {createServer, destroyServer, configure};

// Runs before main in every program that links this object.
struct Registration {
    Registration() { aNetwork_Enable(); }
} s_registration;

} // namespace

void aNetwork_Enable(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        aTransport_Register(&kClientTransport);
        aLink_RegisterNetwork(&kNetwork);
        aDiscovery_RegisterNetwork(aDiscovery_Enumerate_aEtherModules);
    });
}
