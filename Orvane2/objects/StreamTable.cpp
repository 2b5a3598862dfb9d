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
    if (found == table->m_streams.end() && generic && sample && table->m_streams.size() >= kMaxEntries) {
        table->m_refusedEntries.fetch_add(1); // its callbacks still run; its value is not kept
    } else if (found == table->m_streams.end() && generic && sample) {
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
    // The worker is replaced only while the filter is not installed: no lock needed here.
    Worker* worker = m_worker.get();
    if (!entry.callback || !worker) return;
    uint16_t write = worker->write.load(std::memory_order_relaxed);
    uint16_t next = static_cast<uint16_t>((write + 1) % kQueueSlots);
    // Full: the input thread must not wait for the worker, nor the queue grow.
    if (next == worker->read.load(std::memory_order_acquire)) {
        m_dropped.fetch_add(1);
        return;
    }
    AsyncPacket& slot = worker->ring[write];
    slot.callback = entry.callback;
    slot.live = entry.live;
    slot.reference = entry.reference;
    slot.packet = *packet;
    worker->write.store(next, std::memory_order_release);
    worker->wake.notify_one(); // never blocks: the worker's lock is not taken here
}

void StreamTable::StartWorker() {
    std::lock_guard<std::mutex> hold(m_workerLock);
    if (m_worker && !m_worker->stop) return;
    if (m_worker && m_thread.get_id() == std::this_thread::get_id()) {
        // A callback registering again after removing its link's last stream:
        // its own worker goes on; what was queued for the removed streams is dropped.
        uint16_t read = m_worker->read.load(), write = m_worker->write.load();
        for (; read != write; read = static_cast<uint16_t>((read + 1) % kQueueSlots)) {
            m_worker->ring[read].callback = nullptr;
            m_worker->ring[read].live.reset();
        }
        m_worker->read.store(read);
        m_worker->stop = false;
        return;
    }
    // A new worker with a queue of its own. One told to stop may still be in
    // its last callback: the new one waits for it, so one runs at a time.
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    std::thread previous = std::move(m_thread);
    m_thread = std::thread([worker, previous = std::move(previous)]() mutable {
        if (previous.joinable()) previous.join();
        Work(*worker);
    });
    m_worker = worker;
}

std::thread StreamTable::StopWorker() {
    std::lock_guard<std::mutex> hold(m_workerLock);
    if (!m_worker) return std::thread();
    m_worker->stop = true;
    m_worker->wake.notify_all();
    // A callback that stops its own link cannot wait for itself: its worker
    // ends after it returns, and is joined later.
    if (m_thread.get_id() == std::this_thread::get_id()) return std::thread();
    return std::move(m_thread);
}

StreamTable::~StreamTable() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        if (m_worker) {
            m_worker->stop = true;
            m_worker->wake.notify_all();
        }
        thread = std::move(m_thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // destroyed from its own callback: it ends on the state it shares
    else
        thread.join();
}

void StreamTable::Work(Worker& worker) {
    while (true) {
        uint16_t read = worker.read.load(std::memory_order_relaxed);
        if (read == worker.write.load(std::memory_order_acquire)) {
            if (worker.stop) return;
            std::unique_lock<std::mutex> wait(worker.wakeLock);
            worker.wake.wait_for(wait, std::chrono::milliseconds(1),
                                 [&] { return worker.stop || read != worker.write.load(std::memory_order_acquire); });
            continue;
        }
        if (worker.stop) return; // no callback runs once its link stops streaming
        AsyncPacket& slot = worker.ring[read];
        StreamCallback callback = std::move(slot.callback);
        std::shared_ptr<std::atomic<bool>> live = std::move(slot.live);
        slot.callback = nullptr;
        void* reference = slot.reference;
        aPacket packet = slot.packet;
        worker.read.store(static_cast<uint16_t>((read + 1) % kQueueSlots), std::memory_order_release);
        if (live && !*live) continue; // its stream was removed since it was queued
        callback(&packet, reference);
    }
}

} // namespace Orvane
} // namespace Tavrin
