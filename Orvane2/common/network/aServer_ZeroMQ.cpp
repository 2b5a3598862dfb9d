/*
 * aServer_ZeroMQ: the broker's record, start-up and shut-down, and its three
 * workers:
 *   - the broker actor owns the clients' ROUTER: it keeps the list of clients
 *     waiting for replies (in request order), pools multi-packet byte-array
 *     sets per client, forwards streamed packets and answers beacons;
 *   - the sync actor is the only one that talks to the device: one request at
 *     a time into the link's outbound FIFO, its replies out of the inbound
 *     FIFO, and a word to the broker about how many replies came;
 *   - the discovery worker answers multicast requests on loopback (a zbeacon
 *     actor takes its place when the broker serves an interface).
 * The link's input thread runs the streaming filter, which takes streamed
 * packets away from the link and sends them to the broker.
 */
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <errno.h>
#include <czmq.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "aLinkNetwork.h"
#include "aMulticast.h"
#include "aTime.h"
#include "aUEI.h"
#include "aZeroMQPair.h"
#include "aEtherDiscovery.h"
#include "zBeaconInterface.h"

namespace {

const int kPollMs = 1000;           // the workers look at their pipes at least this often
const uint64_t kReplyMs = 2000;     // a request's reply may take this long
const uint64_t kReplySliceMs = 100; // the sync worker looks at stopping this often while it waits
const uint32_t kPoolLife = 2000;    // UEI packets a pool may wait for its next packet
const uint64_t kPublishMs = 2000;   // a beacon answer is published this long
const uint8_t kSignalFlush = 5;     // the broker's pipe status that forgets the waiting clients

// The brokers of this process, by the address and port their frontends are
// bound to: clients here reach them in-process, without TCP's I/O threads.
std::mutex s_localLock;
std::set<std::pair<uint32_t, uint16_t>> s_local;

// Packets of one client's byte-array set, held until the last one came.
struct PacketPool {
    zframe_t* identity = nullptr; // the client's
    uint32_t life = kPoolLife;    // time-to-live, in UEI packets handled
    uint8_t sequence = 0;         // the sequence number reached
    std::vector<zframe_t*> packets;
};

} // namespace

struct aServer {
    aLinkId linkId = 0;                 // the device link served
    uint32_t serialNumber = 0;          // the device's, announced
    std::atomic<uint8_t> model{0};      // announced; discovery is answered once set
    std::atomic<uint8_t> module{0};     // the device's module address, announced
    linkType etherType = INVALID;       // the aEther type announced (by the device link's type)
    bool localOnly = true;              // clients and discovery on this host only
    uint32_t interfaceAddress = 0;      // network byte order
    uint64_t publishedMs = 0;           // when the beacon started publishing (broker actor)
    bool publishing = false;            // whether it publishes now (broker actor)
    zactor_t* broker = nullptr;         // the broker actor
    zactor_t* sync = nullptr;           // the sync actor
    zactor_t* discovery = nullptr;      // the multicast worker, or a zbeacon
    bool discoveryIsBeacon = false;     // which of the two
    int frontendPort = 0;               // clients connect here
    zsock_t* frontend = nullptr;        // ROUTER (broker actor)
    int syncPort = 0;                   // the sync pair's number (in-process endpoint)
    zsock_t* syncBound = nullptr;       //   broker actor's end
    zsock_t* syncConnected = nullptr;   //   sync actor's end
    int streamPort = 0;                 // the streaming pair's number (in-process endpoint)
    zsock_t* streamBound = nullptr;     //   broker actor's end
    zsock_t* streamConnected = nullptr; //   the streaming filter's end (link input thread)
    uint32_t announcedAddress = 0;      // the address discovery gives out
    std::list<PacketPool> pools;        // byte-array sets being gathered (broker actor)
    std::deque<zframe_t*> waiting;      // identities of clients waiting for replies, oldest first
    std::vector<zframe_t*> streaming;   // identities of clients that enabled streams
    std::atomic<bool> stopping{false};  // ends the sync worker's waits
    bool filterInstalled = false;       // the streaming filter is on the link
    // Each worker sets its flag as it ends; the destroy reads them once the
    // actors are gone, which orders their last writes before what it frees
    // in a way thread checkers can see (CZMQ's own hand-shake is not).
    std::atomic<bool> brokerEnded{false}, syncEnded{false}, multicastEnded{false};
    aMulticast* multicastReceiver = nullptr; // the multicast worker's request socket
    aMulticast* multicastSender = nullptr;   //   and its reply socket
};

namespace {

bool sameIdentity(zframe_t* a, zframe_t* b) {
    return zframe_size(a) == zframe_size(b) && memcmp(zframe_data(a), zframe_data(b), zframe_size(a)) == 0;
}

zframe_t* frameOf(const aPacket& packet) {
    uint8_t bytes[aPACKET_MAX_BYTES];
    size_t length = 0;
    if (aPacket_GetBytes(&packet, bytes, sizeof bytes, &length) != aErrNone) return nullptr;
    return zframe_new(bytes, length);
}

linkSpec _createNetworkSpec(const aServer* server) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = server->etherType;
    spec.serialNumber = server->serialNumber;
    spec.module = server->module;
    spec.model = server->model;
    spec.t.ip.ipAddress = server->announcedAddress;
    spec.t.ip.ipPort = static_cast<uint32_t>(server->frontendPort);
    return spec;
}

// A reply (or a request without one) lets go of the oldest waiting client.
zframe_t* popWaiting(aServer* server) {
    if (server->waiting.empty()) return nullptr;
    zframe_t* identity = server->waiting.front();
    server->waiting.pop_front();
    return identity;
}

void clearWaiting(aServer* server) {
    for (zframe_t* identity : server->waiting)
        zframe_destroy(&identity);
    server->waiting.clear();
}

void destroyPool(PacketPool& pool) {
    zframe_destroy(&pool.identity);
    for (zframe_t* packet : pool.packets)
        zframe_destroy(&packet);
    pool.packets.clear();
}

// Byte-array sets of more than one packet reach the device in one piece, not
// interleaved with other clients' requests. True when the packet was taken.
bool _handleSetUEIBytes(aServer* server, zframe_t* identity, const aPacket& packet) {
    if (!aUEI_isUEIPayload(&packet)) return false;
    for (auto it = server->pools.begin(); it != server->pools.end();) {
        if (it->life == 0) {
            destroyPool(*it);
            it = server->pools.erase(it);
        } else {
            --it->life;
            ++it;
        }
    }
    auto pool = server->pools.begin();
    while (pool != server->pools.end() && !sameIdentity(pool->identity, identity))
        ++pool;
    uint8_t sequence = aUEI_getBytesSequence(&packet);
    bool continues = aUEI_getBytesContinue(&packet) != 0;
    if (pool == server->pools.end()) {
        if (packet.dataSize != aPACKET_MAX_DATA || sequence != 0 || !continues) return false;
        server->pools.emplace_back();
        server->pools.back().identity = zframe_dup(identity);
        server->pools.back().packets.push_back(frameOf(packet));
        return true;
    }
    if (sequence != static_cast<uint8_t>((pool->sequence + 1) & 0x7F)) {
        // Not the next piece: the set this pool held was abandoned. Waiting for
        // its time-to-live would drop this client's requests until then.
        destroyPool(*pool);
        server->pools.erase(pool);
        return _handleSetUEIBytes(server, identity, packet);
    }
    pool->sequence = sequence;
    pool->packets.push_back(frameOf(packet));
    if (aUEI_getBytesFullPacket(&packet) && continues) return true;
    server->waiting.push_back(zframe_dup(identity));
    for (zframe_t*& frame : pool->packets)
        if (frame) zframe_send(&frame, server->syncBound, 0);
    destroyPool(*pool);
    server->pools.erase(pool);
    return true;
}

void handleFrontend(aServer* server) {
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    aPacket packet;
    memset(&packet, 0, sizeof packet);
    zframe_t* identity = zmsg_first(message);
    zframe_t* frame = zmsg_next(message);
    if (zmsg_size(message) != 2 || !aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame), &packet)) {
        zmsg_destroy(&message); // not a packet: ignored
        return;
    }
    if (packet.dataSize == 7 && packet.data[0] == cmdSTREAM && packet.data[1] == 0x81) {
        bool known = false;
        for (zframe_t* client : server->streaming)
            known = known || sameIdentity(client, identity);
        if (!known) server->streaming.push_back(zframe_dup(identity));
    }
    if (_handleSetUEIBytes(server, identity, packet)) {
        zmsg_destroy(&message);
        return;
    }
    if (packet.address != cmdFORCEROUTE) server->waiting.push_back(zframe_dup(identity));
    // Routing the device's traffic is the serving link's business, not a client's.
    bool blocked = packet.address == cmdFORCEROUTE && packet.dataSize == 1;
    if (!blocked) {
        zframe_t* forward = zframe_dup(frame);
        zframe_send(&forward, server->syncBound, 0);
    }
    zmsg_destroy(&message);
}

// Identity then frame, never waiting: a client that does not read is not
// allowed to stop the broker (what its full queue cannot take is dropped).
// False only when the client is gone (the ROUTER is told to say so); the
// frames are consumed either way.
bool sendToClient(aServer* server, zframe_t** identity, zframe_t** frame) {
    bool sent = zframe_send(identity, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0;
    bool gone = !sent && errno == EHOSTUNREACH;
    if (sent) sent = zframe_send(frame, server->frontend, ZFRAME_DONTWAIT) == 0;
    zframe_destroy(identity);
    zframe_destroy(frame);
    return sent || !gone;
}

void handleSync(aServer* server) {
    zframe_t* frame = zframe_recv(server->syncBound);
    if (!frame) return;
    const uint8_t* bytes = zframe_data(frame);
    if (zframe_size(frame) == 3 && bytes[0] == SERVER_CMD_DROPPED_PACKET && bytes[1] == 0 && bytes[2] == 0) {
        zframe_t* identity = popWaiting(server);
        zframe_destroy(&identity);
    } else if (zframe_size(frame) == 3 && bytes[0] == SERVER_CMD_INCOMING_PACKETS) {
        size_t count = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
        zframe_t* identity = popWaiting(server);
        if (identity) {
            for (size_t i = 0; i < count; ++i)
                server->waiting.push_front(zframe_dup(identity));
            zframe_destroy(&identity);
        }
    } else {
        zframe_t* identity = popWaiting(server);
        if (identity) sendToClient(server, &identity, &frame);
    }
    zframe_destroy(&frame);
}

void handleStreaming(aServer* server) {
    zframe_t* frame = zframe_recv(server->streamBound);
    if (!frame) return;
    // A client that has gone leaves the list: it would cost every later packet a copy.
    for (auto it = server->streaming.begin(); it != server->streaming.end();) {
        zframe_t* identity = zframe_dup(*it);
        zframe_t* copy = zframe_dup(frame);
        if (sendToClient(server, &identity, &copy)) {
            ++it;
        } else {
            zframe_destroy(&*it);
            it = server->streaming.erase(it);
        }
    }
    zframe_destroy(&frame);
}

void handleBeacon(aServer* server) {
    zmsg_t* message = zmsg_recv(server->discovery); // sender's address, payload
    if (!message) return;
    zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
    size_t textLength = strlen(aETHER_BEACON_TEXT);
    bool asked = payload && zframe_size(payload) >= textLength &&
                 memcmp(zframe_data(payload), aETHER_BEACON_TEXT, textLength) == 0;
    if (asked && server->model != 0 && !server->publishing) {
        linkSpec spec = _createNetworkSpec(server);
        zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec, 100);
        server->publishing = true;
        server->publishedMs = aTime_GetMSTicks();
    }
    zmsg_destroy(&message);
}

// An 8-byte CZMQ signal carries a status in its low byte.
bool isSignal(zmsg_t* message, uint8_t* status) {
    zframe_t* frame = zmsg_first(message);
    if (zmsg_size(message) != 1 || zframe_size(frame) != 8) return false;
    uint64_t value = 0;
    memcpy(&value, zframe_data(frame), 8);
    if ((value & ~0xFFull) != 0x7766554433221100ull) return false;
    *status = static_cast<uint8_t>(value & 0xFF);
    return true;
}

void brokerActor(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->syncBound, server->frontend, server->streamBound, NULL);
    if (poller) {
        zpoller_set_nonstop(poller, true); // only the pipe ends the broker
        if (server->discoveryIsBeacon) zpoller_add(poller, server->discovery);
    }
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            uint8_t status = 0;
            bool flush = message && isSignal(message, &status) && status == kSignalFlush;
            zmsg_destroy(&message);
            if (!flush) break;
            clearWaiting(server);
        } else if (which == server->frontend) {
            handleFrontend(server);
        } else if (which == server->syncBound) {
            handleSync(server);
        } else if (which == server->streamBound) {
            handleStreaming(server);
        } else if (which && which == server->discovery) {
            handleBeacon(server);
        }
        if (server->publishing && aTime_GetMSTicks() - server->publishedMs > kPublishMs) {
            zstr_sendx(server->discovery, "SILENCE", NULL);
            server->publishing = false;
        }
    }
    zpoller_destroy(&poller);
    server->brokerEnded.store(true, std::memory_order_release);
}

// Takes the device's replies to one request: more follow while a full
// byte-array packet says it continues.
bool continuesBytes(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

aPacket* awaitReply(aServer* server) {
    uint64_t deadline = aTime_GetMSTicks() + kReplyMs;
    while (!server->stopping) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) return nullptr;
        uint64_t wait = deadline - now < kReplySliceMs ? deadline - now : kReplySliceMs;
        if (aPacket* packet = aLink_AwaitPacket(server->linkId, wait)) return packet;
        // A link that is going answers at once: no busy wait for the deadline.
        if (aTime_GetMSTicks() - now + 5 < wait) aTime_MSSleep(10);
    }
    return nullptr;
}

void sendCommand(aServer* server, uint8_t command, size_t count) {
    uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)};
    zframe_t* frame = zframe_new(bytes, sizeof bytes);
    zframe_send(&frame, server->syncConnected, 0);
}

void serveRequest(aServer* server, const aPacket& request) {
    bool needsReply = request.address != cmdFORCEROUTE && !continuesBytes(&request);
    // A reply that came too late for an earlier request must not be taken for this one's.
    if (needsReply) aLink_DrainPackets(server->linkId, nullptr, nullptr);
    if (aLink_PutPacket(server->linkId, &request) != aErrNone) {
        sendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    if (!needsReply) return;
    std::vector<aPacket*> replies;
    while (aPacket* reply = awaitReply(server)) {
        replies.push_back(reply);
        if (!continuesBytes(reply) || replies.size() == 0xFFFF) break;
    }
    if (replies.empty()) {
        sendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sendCommand(server, SERVER_CMD_INCOMING_PACKETS, replies.size());
    for (aPacket*& reply : replies) {
        zframe_t* frame = frameOf(*reply);
        if (!frame) frame = zframe_new_empty(); // keeps the count true; the broker passes it on
        zframe_send(&frame, server->syncConnected, 0);
        aPacket_Destroy(&reply);
    }
}

void syncActor(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->syncConnected, NULL);
    if (poller) zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe) break;
        if (which != server->syncConnected) continue;
        zframe_t* frame = zframe_recv(server->syncConnected);
        if (!frame) continue;
        aPacket request;
        memset(&request, 0, sizeof request);
        if (aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame), &request))
            serveRequest(server, request);
        else
            sendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
    server->syncEnded.store(true, std::memory_order_release);
}

void multicastActor(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2];
    memset(items, 0, sizeof items);
    items[0].socket = zsock_resolve(pipe);
    items[0].events = ZMQ_POLLIN;
    items[1].fd = aMulticast_Descriptor(server->multicastReceiver);
    items[1].events = ZMQ_POLLIN;
    while (true) {
        if (zmq_poll(items, 2, kPollMs) < 0 && errno != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break; // $TERM
        if (!(items[1].revents & ZMQ_POLLIN)) continue;
        uint8_t request[8];
        int got = aMulticast_Receive(server->multicastReceiver, request, sizeof request);
        if (got != 4 || memcmp(request, aETHER_REQUEST_BYTES, 4) != 0 || server->model == 0) continue;
        linkSpec spec = _createNetworkSpec(server);
        aMulticast_Send(server->multicastSender, reinterpret_cast<const uint8_t*>(&spec), sizeof spec);
    }
    server->multicastEnded.store(true, std::memory_order_release);
}

// The streaming filter: runs on the device link's input thread. Each streamed
// packet goes to the broker at once, as a frame of its own: gathering them
// until a heartbeat or a full buffer would hold a slow stream's values for
// seconds.
uint8_t streamFilter(const aPacket* packet, void* reference) {
    if (!aUEI_isStreamPacket(packet)) return 0;
    aServer* server = static_cast<aServer*>(reference);
    zframe_t* frame = frameOf(*packet);
    if (frame) zframe_send(&frame, server->streamConnected, ZFRAME_DONTWAIT);
    zframe_destroy(&frame);
    return 1;
}

bool startDiscovery(aServer* server) {
    uint32_t interfaces[50];
    size_t count = server->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, 50);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == aDISCOVERY_LOOPBACK)
            server->interfaceAddress = interfaces[0];
        char text[16];
        if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0) return false;
        if (!zBeaconInterface_setAndLock(text)) return false;
        server->discovery = zactor_new(zbeacon, nullptr);
        zBeaconInterface_unlock();
        if (!server->discovery) return false;
        server->discoveryIsBeacon = true;
        zsock_send(server->discovery, "si", "CONFIGURE", aETHER_BEACON_PORT);
        char* host = zstr_recv(server->discovery);
        struct in_addr address;
        bool ok = host && inet_pton(AF_INET, host, &address) == 1;
        zstr_free(&host);
        if (!ok) return false;
        server->announcedAddress = address.s_addr;
        zsock_send(server->discovery, "sb", "SUBSCRIBE", aETHER_BEACON_TEXT, strlen(aETHER_BEACON_TEXT));
        return true;
    }
    server->announcedAddress = aDISCOVERY_LOOPBACK;
    // The first free request port is this broker's; it answers on the matching reply port.
    struct in_addr group;
    inet_pton(AF_INET, aETHER_GROUP, &group);
    for (uint16_t k = 0; k < aETHER_PORT_OFFSETS && !server->multicastReceiver; ++k) {
        server->multicastReceiver =
            aMulticast_Create(0, group.s_addr, static_cast<uint16_t>(aETHER_REQUEST_PORT + k), 0);
        if (server->multicastReceiver)
            server->multicastSender =
                aMulticast_Create(0, group.s_addr, static_cast<uint16_t>(aETHER_REPLY_PORT + k), 1);
    }
    if (!server->multicastReceiver || !server->multicastSender) return false;
    server->discovery = zactor_new(multicastActor, server);
    return server->discovery != nullptr;
}

} // namespace

bool aServer_LocalEndpoint(uint32_t address, uint16_t port, char* endpoint, size_t size) {
    {
        std::lock_guard<std::mutex> hold(s_localLock);
        if (!s_local.count({address, port})) return false;
    }
    return snprintf(endpoint, size, "inproc://orvane2-broker-%u", port) < static_cast<int>(size);
}

bool aServer_PacketFromFrame(const uint8_t* bytes, size_t size, aPacket* packet) {
    if (bytes == nullptr || packet == nullptr || size < 2 || size > aPACKET_MAX_BYTES) return false;
    if (bytes[1] != size - 2) return false;
    memset(packet, 0, sizeof *packet);
    packet->check = aPACKET_CHECK;
    packet->address = bytes[0];
    packet->dataSize = bytes[1];
    memcpy(packet->data, bytes + 2, packet->dataSize);
    packet->curIndex = static_cast<uint8_t>(size);
    return true;
}

aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, bool localOnly) {
    linkType type = INVALID;
    uint32_t serialNumber = 0;
    if (!aLinkInternal_Describe(linkId, &type, &serialNumber)) return nullptr;
    linkType etherType = type == USB      ? AETHER_USB
                         : type == TCPIP  ? AETHER_TCPIP
                         : type == SERIAL ? AETHER_SERIAL
                                          : INVALID;
    if (etherType == INVALID) return nullptr;
    aServer* server = new aServer();
    server->linkId = linkId;
    server->serialNumber = serialNumber;
    server->etherType = etherType;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress == 0 ? aDISCOVERY_LOOPBACK : interfaceAddress;
    return server;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t module) {
    if (!server) return aErrParam;
    server->module = module;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!server) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_Start(aServer* server) {
    if (!server) return aErrParam;
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend || !startDiscovery(server)) return aErrResource;
    zsock_set_router_mandatory(server->frontend, 1); // a send to a client that has gone fails: it is forgotten
    char face[16];
    if (server->localOnly)
        server->frontendPort = zsock_bind(server->frontend, "tcp://127.0.0.1:*");
    else if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, face, sizeof face) != 0)
        server->frontendPort = zsock_bind(server->frontend, "tcp://%s:*", face);
    else
        server->frontendPort = -1;
    if (server->frontendPort <= 0) return aErrResource;
    if (zsock_bind(server->frontend, "inproc://orvane2-broker-%d", server->frontendPort) != 0) return aErrResource;
    {
        std::lock_guard<std::mutex> hold(s_localLock);
        s_local.insert({server->interfaceAddress, static_cast<uint16_t>(server->frontendPort)});
    }
    // Unbounded queues: the broker never blocks handing requests to the device
    // worker while the worker hands it replies.
    if (!aZeroMQ_MakePair(&server->streamBound, &server->streamPort, &server->streamConnected, true) ||
        !aZeroMQ_MakePair(&server->syncBound, &server->syncPort, &server->syncConnected, true))
        return aErrResource;
    server->broker = zactor_new(brokerActor, server);
    server->sync = server->broker ? zactor_new(syncActor, server) : nullptr;
    if (!server->sync) return aErrResource;
    if (aLink_InstallUserPacketFilter(server->linkId, streamFilter, server) != aErrNone) return aErrResource;
    server->filterInstalled = true;
    aLink_DrainPackets(server->linkId, nullptr, nullptr);
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!server || !port) return aErrParam;
    *port = static_cast<uint16_t>(server->frontendPort > 0 ? server->frontendPort : 0);
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
    if (!server || !interfaceAddress) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!server || !server->broker) return aErrParam;
    return zsock_signal(server->broker, kSignalFlush) == 0 ? aErrNone : aErrIO;
}

aErr aServer_Destroy(aServer** handle) {
    if (!handle || !*handle) return aErrParam;
    aServer* server = *handle;
    *handle = nullptr;
    server->stopping = true;
    if (server->frontendPort > 0) {
        std::lock_guard<std::mutex> hold(s_localLock);
        s_local.erase({server->interfaceAddress, static_cast<uint16_t>(server->frontendPort)});
    }
    if (server->filterInstalled) aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    zactor_destroy(&server->sync);
    zactor_destroy(&server->broker);
    zactor_destroy(&server->discovery);
    server->brokerEnded.load(std::memory_order_acquire);
    server->syncEnded.load(std::memory_order_acquire);
    server->multicastEnded.load(std::memory_order_acquire);
    aMulticast_Destroy(&server->multicastReceiver);
    aMulticast_Destroy(&server->multicastSender);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->syncBound);
    zsock_destroy(&server->syncConnected);
    zsock_destroy(&server->streamBound);
    zsock_destroy(&server->streamConnected);
    for (PacketPool& pool : server->pools)
        destroyPool(pool);
    clearWaiting(server);
    for (zframe_t* identity : server->streaming)
        zframe_destroy(&identity);
    delete server;
    return aErrNone;
}
