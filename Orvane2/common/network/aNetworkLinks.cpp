/*
 * aNetworkLinks: what the network library adds to the link engine and to
 * discovery. The broker's client stream becomes the transport of the aEther
 * link types, aLink_CreateServer puts a broker in front of a device link
 * (the broker goes with the client link made for its maker, even while
 * direct users of the device link stay), and discovery finds the modules
 * brokers serve. The registration runs when a program that links this library
 * starts; a program without it has direct links only.
 */
#include <atomic>

#include "aEtherDiscovery.h"
#include "aLinkNetwork.h"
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
    return aErrNone;
}

aErr makeClient(const aTransportIdents* idents, aStream** stream) {
    return aStream_CreateClientFor(idents->ident1, static_cast<uint16_t>(idents->ident2), idents->ident3, stream);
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
    if (!aLinkInternal_AttachServer(deviceLink, server)) {
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t bound = 0;
    uint32_t face = 0;
    aLinkId client = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &bound) == aErrNone &&
        aServer_GetInterface(server, &face) == aErrNone)
        client = aLink_CreateClient(face, bound, 0);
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

const aLinkNetworkOps kNetwork = {createServer, destroyServer};

// Runs before main in every program that links the network library.
struct Registration {
    Registration() {
        aTransport_Register(&kClientTransport);
        aLink_RegisterNetwork(&kNetwork);
        aDiscovery_RegisterNetwork(aDiscovery_Enumerate_aEtherModules);
    }
} s_registration;

} // namespace
