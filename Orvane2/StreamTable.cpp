/*
 * StreamTable: the stream filter on the input thread and the callback worker.
 */
#include "StreamTable.h"

#include <chrono>

#include "Link.h"

namespace Tavrin {
namespace Orvane {

namespace {

// The 15 generic masks: every non-empty combination of the index, option,
// command and sub-index fields set to 0xFF, in the order the masks are numbered.
const uint64_t kIndex = 0xFFull, kOption = 0xFFull << 8, kCommand = 0xFFull << 16, kSubIndex = 0xFFull << 32;
const uint64_t kMasks[15] = {
    kIndex,
    kOption,
    kOption | kIndex,
    kCommand,
    kCommand | kIndex,
    kCommand | kOption,
    kCommand | kOption | kIndex,
    kSubIndex,
    kSubIndex | kIndex,
    kSubIndex | kOption,
    kSubIndex | kOption | kIndex,
    kSubIndex | kCommand,
    kSubIndex | kCommand | kIndex,
    kSubIndex | kCommand | kOption,
    kSubIndex | kCommand | kOption | kIndex,
};

} // namespace

StreamTable::StreamTable() {}

StreamTable::~StreamTable() {
    StopWorker();
}

uint8_t StreamTable::Filter(const aPacket* packet, void* reference) {
    StreamTable* table = static_cast<StreamTable*>(reference);
    uint8_t type = 0;
    if (!Link::getStreamPacketType(packet, &type)) return 0;
    uint8_t subIndex = Link::isSubindexType(type) ? packet->data[4] : 0;
    uint64_t exact = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                           packet->data[2] & ueiSPECIFIER_INDEX_MASK, subIndex);
    uint32_t value = 0;
    bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;
    std::lock_guard<std::mutex> hold(table->m_lock);
    auto found = table->m_streams.find(exact);
    bool generic = false;
    if (found != table->m_streams.end()) {
        table->Queue(found->second, packet);
        if (sample) {
            found->second.value = value;
            found->second.fresh = true;
            found->second.received = true;
        }
    }
    for (uint64_t mask : kMasks) {
        // A field that is 0xFF in the sample itself (a sub-index of 0xFF) makes
        // the generic key the exact one, already served: one callback a packet.
        if ((exact | mask) == exact) continue;
        auto match = table->m_streams.find(exact | mask);
        if (match == table->m_streams.end()) continue;
        table->Queue(match->second, packet);
        generic = true;
    }
    if (found == table->m_streams.end() && generic && sample) {
        StreamEntry entry;
        entry.key = exact;
        entry.fresh = true;
        entry.received = true;
        entry.value = value;
        table->m_streams.emplace(exact, entry);
    }
    return 1;
}

void StreamTable::Queue(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback || !m_ring) return;
    uint16_t write = m_write.load(std::memory_order_relaxed);
    uint16_t next = static_cast<uint16_t>((write + 1) % kQueueSlots);
    // Full: the input thread must not wait for the worker, nor the queue grow.
    if (next == m_read.load(std::memory_order_acquire)) {
        m_dropped.fetch_add(1);
        return;
    }
    AsyncPacket& slot = m_ring[write];
    slot.callback = entry.callback;
    slot.reference = entry.reference;
    slot.packet = *packet;
    m_write.store(next, std::memory_order_release);
    m_wake.notify_one(); // never blocks: the worker's lock is not taken here
}

void StreamTable::StartWorker() {
    if (m_worker.joinable()) return;
    // Before the filter that fills it is installed and the worker that empties it starts.
    if (!m_ring) m_ring.reset(new AsyncPacket[kQueueSlots]);
    m_stop = false;
    m_worker = std::thread([this] { Work(); });
}

void StreamTable::StopWorker() {
    if (!m_worker.joinable()) return;
    m_stop = true;
    m_wake.notify_all();
    // A callback that stops its own link cannot wait for itself: the worker ends after it returns.
    if (m_worker.get_id() == std::this_thread::get_id()) {
        m_worker.detach();
        return;
    }
    m_worker.join();
    // What was queued and not run is dropped with the packets' callbacks.
    if (!m_ring) return;
    uint16_t read = m_read.load(), write = m_write.load();
    while (read != write) {
        m_ring[read].callback = nullptr;
        read = static_cast<uint16_t>((read + 1) % kQueueSlots);
    }
    m_read.store(read);
}

void StreamTable::Work() {
    while (true) {
        uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire)) {
            if (m_stop) return;
            std::unique_lock<std::mutex> wait(m_wakeLock);
            m_wake.wait_for(wait, std::chrono::milliseconds(1),
                            [&] { return m_stop || read != m_write.load(std::memory_order_acquire); });
            continue;
        }
        if (m_stop) return; // no callback runs once the link is going
        AsyncPacket& slot = m_ring[read];
        StreamCallback callback = std::move(slot.callback);
        slot.callback = nullptr;
        void* reference = slot.reference;
        aPacket packet = slot.packet;
        m_read.store(static_cast<uint16_t>((read + 1) % kQueueSlots), std::memory_order_release);
        callback(&packet, reference);
    }
}

} // namespace Orvane
} // namespace Tavrin
