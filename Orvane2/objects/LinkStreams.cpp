/*
 * Link: streaming. A module pushes samples of the UEIs a host registered;
 * the link keeps the latest value of each (read once as fresh, then as
 * stale) and runs the registered callbacks on its callback thread.
 */
#include <cstring>

#include "LinkImpl.h"
#include "StreamFanout.h"

namespace Tavrin {
namespace Orvane {

namespace {

// Any key field that holds 0xFF matches every value in fieldMatches. Registrations are stored with
// 0xFF as their sub-index.
const uint8_t kWildcard = 0xFF;
const uint8_t kStreamEnable = 1, kStreamDisable = 2, kStreamStatusOption = 1;

// Data lengths of valid samples by type (0: not a sample type).
const uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Reads four bytes as a big-endian number, most significant byte first. For example, 00 00 01 02
// gives 258.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool fieldMatches(uint8_t field, uint8_t wanted) {
    return wanted == kWildcard || field == wanted;
}

} // namespace

// The sub-index goes in bits 32–39, the module in 24–31, the command in 16–23, the option in 8–15
// and the index in 0–7. For example, module 2, command 3, option 4, index 5 and sub-index 0xFF
// give 0xFF02030405. The table is ordered by key, so the sub-index sorts first.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex) {
    return static_cast<uint64_t>(subIndex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    // Element numbers 0 to 4 map to the shifts used by createStreamKey: module, command, option,
    // index, then sub-index. Any other element number returns 0.
    static const int kShift[5] = {24, 16, 8, 0, 32};
    if (element < 0 || element > 4) return 0;
    return static_cast<uint8_t>(key >> kShift[element]);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

// A packet whose last data byte is nonzero counts as a bytes packet. Otherwise data byte 3 gives
// the type, which must be 1 to 7. Anything else leaves *type at 0 and returns false.
bool Link::getStreamPacketType(const aPacket* packet, uint8_t* type) {
    uint8_t found = 0;
    if (isStreamPacket(packet)) {
        if (packet->data[packet->dataSize - 1] != 0)
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= 1 && packet->data[3] <= 7)
            found = packet->data[3];
    }
    if (type) *type = found;
    return found != 0;
}

bool Link::isSubindexType(uint8_t type) {
    return type >= STREAM_PACKET_BYTE_SUBINDEX && type <= STREAM_PACKET_INT_SUBINDEX;
}

bool Link::isStreamSample(const aPacket* packet) {
    uint8_t type = 0;
    // The type table holds 0 for types 0 and 4, so those types never count as samples.
    return getStreamPacketType(packet, &type) && type != STREAM_PACKET_BYTES && packet->dataSize == kSampleLength[type];
}

// The layout is an optional sub-index at byte 4, an 8-byte big-endian timestamp, then the value.
// For example, in a 14-byte sample without a sub-index, the timestamp is bytes 4–11, the value is
// byte 12, and byte 13 is the final byte that must be zero.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subIndex) {
    uint8_t type = 0;
    if (!getStreamPacketType(packet, &type)) return aErrPacket;
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    if (packet->dataSize != kSampleLength[type]) return aErrPacket;
    size_t at = isSubindexType(type) ? 5 : 4;
    if (subIndex) *subIndex = isSubindexType(type) ? packet->data[4] : 0;
    if (timestamp) *timestamp = static_cast<uint64_t>(be32(packet->data + at)) << 32 | be32(packet->data + at + 4);
    const uint8_t* v = packet->data + at + 8;
    if (value) {
        switch (type) {
        case STREAM_PACKET_BYTE:
        case STREAM_PACKET_BYTE_SUBINDEX:
            *value = v[0];
            break;
        case STREAM_PACKET_SHORT:
        case STREAM_PACKET_SHORT_SUBINDEX:
            *value = static_cast<uint32_t>(v[0] << 8 | v[1]);
            break;
        default:
            *value = be32(v);
            break;
        }
    }
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

namespace {

// A key matches when each of its five fields equals the wanted value, or the wanted value is 0xFF.
bool keyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex) {
    return fieldMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), module) &&
           fieldMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), command) &&
           fieldMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), option) &&
           fieldMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), index) &&
           fieldMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), subIndex);
}

// Walks the table in slices of this many entries, letting the lock go between
// them: the engine's input thread needs it for every stream packet, and
// replies wait behind it.
const size_t kWalkSlice = 64;

// Visits every entry in key order, streamsLock taken for one slice at a
// time; the visitor returns false to stop.
template <typename Visit> void walkInSlices(StreamTable& table, Visit visit) {
    // next is the first key not yet visited. The walk resumes from it with lower_bound, so a key
    // erased between slices is simply passed over. An entry added between slices below next is not
    // seen by this walk.
    uint64_t next = 0;
    bool more = true;
    while (more) {
        // The lock is held only for one slice and is released when hold goes out of scope at the
        // end of each loop.
        std::lock_guard<std::mutex> hold(table.Lock());
        auto it = table.Entries().lower_bound(next);
        for (size_t n = 0; it != table.Entries().end() && n < kWalkSlice; ++it, ++n)
            if (!visit(it->second)) return;
        more = it != table.Entries().end();
        if (more) next = it->first;
    }
}

} // namespace

// With lock true, the table is walked in slices, so the result may miss changes made between
// slices. With lock false, the caller must already hold streams.Lock(), as forget in
// registerStreamCallback does.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subIndex, bool lock) {
    std::vector<uint64_t> keys;
    if (lock) {
        walkInSlices(m_impl->streams, [&](const StreamEntry& entry) {
            if (keyMatches(entry.key, module, command, option, index, subIndex)) keys.push_back(entry.key);
            return true;
        });
        return keys;
    }
    for (const auto& entry : m_impl->streams.Entries())
        if (keyMatches(entry.first, module, command, option, index, subIndex)) keys.push_back(entry.first);
    return keys;
}

// Never with streamsLock held: the engine's input thread holds its filter lock
// while the filter takes streamsLock, and a callback may take streamsLock
// while the worker is being stopped.
void Link::updateStreamFilter() {
    // Receives the worker thread, which is joined only after filterLock is released.
    std::thread stopped;
    {
        // Serializes filter updates, so two callers cannot both add or both remove the fanout
        // entry.
        std::lock_guard<std::mutex> serial(m_impl->filterLock);
        bool wanted;
        {
            std::lock_guard<std::mutex> hold(m_impl->streams.Lock());
            // The filter is wanted only while the table has entries and the link has a nonzero id.
            wanted = !m_impl->streams.Entries().empty() && m_impl->linkId != 0;
        }
        if (wanted == m_impl->streamFilter) return;
        m_impl->streamFilter = wanted;
        if (wanted) {
            m_impl->streams.StartWorker();
            // Keeps the id that was registered with the fanout, so Remove uses that same id even
            // if linkId has changed since.
            m_impl->streamLinkId = m_impl->linkId;
            StreamFanout::Add(m_impl->streamLinkId, &m_impl->streams);
            return;
        }
        // Once this returns, the input thread is out of this table for good.
        StreamFanout::Remove(m_impl->streamLinkId, &m_impl->streams);
        m_impl->streamLinkId = 0;
        stopped = m_impl->streams.StopWorker();
    }
    // Waited for outside the lock: a callback that registers or disconnects takes it.
    if (stopped.joinable()) stopped.join();
}

// Clears each entry's live flag so that queued calls are not run, empties the table, then updates
// the filter after releasing streamsLock.
void Link::stopStreams() {
    {
        std::lock_guard<std::mutex> hold(m_impl->streams.Lock());
        for (auto& entry : m_impl->streams.Entries())
            if (entry.second.live) *entry.second.live = false;
        m_impl->streams.Entries().clear();
    }
    updateStreamFilter(); // no entries: the filter goes and the worker stops
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* reference) {
    // Odd module addresses and the 0xFF wildcard are refused.
    if ((module & 1) || module == kWildcard) return aErrParam;
    // The registration key carries the wildcard sub-index, so per-sub-index value entries can sit
    // beside it in the table.
    uint64_t key = createStreamKey(module, command, option, index, kWildcard);
    // Erases the registration and every entry for this module, command, option and index at any
    // sub-index. It must run with streams.Lock() held.
    auto forget = [&] {
        for (uint64_t found : filterActiveStreamKeys(module, command, option, index, kWildcard, false)) {
            auto entry = m_impl->streams.Entries().find(found);
            if (entry->second.live) *entry->second.live = false;
            m_impl->streams.Entries().erase(entry);
        }
    };
    {
        std::lock_guard<std::mutex> hold(m_impl->streams.Lock());
        if (enable) {
            // operator[] creates the entry, or reuses an existing registration for the same key.
            StreamEntry& entry = m_impl->streams.Entries()[key];
            if (entry.live) *entry.live = false; // a replaced callback's queued calls are not run
            entry.key = key;
            entry.callback = callback;
            entry.reference = reference;
            entry.live = std::make_shared<std::atomic<bool>>(true);
        } else {
            forget();
        }
    }
    // Runs after the lock is released, as updateStreamFilter requires.
    updateStreamFilter();
    aErr err = aErrConnection;
    if (isConnected()) {
        uei request{};
        request.module = module;
        request.command = cmdSTREAM;
        // The module is expected to answer with this same code with 0xC0 set.
        request.option = static_cast<uint8_t>((enable ? kStreamEnable : kStreamDisable) | ueiOPTION_SET);
        request.specifier = ueiSPECIFIER_REQUEST;
        request.type = ueiTypeInt;
        // Only the low 32 bits of the key are sent: module, command, option and index. The
        // sub-index is dropped.
        request.value.intVal = static_cast<uint32_t>(key);
        err = sendUEI(request);
        if (err == aErrNone) {
            uei reply{};
            err = receiveUEI(module, cmdSTREAM, static_cast<uint8_t>((enable ? kStreamEnable : kStreamDisable) | 0xC0),
                             0, reply);
            if (err == aErrNone && (reply.specifier & ueiSPECIFIER_ERROR)) err = static_cast<aErr>(reply.value.byteVal);
        }
    }
    // On any failure, including aErrConnection when not connected, the matching entries are
    // removed. This applies to both enable and disable. So a registration made while disconnected
    // does not stay.
    if (err != aErrNone) {
        {
            std::lock_guard<std::mutex> hold(m_impl->streams.Lock());
            forget();
        }
        updateStreamFilter();
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
    if (!streaming) return aErrParam;
    if (!isConnected()) return aErrConnection;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = static_cast<uint8_t>(kStreamStatusOption | ueiOPTION_GET);
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeVoid;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    err = receiveUEI(module, cmdSTREAM, kStreamStatusOption, 0, reply);
    if (err != aErrNone) return err;
    // On an error reply, the error code is returned from the reply's byte value.
    if (reply.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(reply.value.byteVal);
    *streaming = reply.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                          uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> hold(m_impl->streams.Lock());
    auto found = m_impl->streams.Entries().find(createStreamKey(module, command, option, index, subIndex));
    if (found == m_impl->streams.Entries().end()) return aErrNotFound;
    // A registration's own entry (its sub-index 0xFF, the wildcard) that no sample
    // reached holds no value: the get goes to the module.
    if (!found->second.received && subIndex == kWildcard) return aErrNotFound;
    *value = found->second.value;
    // The value is written even when stale. The first read after a new sample returns aErrNone and
    // clears fresh, and later reads return aErrStreamStale.
    if (!found->second.fresh) return aErrStreamStale;
    found->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    // A capacity of zero is refused outright.
    if (!entries || !count || capacity == 0) return aErrParam;
    size_t n = 0;
    aErr err = aErrNone;
    walkInSlices(m_impl->streams, [&](const StreamEntry& entry) {
        if (!keyMatches(entry.key, module, command, option, index, subIndex)) return true;
        // Entries with 0xFF in any field from command to sub-index are registrations and are
        // skipped.
        for (int element = STREAM_KEY_COMMAND; element <= STREAM_KEY_SUBINDEX; ++element)
            if (getStreamKeyElement(entry.key, element) == kWildcard) return true; // a registration, not a value
        if (n == capacity) {                                                       // never past the caller's capacity
            err = aErrSize;
            return false;
        }
        entries[n].key = entry.key;
        entries[n].value = entry.value;
        ++n;
        return true;
    });
    *count = n;
    return err;
}

uint64_t Link::droppedStreamPackets() const {
    return m_impl->streams.Dropped();
}

uint64_t Link::refusedStreamEntries() const {
    return m_impl->streams.RefusedEntries();
}

} // namespace Orvane
} // namespace Tavrin
