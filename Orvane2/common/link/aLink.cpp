/*
 * aLink: the link table, the input and output threads, synchronisation,
 * heartbeats, and the packet service.
 */
#include "aLink.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <new>
#include <mutex>
#include <shared_mutex>

#include "aLinkManagerInternal.h"
#include "aLinkNetwork.h"
#include "aUEI.h"
#include "aTime.h"
#include "aTransport.h"

namespace {

// The table: newest entry first.
aMutex* s_tableLock = nullptr;
aLinkEntry* s_entries = nullptr;
aLinkId s_nextId = 1;
std::once_flag s_tableOnce;
// The network layer, when the program links it: brokers and their teardown.
std::atomic<const aLinkNetworkOps*> s_network{nullptr};

const uint32_t kMagicPackets = 6;
const uint64_t kIdleSyncIntervalMs = 250; // an unanswered link re-sends its magic packets this often
const uint64_t kOutputWaitMs = 100;       // the output thread looks at running this often

void tableLock() {
    std::call_once(s_tableOnce, [] { s_tableLock = aMutex_Create("aLink_Managed"); });
    aMutex_Lock(s_tableLock);
}

void tableUnlock() {
    aMutex_Unlock(s_tableLock);
}

// Both run with the table lock held.
aLinkEntry* findEntry(aLinkId id) {
    for (aLinkEntry* entry = s_entries; entry; entry = entry->next)
        if (entry->id == id) return entry;
    return nullptr;
}

// The link to share for these identifiers. USB devices with the same serial
// number at two known places are two devices (two loaders showing DEADDEAD).
aLinkEntry* findEntry(linkType type, const aTransportIdents& idents) {
    for (aLinkEntry* entry = s_entries; entry; entry = entry->next) {
        if (entry->type != type || entry->idents.ident0 != idents.ident0) continue;
        if (type == USB && !idents.portName.empty() && !entry->idents.portName.empty() &&
            idents.portName != entry->idents.portName)
            continue;
        return entry;
    }
    return nullptr;
}

aLinkRecord* findRecord(aLinkId id) {
    tableLock();
    aLinkEntry* entry = findEntry(id);
    aLinkRecord* record = entry ? entry->link : nullptr;
    tableUnlock();
    return (record && record->check == aLINK_CHECK) ? record : nullptr;
}

void logPacket(aLinkRecord* link, uint8_t direction, const aPacket* packet) {
    if (link->packetLog.load() == nullptr) return;
    uint8_t bytes[aPACKET_MAX_BYTES];
    size_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
    aMutex_Lock(link->packetLogLock);
    if (aPacketLog* log = link->packetLog.load()) aPacketLog_Write(log, direction, bytes, length);
    aMutex_Unlock(link->packetLogLock);
}

// Every packet for the output thread goes through here, so the counts stay true.
aErr enqueue(aLinkRecord* link, const aPacket* packet) {
    std::lock_guard<std::mutex> hold(link->writeLock);
    aErr err = aPacketFifo_Put(link->outbound, packet);
    if (err == aErrNone) link->queued++;
    return err;
}

aErr queuePacket(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t kNone = 0;
    aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &kNone);
    if (!packet) return aErrMemory;
    aErr err = enqueue(link, packet);
    aPacket_Destroy(&packet);
    return err;
}

void startSync(aLinkRecord* link) {
    link->status = kLinkStatusSyncing;
    link->syncState = kSyncStateStart;
    link->syncStartedMs = aTime_GetMSTicks();
    aPacket_Reset(link->inPacket);
    aErr err = aErrNone;
    for (uint32_t i = 0; i < kMagicPackets; ++i)
        err = queuePacket(link, aPACKET_MAGIC, 0, nullptr);
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

void syncByte(aLinkRecord* link, uint8_t byte) {
    switch (link->syncState.load()) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            startSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateIdle;
            link->status = kLinkStatusRunning;
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default: // idle or (re)start
        startSync(link);
        break;
    }
}

// A heartbeat from the module is answered here and never queued.
bool answerHeartbeat(aLinkRecord* link, const aPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != 0 || link->heartbeatState >= 2) return false;
    uint8_t value = packet->data[1];
    link->heartbeatState = value == 0 ? 2 : 3;
    const uint8_t reply[2] = {0, static_cast<uint8_t>(value + 2)};
    queuePacket(link, packet->address, 2, reply);
    link->heartbeatState = 0;
    return true;
}

// A packet from the module (or, for a relayed link, from its broker): the
// user filter first, then the heartbeat, then the inbound queue.
aErr offerPacket(aLinkRecord* link, const aPacket* packet) {
    logPacket(link, aPACKETLOG_RECEIVED, packet);
    aMutex_Lock(link->userFilterLock);
    bool consumed = link->userFilter && link->userFilter(packet, link->userFilterRef) == 1;
    aMutex_Unlock(link->userFilterLock);
    if (consumed || answerHeartbeat(link, packet)) return aErrNone;
    return aPacketFifo_Put(link->inbound, packet);
}

aErr handlePacket(aLinkRecord* link) {
    aErr result = offerPacket(link, link->inPacket);
    aPacket_Reset(link->inPacket);
    return result;
}

void* sInPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->heartbeatState = 0;
    link->inStarted = true;
    link->status = kLinkStatusRunning;
    link->syncState = kSyncStateIdle;
    while (link->running) {
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        uint32_t status = link->status;
        if (err == aErrNotReady) {
            // Nothing came: a link that is out of step (or broken) asks again, but
            // no more often than kIdleSyncIntervalMs, so an unanswered link does
            // not flood its outbound queue.
            bool wantsSync = status == kLinkStatusSyncing || status == kLinkStatusIOError || status == kLinkStatusError;
            bool due =
                link->syncState == kSyncStateIdle || aTime_GetMSTicks() - link->syncStartedMs >= kIdleSyncIntervalMs;
            if (wantsSync && due) startSync(link);
            continue;
        }
        if (err == aErrPacket) {
            // A framed transport dropped a damaged frame. Frames keep the line
            // in step, so the next packet is good: no resynchronisation, which
            // would swallow it.
            continue;
        }
        if (err != aErrNone) {
            if (status == kLinkStatusRunning) link->drops++;
            link->status = kLinkStatusIOError;
            aTime_MSSleep(100);
            continue;
        }
        if (status == kLinkStatusSyncing) {
            syncByte(link, byte);
            continue;
        }
        if (aPacket_AddByte(link->inPacket, byte) != aErrNone || (link->inPacket->address & 1)) {
            startSync(link); // out of step
            continue;
        }
        if (aPacket_IsComplete(link->inPacket) && handlePacket(link) != aErrNone) link->status = kLinkStatusError;
    }
    return nullptr;
}

aErr writePacket(aLinkRecord* link, const aPacket* packet) {
    uint8_t bytes[aPACKET_MAX_BYTES];
    size_t length = 0;
    aErr err = aPacket_GetBytes(packet, bytes, sizeof bytes, &length);
    return err == aErrNone ? aStream_Write(link->stream, bytes, length) : err;
}

// Packets joined into one write: a packet never starts with less room than
// the largest one needs, and what is gathered is written once it is that
// full (a failed write loses its packets). Called with writeLock held.
struct Gathered {
    uint8_t buffer[4096];
    size_t used = 0;

    void add(aLinkRecord* link, const aPacket* packet) {
        size_t length = 0;
        if (aPacket_GetBytes(packet, buffer + used, sizeof buffer - used, &length) != aErrNone) return;
        logPacket(link, aPACKETLOG_SENT, packet);
        used += length;
        if (sizeof buffer - used < aPACKET_MAX_BYTES) write(link);
    }
    void write(aLinkRecord* link) {
        if (used) aStream_Write(link->stream, buffer, used);
        used = 0;
    }
};

void* sOutPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->outStarted = true;
    while (link->running) {
        aPacket* packet = aPacketFifo_Await(link->outbound, kOutputWaitMs);
        if (!packet) continue;
        std::lock_guard<std::mutex> hold(link->writeLock);
        if (!link->pooled) {
            logPacket(link, aPACKETLOG_SENT, packet);
            writePacket(link, packet); // a failed write loses the packet
            aPacket_Destroy(&packet);
            link->written++;
            continue;
        }
        // Gather what is queued into writes as full as they can be.
        Gathered gathered;
        for (; packet; packet = aPacketFifo_Get(link->outbound)) {
            gathered.add(link, packet);
            aPacket_Destroy(&packet);
            link->written++;
        }
        gathered.write(link);
    }
    // Write what is still queued (the route release among it) before ending.
    std::lock_guard<std::mutex> hold(link->writeLock);
    while (aPacket* packet = aPacketFifo_Get(link->outbound)) {
        logPacket(link, aPACKETLOG_SENT, packet);
        writePacket(link, packet);
        aPacket_Destroy(&packet);
        link->written++;
    }
    return nullptr;
}

aErr stopRecord(aLinkRecord* link) {
    if (link == nullptr) return aErrParam;
    uint32_t status = link->status;
    if (status == kLinkStatusStopping || status == kLinkStatusStopped) return aErrNone;
    link->status = kLinkStatusStopping;
    aErr result = aErrNone;
    if (link->inThread && link->outThread) {
        // running goes first, so the output thread leaves as soon as the
        // release wakes it; what it did not write is written here once both
        // threads have ended, the release among it.
        link->running = false;
        const uint8_t release = 0;
        result = queuePacket(link, cmdFORCEROUTE, 1, &release);
        aStream_Interrupt(link->stream); // the input thread need not finish its wait
        if (aThread_Destroy(&link->inThread) != 0) result = aErrUnknown;
        if (aThread_Destroy(&link->outThread) != 0) result = aErrUnknown;
        std::lock_guard<std::mutex> hold(link->writeLock);
        while (aPacket* packet = aPacketFifo_Get(link->outbound)) {
            logPacket(link, aPACKETLOG_SENT, packet);
            writePacket(link, packet);
            aPacket_Destroy(&packet);
            link->written++;
        }
    }
    link->running = false;
    link->inThread = link->outThread = nullptr;
    link->inStarted = link->outStarted = false;
    aPacket_Reset(link->inPacket);
    link->status = kLinkStatusStopped;
    link->heartbeatState = 0;
    return result;
}

// Releases what init made: FIFOs, the packet being assembled, the log, the locks.
void releaseRecordParts(aLinkRecord* link) {
    aPacketFifo_Destroy(&link->inbound);
    aPacketFifo_Destroy(&link->outbound);
    aPacket_Destroy(&link->inPacket);
    aPacketLog* log = link->packetLog.exchange(nullptr);
    aPacketLog_Destroy(&log);
    aMutex_Destroy(&link->packetLogLock);
    aMutex_Destroy(&link->userFilterLock);
}

// What a record starts every run with: its stream, fresh FIFOs, no threads.
void freshRun(aLinkRecord* link, aStream* stream) {
    link->queued = link->written = 0;
    link->running = false;
    link->stream = stream;
    link->status = stream ? kLinkStatusStopped : kLinkStatusInvalid;
    link->inThread = link->outThread = nullptr;
    link->inbound = aPacketFifo_Create();
    link->outbound = aPacketFifo_Create();
    link->inStarted = link->outStarted = false;
    link->heartbeatState = 0;
    link->syncState = kSyncStateIdle;
    link->pooled = false;
}

void initRecord(aLinkRecord* link, aLinkId id, aStream* stream) {
    char name[64];
    link->check = aLINK_CHECK;
    link->id = id;
    freshRun(link, stream);
    link->packetLog = nullptr;
    link->packetLogSize = 0;
    snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
    link->packetLogLock = aMutex_Create(name);
    link->inPacket = aPacket_Create();
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterLock = aMutex_Create(name);
}

// A reset's fresh start on a new stream. The packet log and its lock stay: a
// log writer may be reading it right now, and what it records must go on
// across the reset.
void reinitRecord(aLinkRecord* link, aStream* stream) {
    freshRun(link, stream);
    aPacket_Reset(link->inPacket);
    aMutex_Lock(link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    aMutex_Unlock(link->userFilterLock);
}

} // namespace

aLinkId aLink_Init(aLinkId id, aStream* stream) {
    tableLock();
    aLinkEntry* entry = findEntry(id);
    aLinkRecord* link = entry ? entry->link : nullptr;
    tableUnlock();
    if (!link) return 0;
    initRecord(link, id, stream);
    return id;
}

aErr aLink_Start(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    if (link->running) return aErrNone;
    if (!link->stream) return aErrIndexRange; // it could never reach running
    link->running = true;
    link->status = kLinkStatusStarting;
    link->heartbeatState = 0;
    link->inStarted = link->outStarted = false;
    link->inThread = aThread_Create(sInPipeProcess, link);
    link->outThread = link->inThread ? aThread_Create(sOutPipeProcess, link) : nullptr;
    if (!link->inThread || !link->outThread) {
        link->running = false;
        aThread_Destroy(&link->inThread);
        return aErrResource;
    }
    // Up to 2 s, looked at every millisecond: threads start within one or two.
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
        up = link->inStarted && link->outStarted && link->status == kLinkStatusRunning;
        if (!up) aTime_MSSleep(1);
    }
    if (!up) return aErrIndexRange;
    return aLink_ForceRoute(id, 1);
}

aErr aLink_StopById(aLinkId id) {
    return stopRecord(findRecord(id));
}

aErr aLink_Sync(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    link->syncState = kSyncStateIdle;
    link->status = kLinkStatusSyncing;
    // The reader starts the synchronisation on its next idle read: end a read
    // that is waiting for the device (a USB read waits up to a second).
    aStream_Interrupt(link->stream);
    aErr result = aErrNotReady;
    for (int i = 0; i < 200; ++i) {
        if (link->status == kLinkStatusRunning) {
            result = aErrNone;
            break;
        }
        aTime_MSSleep(10);
    }
    auto all = [](const aPacket*, void*) { return true; };
    {
        std::lock_guard<std::mutex> hold(link->writeLock);
        link->written += aPacketFifo_DrainPackets(link->outbound, all, nullptr);
    }
    aTime_MSSleep(100);
    aPacketFifo_DrainPackets(link->inbound, all, nullptr);
    return result;
}

aLinkId aLinkInternal_Create(linkType type, const aTransportIdents& idents, aErr identified,
                             const aLinkStreamFactory& factory, bool synchronise, bool shareServed) {
    tableLock();
    if (aLinkEntry* existing = findEntry(type, idents)) {
        aLinkId id = 0;
        // A device served to the network must be reached as a client of its broker.
        if (!existing->server || shareServed) {
            existing->useCount++;
            id = existing->id;
        }
        tableUnlock();
        return id;
    }
    if (identified != aErrNone) {
        // Nothing to share and nothing to make (a baud rate not in the table, say).
        tableUnlock();
        return 0;
    }
    aLinkEntry* entry = new (std::nothrow) aLinkEntry();
    aLinkRecord* record = entry ? new (std::nothrow) aLinkRecord() : nullptr;
    if (!record) {
        delete entry;
        tableUnlock();
        return 0;
    }
    entry->id = s_nextId++;
    entry->idents = idents;
    entry->type = type;
    entry->link = record;
    entry->next = s_entries;
    s_entries = entry;
    aLinkId id = entry->id;
    tableUnlock();

    aStream* stream = nullptr;
    aErr err = factory(&stream);
    if (aLink_Init(id, stream) != id && err == aErrNone) err = aErrConnection;
    if (err == aErrNone && stream) {
        tableLock();
        entry->useCount++;
        tableUnlock();
        err = aLink_Start(id);
        if (err == aErrNone && synchronise) err = aLink_Sync(id);
    } else if (err == aErrNone) {
        err = aErrConnection;
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

namespace {

// Every link of a transport is made here: shared when its entry exists, else
// made through the transport table.
aLinkId createThroughTable(const aTransportOps* ops, const aTransportIdents& idents, aErr identified) {
    if (!ops) return 0;
    return aLinkInternal_Create(
        ops->type, idents, identified, [&](aStream** stream) { return ops->makeStream(&idents, stream); },
        ops->synchronise, ops->shareServed);
}

aLinkId createFromSpec(const linkSpec& spec) {
    const aTransportOps* ops = aTransport_Find(static_cast<linkType>(spec.type));
    if (!ops) return 0;
    aTransportIdents idents;
    aErr identified = ops->identify(&spec, &idents);
    return createThroughTable(ops, idents, identified);
}

} // namespace

aLinkId aLink_CreateFromSpec(const linkSpec* spec) {
    return spec ? createFromSpec(*spec) : 0;
}

bool aLink_HasTransport(linkType type) {
    return aTransport_Find(type) != nullptr;
}

aLinkId aLink_CreateUSB(uint32_t serialNumber) {
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = serialNumber;
    return createFromSpec(spec);
}

aLinkId aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serialNumber;
    spec.t.ip.ipAddress = address;
    spec.t.ip.ipPort = port;
    return createFromSpec(spec);
}

aLinkId aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    if (portName == nullptr) return 0;
    // The port path may be longer than a specifier holds: it is named directly.
    aTransportIdents idents;
    aErr identified = aTransport_IdentifySerial(serialNumber, portName, baudRate, &idents);
    return createThroughTable(aTransport_Find(SERIAL), idents, identified);
}

aLinkId aLink_Create(aStream* stream) {
    if (stream == nullptr) return 0;
    // Each such link is new: it is found by nothing but its id.
    static std::atomic<uint32_t> s_anonymous{0};
    aTransportIdents idents;
    idents.ident0 = 0x80000000u | s_anonymous++;
    return aLinkInternal_Create(
        INVALID, idents, aErrNone,
        [stream](aStream** out) {
            *out = stream;
            return aErrNone;
        },
        false, false);
}

aErr aLink_Destroy(aLinkId* id) {
    if (id == nullptr) return aErrParam;
    tableLock();
    aLinkEntry* entry = findEntry(*id);
    *id = 0;
    if (!entry) {
        tableUnlock();
        return aErrParam;
    }
    if (--entry->useCount > 0) {
        tableUnlock();
        return aErrNone;
    }
    for (aLinkEntry** at = &s_entries; *at; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            break;
        }
    }
    tableUnlock();

    aErr result = aErrUnknown;
    if (aLinkRecord* link = entry->link) {
        aLinkRelay relay{nullptr, nullptr, nullptr};
        {
            // Once no put runs through the relay, its owner lets go of the link.
            std::unique_lock<std::shared_mutex> hold(link->relayLock);
            std::swap(relay, link->relay);
        }
        if (relay.release) relay.release(relay.reference);
        aMutex_Lock(link->userFilterLock);
        link->userFilter = nullptr;
        aMutex_Unlock(link->userFilterLock);
        stopRecord(link);
        if (entry->serverOf) aLinkInternal_LeaveServer(entry->serverOf);
        if (entry->server) {
            // Only a registered network layer attaches brokers.
            const aLinkNetworkOps* network = s_network.load();
            if (network) network->destroyServer(&entry->server);
            entry->server = nullptr;
        }
        if (entry->linkedId) aLink_Destroy(&entry->linkedId);
        result = aErrNone;
        {
            std::lock_guard<std::mutex> hold(link->writeLock);
            releaseRecordParts(link);
            aStream_Destroy(&link->stream);
            link->check = 0;
        }
        delete link;
    }
    delete entry;
    return result;
}

aErr aLink_Reset(aLinkId id) {
    tableLock();
    aLinkEntry* entry = findEntry(id);
    aLinkRecord* link = entry ? entry->link : nullptr;
    const aTransportOps* ops = entry ? aTransport_Find(entry->type) : nullptr;
    aTransportIdents idents = entry ? entry->idents : aTransportIdents();
    tableUnlock();
    if (!link || link->check != aLINK_CHECK) return aErrParam;
    // A link that no transport can make again is left as it is.
    if (!ops) return aErrParam;

    stopRecord(link);
    {
        // A caller writing through holds the lock: the stream goes only after it.
        std::lock_guard<std::mutex> hold(link->writeLock);
        aPacketFifo_Destroy(&link->inbound);
        aPacketFifo_Destroy(&link->outbound);
        link->drops += aStream_Drops(link->stream) + 1; // a reset is a drop too
        aStream_Destroy(&link->stream);
    }
    aStream* stream = nullptr;
    for (int attempt = 0; attempt < 20 && !stream; ++attempt)
        if (ops->makeStream(&idents, &stream) != aErrNone) aTime_MSSleep(100);
    if (!stream) {
        link->status = kLinkStatusInvalid;
        return aErrIndexRange; // what the start would answer: it cannot reach running without a stream
    }
    reinitRecord(link, stream);
    return aLink_Start(id);
}

namespace {
aErr putOwn(aLinkRecord* link, const aPacket* packets, size_t count);
} // namespace

aErr aLink_PutPacket(aLinkId id, const aPacket* packet) {
    if (!packet) return aErrParam;
    return aLink_PutPackets(id, packet, 1);
}

aErr aLink_PutPackets(aLinkId id, const aPacket* packets, size_t count) {
    aLinkRecord* link = findRecord(id);
    if (!link || (!packets && count)) return aErrParam;
    {
        std::shared_lock<std::shared_mutex> relayed(link->relayLock);
        if (link->relay.put) return link->relay.put(link->relay.reference, packets, count);
    }
    return putOwn(link, packets, count);
}

aErr aLinkInternal_PutOwn(aLinkId id, const aPacket* packets, size_t count) {
    aLinkRecord* link = findRecord(id);
    if (!link || (!packets && count)) return aErrParam;
    return putOwn(link, packets, count);
}

bool aLinkInternal_SetRelay(aLinkId id, const aLinkRelay* relay, aLinkRelay* previous) {
    aLinkRecord* link = findRecord(id);
    if (!link) return false;
    std::unique_lock<std::shared_mutex> hold(link->relayLock);
    if (previous) *previous = link->relay;
    link->relay = relay && relay->put ? *relay : aLinkRelay{nullptr, nullptr, nullptr};
    return true;
}

aErr aLinkInternal_Deliver(aLinkId id, const aPacket* packet) {
    aLinkRecord* link = findRecord(id);
    if (!link || !packet) return aErrParam;
    return offerPacket(link, packet);
}

namespace {

aErr putOwn(aLinkRecord* link, const aPacket* packets, size_t count) {
    std::lock_guard<std::mutex> hold(link->writeLock);
    // Nothing waits before them: they go out now, on the caller's thread, as
    // the output thread would write them. A pooled link's single packets go
    // through the output thread, which gathers those that come meanwhile.
    bool now = link->running && link->outStarted && link->stream && link->queued == link->written &&
               (!link->pooled || count > 1);
    if (now && (link->pooled || aStream_IsByteStream(link->stream))) {
        // Joined into few writes: on a byte stream the device sees the same
        // bytes; a pooled device takes several packets a write.
        Gathered gathered;
        for (size_t i = 0; i < count; ++i)
            gathered.add(link, &packets[i]);
        gathered.write(link);
        return aErrNone;
    }
    for (size_t i = 0; i < count; ++i) {
        if (now) {
            logPacket(link, aPACKETLOG_SENT, &packets[i]);
            writePacket(link, &packets[i]); // a failed write loses the packet
            continue;
        }
        aErr err = aPacketFifo_Put(link->outbound, &packets[i]);
        if (err != aErrNone) return err;
        link->queued++;
    }
    return aErrNone;
}

} // namespace

aPacket* aLink_GetPacket(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    return link ? aPacketFifo_Get(link->inbound) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkId id, uint64_t timeoutMs) {
    aLinkRecord* link = findRecord(id);
    return link ? aPacketFifo_Await(link->inbound, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkId id, aPacketFifoFilter filter, void* reference) {
    aLinkRecord* link = findRecord(id);
    return link ? aPacketFifo_GetFirst(link->inbound, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkId id, aPacketFifoFilter filter, void* reference, uint64_t timeoutMs) {
    aLinkRecord* link = findRecord(id);
    if (!link) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    aPacket* found = nullptr;
    // Waits in slices, so a link that stops running ends the wait early.
    do {
        if (!link->running || link->status != kLinkStatusRunning) return nullptr;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        uint64_t slice = left.count() <= 0 ? 0 : static_cast<uint64_t>(left.count());
        found = aPacketFifo_AwaitFirst(link->inbound, filter, reference, slice < 100 ? slice : 100);
    } while (!found && std::chrono::steady_clock::now() < deadline);
    return found;
}

size_t aLink_DrainPackets(aLinkId id, aPacketFifoFilter filter, void* reference) {
    aLinkRecord* link = findRecord(id);
    return link ? aPacketFifo_DrainPackets(link->inbound, filter, reference) : 0;
}

uint32_t aLink_GetDrops(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    if (!link) return 0;
    // The stream is replaced only under the write lock.
    std::lock_guard<std::mutex> hold(link->writeLock);
    return link->drops + aStream_Drops(link->stream);
}

aLinkStatus aLink_GetStatus(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    return link ? static_cast<aLinkStatus>(link->status.load()) : kLinkStatusInvalid;
}

aErr aLink_InstallUserPacketFilter(aLinkId id, aLinkUserFilter filter, void* reference) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterRef = filter ? reference : nullptr;
    aMutex_Unlock(link->userFilterLock);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkId id, bool pooled) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    link->pooled = pooled;
    return aErrNone;
}

aErr aLink_ForceRoute(aLinkId id, uint8_t value) {
    tableLock();
    aLinkEntry* entry = findEntry(id);
    aLinkRecord* link = entry ? entry->link : nullptr;
    tableUnlock();
    if (!entry) return aErrNotFound;
    if (!link) return aErrParam;
    return queuePacket(link, cmdFORCEROUTE, 1, &value);
}

aErr aLink_PacketDebug_SetLogSize(aLinkId id, int64_t size) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    if (size > aPACKETLOG_MAX_SIZE) return aErrParam;
    if (link->packetLog.load()) return aErrBusy;
    link->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    if (link->packetLog.load()) return aErrNone;
    aPacketLog* log = aPacketLog_Create(link->packetLogSize ? link->packetLogSize : aPACKETLOG_DEFAULT_SIZE);
    if (!log || !link->packetLogLock) {
        aPacketLog_Destroy(&log);
        return aErrResource;
    }
    link->packetLog = log;
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkId id) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    // The log and its records stay, and it goes on recording for as long as it
    // exists: a reader may still want what it holds. Only a missing log is news.
    return link->packetLog.load() ? aErrNone : aErrNotReady;
}

aErr aLink_PacketDebug_Read(aLinkId id, uint8_t* direction, size_t* length, uint8_t* buffer) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->packetLogLock);
    aPacketLog* log = link->packetLog.load();
    aErr err = log ? aPacketLog_Read(log, direction, length, buffer) : aErrNotReady;
    aMutex_Unlock(link->packetLogLock);
    return err;
}

aErr aLink_PacketDebug_Write(aLinkId id, uint8_t direction, size_t length, const uint8_t* bytes) {
    aLinkRecord* link = findRecord(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->packetLogLock);
    aPacketLog* log = link->packetLog.load();
    aErr err = log ? aPacketLog_Write(log, direction, bytes, length) : aErrNotReady;
    aMutex_Unlock(link->packetLogLock);
    return err;
}

bool aLinkInternal_Describe(aLinkId id, linkType* type, uint32_t* serialNumber) {
    tableLock();
    aLinkEntry* entry = findEntry(id);
    if (entry) {
        if (type) *type = entry->type;
        if (serialNumber) *serialNumber = entry->idents.ident0;
    }
    tableUnlock();
    return entry != nullptr;
}

aLinkId aLink_CreateClient(uint32_t address, uint32_t port, aLinkId reference) {
    if (reference) {
        tableLock();
        aLinkEntry* entry = findEntry(reference);
        if (entry) entry->useCount++;
        tableUnlock();
        return entry ? reference : 0;
    }
    return aLink_CreateClientFor(address, port, 0);
}

aLinkId aLink_CreateClientFor(uint32_t address, uint32_t port, uint32_t serialNumber) {
    linkSpec spec{};
    spec.type = AETHER;
    spec.serialNumber = serialNumber;
    spec.t.ip.ipAddress = address;
    spec.t.ip.ipPort = port;
    return createFromSpec(spec);
}

aLinkId aLink_CreateServer(aLinkId deviceLink, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    const aLinkNetworkOps* network = s_network.load();
    if (!network || !port || !interfaceAddress || !deviceLink) return 0;
    return network->createServer(deviceLink, port, interfaceAddress, localOnly);
}

void aLink_RegisterNetwork(const aLinkNetworkOps* ops) {
    s_network.store(ops);
}

bool aLink_HasNetwork(void) {
    return s_network.load() != nullptr;
}

aErr aLink_ConfigureNetwork(const char* keyHome, bool plain) {
    const aLinkNetworkOps* network = s_network.load();
    return network ? network->configure(keyHome, plain) : aErrMode;
}

bool aLinkInternal_AttachServer(aLinkId deviceLink, void* server) {
    bool attached = false;
    tableLock();
    if (aLinkEntry* device = findEntry(deviceLink)) {
        attached = !device->server;
        if (attached) {
            device->server = server;
            device->serverUsers = 1; // its maker
        }
    }
    tableUnlock();
    return attached;
}

void aLinkInternal_DetachServer(aLinkId deviceLink) {
    tableLock();
    if (aLinkEntry* entry = findEntry(deviceLink)) {
        entry->server = nullptr;
        entry->serverUsers = 0;
    }
    tableUnlock();
}

void aLinkInternal_ServerUser(aLinkId client, aLinkId deviceLink) {
    tableLock();
    if (aLinkEntry* entry = findEntry(client)) entry->serverOf = deviceLink;
    tableUnlock();
}

void aLinkInternal_LeaveServer(aLinkId deviceLink) {
    void* server = nullptr;
    tableLock();
    aLinkEntry* device = findEntry(deviceLink);
    if (device && device->server && --device->serverUsers <= 0) {
        server = device->server;
        device->server = nullptr;
        device->serverUsers = 0;
    }
    tableUnlock();
    // Destroyed outside the table's lock: the broker's shut-down uses the engine.
    const aLinkNetworkOps* network = s_network.load();
    if (server && network) network->destroyServer(&server);
}

void aLinkInternal_DestroyWith(aLinkId link, aLinkId linked) {
    tableLock();
    if (aLinkEntry* entry = findEntry(link)) entry->linkedId = linked;
    tableUnlock();
}
