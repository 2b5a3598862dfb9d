/*
 * aServer_ZeroMQ: the broker's record, start-up and shut-down, and its workers:
 *   - the broker actor owns the clients' ROUTER and the device side: each
 *     client's requests wait in a queue of their own (bounded), the clients
 *     are served in turn, one request at a time is with the device, and each
 *     device packet is matched to that request by its content (address,
 *     command, option, index) or dropped; streamed packets go to the clients
 *     that enabled streams, beacons are answered;
 *   - the link's input thread runs the device filter, which takes every packet
 *     the device sends away from the link and settles it at once: a reply
 *     goes to the client whose request it answers, streamed packets to the
 *     clients that enabled streams, anything else is counted and dropped;
 *     the broker actor is woken to hand the device the next request;
 *   - the discovery worker answers multicast requests on loopback (a zbeacon
 *     actor takes its place when the broker serves an interface).
 * A request thus crosses one relay each way: the broker actor on its way in,
 * the device filter on its way out. Both work on the clients' state and the
 * clients' socket under the state lock; the actor waits on the socket's
 * descriptor, which only says "look again", so whoever used the socket looks
 * at its events afterwards and wakes the actor when a frame waits.
 */
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <errno.h>
#include <czmq.h>
#include <string.h>

#include <atomic>
#include <bitset>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aLinkNetwork.h"
#include "aMulticast.h"
#include "aNetwork.h"
#include "aNetworkKeys.h"
#include "aServerAuth.h"
#include "aPlatform.h"
#include "aTime.h"
#include "aUEI.h"
#include "aZeroMQSetup.h"
#include "aEtherDiscovery.h"
#include "zBeaconInterface.h"

namespace {

const int kPollMs = 1000;             // the workers look at their pipes at least this often
const uint64_t kReplyMs = 2000;       // a request's reply (or the next piece of it) may take this long
const uint64_t kSetReplyMs = 4000;    // the acknowledgement of a byte-array set of many packets
const uint64_t kPoolMs = 2000;        // a byte-array set may wait this long for its next packet
const uint64_t kPublishMs = 2000;     // a beacon answer is published this long
const size_t kClientQueue = 64;       // requests one client may have waiting; more are refused
const uint8_t kSignalFlush = 5;       // the broker's pipe status that forgets the waiting requests
const int kFramesPerPass = 256;       // client frames the actor takes before it lets the device filter in
const uint32_t kUnansweredBudget = 3; // a client's requests unanswered in a row before its queue is refused
const uint64_t kDepartureMs = 5000; // after a disconnection, a client is asked whether it is there before it is served
const uint64_t kProbeEveryMs = 100; //   at most this often: each asking is a frame to it, and a wake on both ends

// The brokers of this process, by the address and port their frontends are
// bound to: clients here reach them in-process, without TCP's I/O threads.
std::mutex s_localLock;
std::set<std::pair<uint32_t, uint16_t>> s_local;

// What goes to the device in one piece: one packet, or a whole byte-array set.
struct Request {
    std::vector<aPacket> packets;
    bool needsReply = true;
};

// What a client may ask (its certificate's rights; plain mode and this process: all).
enum class Rights { Unknown, None, Reader, Trusted };

// A user of this process on the short path. Its lock is held while its put
// runs in the broker, so the broker's end waits for it; server is null after.
struct LocalPeer {
    std::mutex lock;
    aServer* server = nullptr;
    std::string name; // its client name, which no ZeroMQ peer's identity can be (isLocal)
    aLinkId link = 0; // where its replies go (the device link itself: they stay in its queue)
};

// One client as the broker knows it, by its ROUTER identity (or local name).
struct Client {
    Rights rights = Rights::Unknown;
    std::deque<Request> queue; // its requests, oldest first
    std::vector<aPacket> set;  // a byte-array set being gathered
    uint8_t setSequence = 0;   // the set's last sequence number
    uint64_t setTouchedMs = 0; // when its last piece came
    uint32_t refused = 0;      // requests refused because its queue was full
    uint32_t unanswered = 0;   // its requests unanswered in a row
};

// The request with the device.
struct Outstanding {
    bool active = false;
    std::string client; // whose
    aPacket request;    // what replies are matched against (a set's last packet)
    uint64_t deadlineMs = 0;
};

} // namespace

struct aServer {
    aLinkId linkId = 0;             // the device link served
    uint32_t serialNumber = 0;      // the device's, announced
    std::atomic<uint8_t> model{0};  // announced; discovery is answered once set
    std::atomic<uint8_t> module{0}; // the device's module address, announced
    linkType etherType = INVALID;   // the aEther type announced (by the device link's type)
    bool localOnly = true;          // clients and discovery on this host only
    uint32_t interfaceAddress = 0;  // network byte order
    uint16_t wantedPort = 0;        // the frontend's port asked for; 0: the first free one
    uint64_t publishedMs = 0;       // when the beacon started publishing (broker actor)
    bool publishing = false;        // whether it publishes now (broker actor)
    zactor_t* broker = nullptr;     // the broker actor
    zactor_t* discovery = nullptr;  // the multicast worker, or a zbeacon
    bool discoveryIsBeacon = false; // which of the two
    int frontendPort = 0;           // clients connect here
    zsock_t* frontend = nullptr;    // ROUTER (under stateLock while the broker runs)
    int wake = -1;                  // wakes the broker actor (a frame waits, the device is free)
    uint32_t announcedAddress = 0;  // the address discovery gives out
    // The broker actor's and the device filter's, under stateLock:
    std::mutex stateLock;
    std::map<std::string, Client> clients; // by identity
    std::deque<std::string> turn;          // clients with queued requests, in serving order
    Outstanding outstanding;               // the request with the device
    std::vector<std::string> streaming;    // identities of clients that enabled streams
    std::atomic<uint32_t> refused{0};      // requests refused because their client's queue was full
    std::atomic<uint32_t> unmatched{0};    // device packets that answered no request (late, stray)
    std::atomic<uint32_t> unanswered{0};   // requests whose reply did not come in time
    std::atomic<uint32_t> denied{0};       // requests refused for want of a right
    std::bitset<256> heard;                // addresses the device has sent from
    std::bitset<256> silent;               // addresses a request went unanswered to, never heard from
    std::map<std::string, std::shared_ptr<LocalPeer>> locals; // the short path's users, by name
    // Security, set before start:
    bool plain = false;                     // no CURVE: anyone, with every right
    zcert_t* cert = nullptr;                // the broker's certificate (CURVE)
    bool authHeld = false;                  // a use of the process's ZAP handler
    std::string error;                      // why the start failed
    zsock_t* monitor = nullptr;             // the frontend's disconnections
    uint64_t departedMs = 0;                // when the last one came
    std::map<std::string, uint64_t> probed; // since then: when each client was last asked whether it is there
    bool usedFrontend = false;         // the device filter or a short-path put sent on the frontend (under stateLock)
    std::atomic<bool> stopping{false}; // set when the broker is being destroyed
    bool filterInstalled = false;      // the device filter is on the link
    // Each worker sets its flag as it ends; the destroy reads them once the
    // actors are gone, which orders their last writes before what it frees
    // in a way thread checkers can see (CZMQ's own hand-shake is not).
    std::atomic<bool> brokerEnded{false}, multicastEnded{false};
    aMulticast* multicastReceiver = nullptr; // the multicast worker's request socket
    aMulticast* multicastSender = nullptr;   //   and its reply socket
};

namespace {

std::string identityOf(zframe_t* frame) {
    return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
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
    if (server->cert) memcpy(spec.t.ip.brokerKey, zcert_public_key(server->cert), sizeof spec.t.ip.brokerKey);
    return spec;
}

// A full byte-array packet that says more of its set follows.
bool continuesBytes(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && packet->dataSize == aPACKET_MAX_DATA && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

// Identity then frame, never waiting: a client that does not read is not
// allowed to stop the broker (what its full queue cannot take is dropped).
// False only when the client is gone; the frame is consumed either way.
bool sendToClient(aServer* server, const std::string& client, zframe_t** frame) {
    server->usedFrontend = true;
    zframe_t* identity = zframe_new(client.data(), client.size());
    bool sent = zframe_send(&identity, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0;
    bool gone = !sent && errno == EHOSTUNREACH;
    if (sent) sent = zframe_send(frame, server->frontend, ZFRAME_DONTWAIT) == 0;
    zframe_destroy(&identity);
    zframe_destroy(frame);
    return sent || !gone;
}

// Whether a client is still connected: an empty frame (which clients ignore)
// goes to it. ZeroMQ forgets a closed connection's name once the socket has
// taken in its own news, which a send may put off for a while: asking for
// the socket's events first makes it take them in now.
bool stillThere(aServer* server, const std::string& client) {
    zsock_events(server->frontend);
    zframe_t* probe = zframe_new_empty();
    return sendToClient(server, client, &probe);
}

// A client that has gone: what it asked for is forgotten.
void forgetClient(aServer* server, const std::string& client) {
    server->clients.erase(client);
    for (auto it = server->turn.begin(); it != server->turn.end();)
        it = *it == client ? server->turn.erase(it) : it + 1;
    for (auto it = server->streaming.begin(); it != server->streaming.end();)
        it = *it == client ? server->streaming.erase(it) : it + 1;
}

// ZeroMQ names its peers with five bytes, the first zero, and a peer may not
// choose a name starting with zero: a local name is a longer one that does.
bool isLocal(const std::string& name) {
    return name.size() > 5 && name[0] == '\0';
}

// A packet for a client, remote or of this process. False when it goes to the
// device link's own users instead (the caller leaves it in the link's queue).
// A remote client that has gone is forgotten.
bool toClient(aServer* server, const std::string& name, const aPacket& packet) {
    if (isLocal(name)) {
        auto found = server->locals.find(name);
        if (found == server->locals.end()) return true; // gone: dropped
        if (found->second->link == server->linkId) return false;
        aLinkInternal_Deliver(found->second->link, &packet);
        return true;
    }
    zframe_t* frame = frameOf(packet);
    if (frame && !sendToClient(server, name, &frame)) forgetClient(server, name);
    zframe_destroy(&frame);
    return true;
}

// The device's packet answers the request with it: the module's address (or,
// for the address query, an empty packet), the command, and for UEI commands
// the option and index; never a request's echo.
bool answers(const aPacket& request, const aPacket& reply) {
    if (request.dataSize == 0) return reply.dataSize == 0;
    if (reply.address != request.address || reply.dataSize == 0 || reply.data[0] != request.data[0]) return false;
    if (!aUEI_isUEIPayload(&request) || request.dataSize < 3) return true;
    return reply.dataSize >= 3 && (reply.data[1] & ueiOPTION_MASK) == (request.data[1] & ueiOPTION_MASK) &&
           (reply.data[2] & ueiSPECIFIER_INDEX_MASK) == (request.data[2] & ueiSPECIFIER_INDEX_MASK) &&
           !(reply.data[2] & ueiSPECIFIER_REQUEST);
}

// A UEI request the broker cannot take is answered with an error of its own,
// so its client hears at once instead of waiting out its time.
void refuse(aServer* server, const std::string& client, const aPacket& request, aErr why) {
    if (!aUEI_isUEIPayload(&request) || request.dataSize < 3) return;
    uint8_t data[4] = {request.data[0], static_cast<uint8_t>(request.data[1] | ueiOPTION_ACK),
                       static_cast<uint8_t>((request.data[2] & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_ERROR),
                       static_cast<uint8_t>(why)};
    aPacket* packet = aPacket_CreateWithData(request.address, sizeof data, data);
    // The device link's own users are not told (their queue is the filter's to fill): they time out.
    if (packet) toClient(server, client, *packet);
    aPacket_Destroy(&packet);
}

// What a reader may ask: the address query, gets of values, and streams. The
// rest (sets, store slots, factory data, the upgrade protocol, resets) needs
// the trusted right.
bool readerMay(const aPacket& packet) {
    if (packet.dataSize == 0) return true;
    if (packet.data[0] == cmdSTREAM) return true;
    if (!aUEI_isUEIPayload(&packet) || packet.dataSize < 3 || packet.data[0] == cmdENTITYSTORE) return false;
    return (packet.data[1] & ueiOPTION_ACK) == ueiOPTION_GET;
}

// A refusal for want of a right names it (aErrPermission), in the shape the
// device itself gives its errors for that command, so the client's own
// matching takes it at once; the request never reaches the device.
void deny(aServer* server, const std::string& client, const aPacket& request) {
    server->denied++;
    if (request.dataSize < 2) return;
    const uint8_t* d = request.data;
    const uint8_t code = static_cast<uint8_t>(aErrPermission);
    std::vector<uint8_t> data;
    if (d[0] == cmdSLOT) {
        // Opening names the store and slot; the rest name a handle.
        data = {d[0], static_cast<uint8_t>(d[1] | 0x80)};
        size_t echoed = (d[1] & 0x7F) <= 4 ? 2 : 1;
        for (size_t i = 0; i < echoed; ++i)
            data.push_back(request.dataSize > 2 + i ? d[2 + i] : 0);
        data.push_back(code);
    } else if (d[0] == cmdFACTORY) {
        data = {d[0], static_cast<uint8_t>((d[1] & 0x0F) | 0x80), code}; // the record's index, without the flags
    } else if (aUEI_isNotUEIPayload(&request)) {
        data = {d[0], static_cast<uint8_t>(d[1] | 0x80), code}; // factory data, the upgrade protocol, and the rest
    } else {
        bool get = (d[1] & ueiOPTION_ACK) == ueiOPTION_GET;
        uint8_t index = request.dataSize > 2 ? (d[2] & ueiSPECIFIER_INDEX_MASK) : 0;
        data = {d[0], static_cast<uint8_t>(get ? (d[1] & ueiOPTION_MASK) : (d[1] | ueiOPTION_ACK)),
                static_cast<uint8_t>(index | ueiSPECIFIER_ERROR), code};
    }
    aPacket* packet = aPacket_CreateWithData(request.address, static_cast<uint8_t>(data.size()), data.data());
    if (packet) toClient(server, client, *packet);
    aPacket_Destroy(&packet);
}

// A client whose request is done takes its place at the end of the turn
// again, behind the clients that came meanwhile: one client's queue never
// delays another's request by more than the request with the device.
void requeue(aServer* server, const std::string& name) {
    auto it = server->clients.find(name);
    if (it != server->clients.end() && !it->second.queue.empty()) server->turn.push_back(name);
}

void finishOutstanding(aServer* server) {
    std::string name;
    name.swap(server->outstanding.client);
    server->outstanding.active = false;
    requeue(server, name);
}

// The next client in turn hands its oldest request to the device.
// singlesOnly: stop before a byte-array set (the device filter's call: a set
// is written by the broker actor). True when nothing is left to serve now.
bool serveNext(aServer* server, bool singlesOnly = false) {
    while (!server->outstanding.active && !server->turn.empty()) {
        std::string name = server->turn.front();
        auto it = server->clients.find(name);
        if (it == server->clients.end() || it->second.queue.empty()) {
            server->turn.pop_front();
            continue;
        }
        if (singlesOnly && it->second.queue.front().packets.size() > 1) return false;
        uint64_t now = aTime_GetMSTicks();
        if (!isLocal(name) && server->departedMs && now - server->departedMs < kDepartureMs &&
            now - server->probed[name] >= kProbeEveryMs) {
            // A connection closed lately, and ZeroMQ lets go of a closed one's name a
            // little later: a client that is gone now takes its queue along.
            server->probed[name] = now;
            if (!stillThere(server, name)) {
                forgetClient(server, name);
                continue;
            }
        }
        server->turn.pop_front();
        Request request = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        const aPacket& last = request.packets.back();
        if (last.dataSize > 0 && server->silent.test(last.address)) {
            // It waited while its address went silent: refused now, not another wait.
            refuse(server, name, last, aErrNotFound);
            requeue(server, name);
            continue;
        }
        bool put = aLinkInternal_PutOwn(server->linkId, request.packets.data(), request.packets.size()) == aErrNone;
        if (!put || !request.needsReply) {
            requeue(server, name);
            continue;
        }
        server->outstanding.active = true;
        server->outstanding.client = name;
        server->outstanding.request = request.packets.back();
        server->outstanding.deadlineMs = aTime_GetMSTicks() + (request.packets.size() > 1 ? kSetReplyMs : kReplyMs);
    }
    return true;
}

void enqueue(aServer* server, const std::string& name, Client& client, Request request) {
    if (client.queue.size() >= kClientQueue) {
        server->refused++;
        client.refused++;
        refuse(server, name, request.packets.back(), aErrBusy);
        return;
    }
    // A client whose request is with the device rejoins the turn when it is done.
    if (client.queue.empty() && server->outstanding.client != name) server->turn.push_back(name);
    client.queue.push_back(std::move(request));
}

// Byte-array sets of more than one packet reach the device in one piece, not
// interleaved with other clients' requests. True when the packet was taken.
bool gatherSet(aServer* server, const std::string& name, Client& client, const aPacket& packet) {
    if (!aUEI_isUEIPayload(&packet)) {
        client.set.clear(); // anything else from the client ends a set it abandoned
        return false;
    }
    uint8_t sequence = aUEI_getBytesSequence(&packet);
    bool piece = packet.dataSize == aPACKET_MAX_DATA || !client.set.empty();
    if (!client.set.empty()) {
        const aPacket& first = client.set.front();
        bool sameSet = packet.address == first.address && packet.data[0] == first.data[0] &&
                       packet.data[1] == first.data[1] && packet.data[2] == first.data[2] &&
                       sequence == static_cast<uint8_t>((client.setSequence + 1) & 0x7F);
        if (!sameSet) {
            // Not the next piece: the set was abandoned; this packet stands on its own.
            client.set.clear();
            piece = packet.dataSize == aPACKET_MAX_DATA;
        }
    }
    if (!piece) return false;
    bool continues = continuesBytes(&packet);
    if (client.set.empty()) {
        if (!continues) return false; // a set of one packet is an ordinary request
        if (sequence != 0) {
            // The middle of a set whose start the broker never had: it cannot reach the device whole.
            refuse(server, name, packet, aErrPacket);
            return true;
        }
    }
    client.set.push_back(packet);
    client.setSequence = sequence;
    client.setTouchedMs = aTime_GetMSTicks();
    if (continues) return true;
    Request request;
    request.packets.swap(client.set);
    enqueue(server, name, client, std::move(request));
    return true;
}

// One request from a client (under stateLock): streams are registered, the
// client's rights and the broker's budget decide, sets are gathered, the
// rest joins the client's queue.
void takeRequest(aServer* server, const std::string& name, Client& client, const aPacket& packet) {
    if (client.rights != Rights::Trusted && !readerMay(packet)) {
        deny(server, name, packet);
        return;
    }
    if (packet.dataSize == 7 && packet.data[0] == cmdSTREAM && packet.data[1] == 0x81) {
        bool known = false;
        for (const std::string& streaming : server->streaming)
            known = known || streaming == name;
        if (!known) server->streaming.push_back(name);
    }
    // Routing the device's traffic is the serving link's business, not a client's.
    if (packet.address == cmdFORCEROUTE && packet.dataSize == 1) return;
    // An address that never answered, and did not answer the last request for it, is no device's.
    if (packet.dataSize > 0 && server->silent.test(packet.address)) {
        refuse(server, name, packet, aErrNotFound);
        return;
    }
    if (!gatherSet(server, name, client, packet)) {
        Request request;
        request.packets.push_back(packet);
        request.needsReply = packet.address != cmdFORCEROUTE;
        enqueue(server, name, client, std::move(request));
    }
}

// What an admitted client may do: CURVE says who it is (its key, from the
// allow-list) and its certificate what it may; a frame from this process
// comes without a handshake (no peer address) and is the broker's own.
Rights rightsOf(const aServer* server, zframe_t* frame) {
    if (server->plain || !zframe_meta(frame, "Peer-Address")) return Rights::Trusted;
    if (!zframe_meta(frame, "User-Id")) return Rights::None; // not through the handler: never served
    const char* rights = zframe_meta(frame, "rights");
    return rights && strcmp(rights, "trusted") == 0 ? Rights::Trusted : Rights::Reader;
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
    std::string name = identityOf(identity);
    Client& client = server->clients[name];
    if (client.rights == Rights::Unknown) client.rights = rightsOf(server, frame);
    zmsg_destroy(&message);
    if (client.rights == Rights::None) {
        server->clients.erase(name);
        return;
    }
    takeRequest(server, name, client, packet);
    serveNext(server); // a client without anything waiting is let go by checkTimes
}

// A streamed packet goes to every client that enabled streams. True when
// the device link's own users enabled them (it stays in the link's queue).
bool forwardStream(aServer* server, const aPacket& packet) {
    bool leave = false;
    zframe_t* frame = nullptr;
    // A client that has gone leaves the list: it would cost every later packet a copy.
    for (auto it = server->streaming.begin(); it != server->streaming.end();) {
        if (isLocal(*it)) {
            leave = !toClient(server, *it, packet) || leave;
            ++it;
            continue;
        }
        if (!frame) frame = frameOf(packet);
        zframe_t* copy = frame ? zframe_dup(frame) : nullptr;
        if (!copy || sendToClient(server, *it, &copy))
            ++it;
        else
            it = server->streaming.erase(it);
    }
    zframe_destroy(&frame);
    return leave;
}

// One packet from the device (the device filter's, under stateLock). free:
// the device is free for the next request. True when the packet stays with
// the device link (a heartbeat, which the link answers, or the reply of one
// of its direct users).
bool handleDevice(aServer* server, const aPacket& packet, bool* free) {
    *free = false;
    server->heard.set(packet.address);
    server->silent.reset(packet.address);
    // The module expects its heartbeat answered: the link does that.
    if (packet.dataSize == 2 && packet.data[0] == cmdHB) return true;
    Outstanding& outstanding = server->outstanding;
    if (aUEI_isStreamPacket(&packet)) return forwardStream(server, packet);
    if (!outstanding.active || !answers(outstanding.request, packet)) {
        server->unmatched++; // late for a request given up on, or nobody's: never someone else's reply
        return false;
    }
    std::string client = outstanding.client;
    auto it = server->clients.find(client);
    if (it != server->clients.end()) it->second.unanswered = 0;
    if (continuesBytes(&packet)) {
        outstanding.deadlineMs = aTime_GetMSTicks() + kReplyMs; // more of the reply follows
    } else {
        finishOutstanding(server);
        *free = true;
    }
    return !toClient(server, client, packet);
}

// Gives up on a reply that did not come in time, and on sets that stopped coming.
void checkTimes(aServer* server) {
    uint64_t now = aTime_GetMSTicks();
    if (!server->probed.empty() && now - server->departedMs >= kDepartureMs) server->probed.clear();
    if (server->outstanding.active && now >= server->outstanding.deadlineMs) {
        server->unanswered++;
        // A system get goes unanswered only where no module is (any module
        // answers one, if only with an error); other commands may just be
        // ones a module ignores, which the client's budget bounds.
        const aPacket& request = server->outstanding.request;
        bool asksAnyModule =
            request.dataSize >= 3 && request.data[0] == cmdSYSTEM && (request.data[1] & ueiOPTION_ACK) == ueiOPTION_GET;
        if (asksAnyModule && !server->heard.test(request.address)) server->silent.set(request.address);
        auto it = server->clients.find(server->outstanding.client);
        if (it != server->clients.end() && ++it->second.unanswered >= kUnansweredBudget) {
            // Its budget is spent: what it still has waiting is refused, not served.
            Client& client = it->second;
            std::string name = it->first;
            client.unanswered = 0;
            std::deque<Request> waiting;
            waiting.swap(client.queue);
            for (const Request& r : waiting)
                refuse(server, name, r.packets.back(), aErrTimeout);
        }
        finishOutstanding(server);
    }
    // Refused after the walk: a refusal that finds its client gone forgets it,
    // which would end the walk's iterator.
    std::vector<std::pair<std::string, aPacket>> expired;
    for (auto it = server->clients.begin(); it != server->clients.end();) {
        Client& client = it->second;
        if (!client.set.empty() && now - client.setTouchedMs >= kPoolMs) {
            expired.emplace_back(it->first, client.set.back());
            client.set.clear();
        }
        if (client.queue.empty() && client.set.empty() && server->outstanding.client != it->first)
            it = server->clients.erase(it);
        else
            ++it;
    }
    for (const auto& set : expired)
        refuse(server, set.first, set.second, aErrTimeout);
    serveNext(server);
}

// How long the broker may sleep before something falls due.
int nextWaitMs(const aServer* server) {
    uint64_t now = aTime_GetMSTicks(), until = now + static_cast<uint64_t>(kPollMs);
    if (server->outstanding.active && server->outstanding.deadlineMs < until) until = server->outstanding.deadlineMs;
    for (const auto& entry : server->clients)
        if (!entry.second.set.empty() && entry.second.setTouchedMs + kPoolMs < until)
            until = entry.second.setTouchedMs + kPoolMs;
    return until > now ? static_cast<int>(until - now) : 0;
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

// A client connection closed: each client with requests waiting or with the
// device is asked whether it is still there (an empty frame, which clients
// ignore); those that are not are forgotten with their queues at once.
void noticeDepartures(aServer* server) {
    bool closed = false;
    while (zsock_events(server->monitor) & ZMQ_POLLIN) {
        zmsg_t* event = zmsg_recv(server->monitor);
        closed = closed || event;
        zmsg_destroy(&event);
    }
    if (!closed) return;
    server->departedMs = aTime_GetMSTicks();
    server->probed.clear(); // each is asked again
    std::vector<std::string> waiting;
    for (const auto& entry : server->clients)
        if (!isLocal(entry.first) && (!entry.second.queue.empty() || entry.first == server->outstanding.client))
            waiting.push_back(entry.first);
    for (const std::string& name : waiting)
        if (!stillThere(server, name)) forgetClient(server, name);
}

void brokerActor(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zmq_pollitem_t items[5];
    memset(items, 0, sizeof items);
    items[0].socket = zsock_resolve(pipe);
    items[1].fd = server->wake;
    items[2].fd = zsock_fd(server->frontend); // "look again", never the frames themselves
    items[3].fd = zsock_fd(server->monitor);
    items[4].socket = server->discoveryIsBeacon ? zsock_resolve(server->discovery) : nullptr;
    for (zmq_pollitem_t& item : items)
        item.events = ZMQ_POLLIN;
    int count = server->discoveryIsBeacon ? 5 : 4;
    // A ZeroMQ socket's descriptor signals only once the socket was asked for its
    // events and found none: asked here first, and by each drain after.
    zsock_events(server->monitor);
    zsock_signal(pipe, 0);
    while (!server->stopping) {
        int wait;
        {
            std::lock_guard<std::mutex> hold(server->stateLock);
            wait = nextWaitMs(server);
        }
        if (zmq_poll(items, count, wait) < 0 && errno != EINTR) break; // a signal does not end it
        if (items[1].revents & ZMQ_POLLIN) aWake_Clear(server->wake);
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* message = zmsg_recv(pipe);
            uint8_t status = 0;
            bool flush = message && isSignal(message, &status) && status == kSignalFlush;
            zmsg_destroy(&message);
            if (!flush) break;
            std::lock_guard<std::mutex> hold(server->stateLock);
            server->clients.clear();
            server->turn.clear();
            server->outstanding.active = false;
            server->outstanding.client.clear();
        }
        if (count == 5 && (items[4].revents & ZMQ_POLLIN)) handleBeacon(server);
        {
            std::lock_guard<std::mutex> hold(server->stateLock);
            // Drained whole each time it signals, so it signals again for the next event.
            if (items[3].revents & ZMQ_POLLIN) noticeDepartures(server);
            int taken = 0;
            while (taken < kFramesPerPass && (zsock_events(server->frontend) & ZMQ_POLLIN)) {
                handleFrontend(server);
                taken++;
            }
            checkTimes(server);
            // More frames than one pass takes: the next pass comes at once.
            if (taken == kFramesPerPass) aWake_Signal(server->wake);
        }
        if (server->publishing && aTime_GetMSTicks() - server->publishedMs > kPublishMs) {
            zstr_sendx(server->discovery, "SILENCE", NULL);
            server->publishing = false;
        }
    }
    server->brokerEnded.store(true, std::memory_order_release);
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
    while (!server->stopping) {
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

// The device filter: runs on the device link's input thread. Every packet
// the device sends is settled at once, each as a frame of its own (gathering
// them would hold a slow stream's values for seconds); the link's own queue
// keeps nothing a late reader could take for a reply. Once the device is
// free, the next request goes to it from here when it is one packet; a
// byte-array set goes from the broker actor (written from the input thread,
// it could wait on a device that waits for its own packets to be read).
uint8_t deviceFilter(const aPacket* packet, void* reference) {
    aServer* server = static_cast<aServer*>(reference);
    std::lock_guard<std::mutex> hold(server->stateLock);
    bool free = false;
    server->usedFrontend = false;
    bool leave = handleDevice(server, *packet, &free);
    bool leftForActor = free && !serveNext(server, true);
    // A send may have taken the signal of a client frame that came meanwhile
    // (a reply that went the short path used no socket).
    if (leftForActor || (server->usedFrontend && (zsock_events(server->frontend) & ZMQ_POLLIN)))
        aWake_Signal(server->wake);
    return leave ? 0 : 1;
}

bool startDiscovery(aServer* server) {
    uint32_t interfaces[50];
    size_t count = server->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, 50);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == aDISCOVERY_LOOPBACK)
            server->interfaceAddress = interfaces[0];
        char text[16];
        if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0) return false;
        // The beacon reads the process-wide interface when it is configured: the
        // lock is held until then, or a discovery on another interface could
        // change it in between (and this broker would announce that one).
        if (!zBeaconInterface_setAndLock(text)) return false;
        server->discovery = zactor_new(zbeacon, nullptr);
        char* host = nullptr;
        if (server->discovery) {
            zsock_send(server->discovery, "si", "CONFIGURE", aETHER_BEACON_PORT);
            host = zstr_recv(server->discovery);
        }
        zBeaconInterface_unlock();
        if (!server->discovery) return false;
        server->discoveryIsBeacon = true;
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

// The short path: a put of a link of this process joins the broker's queue.
aErr localPut(void* reference, const aPacket* packets, size_t count) {
    LocalPeer* peer = static_cast<std::shared_ptr<LocalPeer>*>(reference)->get();
    std::lock_guard<std::mutex> hold(peer->lock);
    aServer* server = peer->server;
    if (!server) return aErrConnection;
    std::lock_guard<std::mutex> state(server->stateLock);
    Client& client = server->clients[peer->name];
    client.rights = Rights::Trusted; // this process could open the device itself
    server->usedFrontend = false;
    for (size_t i = 0; i < count; ++i)
        takeRequest(server, peer->name, client, packets[i]);
    serveNext(server);
    // A refusal sent to a remote client may have taken the signal of a frame that came meanwhile.
    if (server->usedFrontend && (zsock_events(server->frontend) & ZMQ_POLLIN)) aWake_Signal(server->wake);
    return aErrNone;
}

// The link goes: nothing more is delivered to it.
void localRelease(void* reference) {
    auto* holder = static_cast<std::shared_ptr<LocalPeer>*>(reference);
    LocalPeer* peer = holder->get();
    {
        std::lock_guard<std::mutex> hold(peer->lock);
        if (aServer* server = peer->server) {
            std::lock_guard<std::mutex> state(server->stateLock);
            forgetClient(server, peer->name);
            server->locals.erase(peer->name);
            peer->server = nullptr;
        }
    }
    delete holder;
}

// The frontend's CURVE: the broker's certificate, the process's handler over
// the allow-list (the user's own client admitted as trusted). False with
// server->error set.
bool secureFrontend(aServer* server) {
    std::string home;
    if (!aNetworkKeys_Home(&home, &server->error)) return false;
    server->cert = aNetworkKeys_Certificate("broker", &server->error);
    zcert_t* own = server->cert ? aNetworkKeys_Certificate("client", &server->error) : nullptr;
    if (!own) return false;
    bool admitted = aNetworkKeys_AllowClient(zcert_public_txt(own), true, "own-client", &server->error);
    zcert_destroy(&own);
    if (!admitted || !aServerAuth_Acquire(aNetworkKeys_AllowList(home), &server->error)) return false;
    server->authHeld = true;
    zcert_apply(server->cert, server->frontend);
    zsock_set_curve_server(server->frontend, 1);
    zsock_set_zap_domain(server->frontend, "orvane2");
    return true;
}

// Disconnections of the frontend's clients reach the actor.
bool watchFrontend(aServer* server) {
    server->monitor = aZeroMQ_Watch(server->frontend, ZMQ_EVENT_DISCONNECTED);
    return server->monitor != nullptr;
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
    aNetwork_Enable();
    aZeroMQ_Prepare();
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
    {
        std::lock_guard<std::mutex> hold(server->stateLock);
        server->heard.set(module); // the module the link reaches is served, whatever it has said
    }
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!server) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_SetPort(aServer* server, uint16_t port) {
    if (!server || server->frontend) return aErrParam;
    server->wantedPort = port;
    return aErrNone;
}

aErr aServer_SetPlain(aServer* server, bool plain) {
    if (!server || server->frontend) return aErrParam;
    server->plain = plain;
    return aErrNone;
}

uint32_t aServer_GetDenied(aServer* server) {
    return server ? server->denied.load() : 0;
}

const char* aServer_GetError(aServer* server) {
    return server ? server->error.c_str() : "";
}

aErr aServer_GetPublicKey(aServer* server, uint8_t key[32]) {
    if (!server || !key) return aErrParam;
    if (!server->cert) return aErrMode;
    memcpy(key, zcert_public_key(server->cert), 32);
    return aErrNone;
}

aErr aServer_AttachLocal(aServer* server, aLinkId link) {
    if (!server || !link || !server->broker) return aErrParam;
    auto peer = std::make_shared<LocalPeer>();
    peer->server = server;
    peer->link = link;
    {
        std::lock_guard<std::mutex> hold(server->stateLock);
        static std::atomic<uint32_t> s_names{0};
        peer->name = std::string(1, '\0') + "local-" + std::to_string(++s_names);
        server->locals[peer->name] = peer;
    }
    aLinkRelay relay{localPut, localRelease, new std::shared_ptr<LocalPeer>(peer)};
    if (aLinkInternal_SetRelay(link, &relay, nullptr)) return aErrNone;
    localRelease(relay.reference);
    return aErrParam;
}

aErr aServer_GetCounts(aServer* server, uint32_t* refused, uint32_t* unmatched, uint32_t* unanswered) {
    if (!server) return aErrParam;
    if (refused) *refused = server->refused;
    if (unmatched) *unmatched = server->unmatched;
    if (unanswered) *unanswered = server->unanswered;
    return aErrNone;
}

aErr aServer_Start(aServer* server) {
    if (!server) return aErrParam;
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return aErrResource;
    if (!server->plain && !secureFrontend(server)) return aErrResource;
    if (!watchFrontend(server) || !startDiscovery(server)) return aErrResource;
    zsock_set_router_mandatory(server->frontend, 1); // a send to a client that has gone fails: it is forgotten
    // A peer that sends a bigger message is disconnected. The bound is a little
    // above the largest packet frame: the connection's handshake counts too.
    zsock_set_maxmsgsize(server->frontend, aSERVER_MAX_MESSAGE);
    char face[16], port[8] = "*";
    if (server->wantedPort) snprintf(port, sizeof port, "%u", server->wantedPort);
    if (server->localOnly)
        server->frontendPort = zsock_bind(server->frontend, "tcp://127.0.0.1:%s", port);
    else if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, face, sizeof face) != 0)
        server->frontendPort = zsock_bind(server->frontend, "tcp://%s:%s", face, port);
    else
        server->frontendPort = -1;
    if (server->frontendPort <= 0) return aErrResource;
    if (zsock_bind(server->frontend, "inproc://orvane2-broker-%d", server->frontendPort) != 0) return aErrResource;
    {
        std::lock_guard<std::mutex> hold(s_localLock);
        s_local.insert({server->interfaceAddress, static_cast<uint16_t>(server->frontendPort)});
    }
    server->wake = aWake_Create();
    if (server->wake < 0) return aErrResource;
    server->broker = zactor_new(brokerActor, server);
    if (!server->broker) return aErrResource;
    if (aLink_InstallUserPacketFilter(server->linkId, deviceFilter, server) != aErrNone) return aErrResource;
    server->filterInstalled = true;
    // The device link's own users (of this process) are served in turn with the clients.
    if (aServer_AttachLocal(server, server->linkId) != aErrNone) return aErrResource;
    // What the device sent before the broker took over is nobody's reply.
    aLink_DrainPackets(
        server->linkId, [](const aPacket*, void*) { return true; }, nullptr);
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
    // The device link's own users write to it directly again; the short
    // path's other users are told the broker is gone (their puts fail).
    aLinkRelay none{nullptr, nullptr, nullptr};
    std::vector<std::shared_ptr<LocalPeer>> peers;
    {
        std::lock_guard<std::mutex> hold(server->stateLock);
        for (auto& entry : server->locals)
            peers.push_back(entry.second);
    }
    for (auto& peer : peers) {
        aLinkRelay previous{nullptr, nullptr, nullptr};
        if (peer->link == server->linkId && aLinkInternal_SetRelay(server->linkId, &none, &previous) &&
            previous.release)
            previous.release(previous.reference); // the link stays, and no longer calls it
        std::lock_guard<std::mutex> hold(peer->lock);
        peer->server = nullptr;
    }
    if (server->filterInstalled) aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    aZeroMQ_StopActor(&server->broker, server->stopping, server->brokerEnded);
    if (server->discoveryIsBeacon)
        zactor_destroy(&server->discovery);
    else
        aZeroMQ_StopActor(&server->discovery, server->stopping, server->multicastEnded);
    server->brokerEnded.load(std::memory_order_acquire);
    server->multicastEnded.load(std::memory_order_acquire);
    aMulticast_Destroy(&server->multicastReceiver);
    aMulticast_Destroy(&server->multicastSender);
    aZeroMQ_StopWatching(server->frontend, &server->monitor);
    zsock_destroy(&server->frontend);
    zcert_destroy(&server->cert);
    if (server->authHeld) aServerAuth_Release();
    aWake_Destroy(&server->wake);
    delete server;
    return aErrNone;
}
