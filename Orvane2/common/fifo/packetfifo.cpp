/*
 * packetfifo: the registry and the queues.
 */
#include "packetfifo.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <thread>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct SerialPacket {
    int64_t sequence; // order of arrival
    aPacket* packet;  // owned
};

class packetFifo {
  public:
    ~packetFifo() { clearAndSyncWindow(); }

    std::deque<SerialPacket> entries;     // the queued packets, oldest first
    std::condition_variable available;    // signalled on every kept put and on destruction
    std::mutex lock;                      // guards entries; the mutex of every wait
    std::atomic<bool> active{true};       // false once destroyed
    std::atomic<int64_t> window{0};       // sequence of the oldest entry, or nextSequence when empty
    std::atomic<int64_t> nextSequence{0}; // sequence the next put assigns

    // Both run with lock held.
    void clearAndSyncWindow() {
        for (SerialPacket& entry : entries)
            aPacket_Destroy(&entry.packet);
        entries.clear();
        window = nextSequence.load();
    }
    aPacket* takeAndSyncWindow(std::deque<SerialPacket>::iterator at) {
        aPacket* copy = aPacket_Copy(at->packet);
        aPacket_Destroy(&at->packet);
        entries.erase(at);
        window = entries.empty() ? nextSequence.load() : entries.front().sequence;
        return copy;
    }
};

// How long an awaiting caller watches for its packet before it sleeps, and
// whether it does at all (not on a single processor, where it would only
// keep the producer from running).
const std::chrono::microseconds kSpinBeforeSleeping(80);
const bool s_spinning = std::thread::hardware_concurrency() > 1;

// Watching pays only while packets come within the watch: alone on a machine,
// a reply comes in tens of microseconds; while other work keeps the
// processors busy, it comes later and every watch is a processor's time
// thrown away. The score rises with each watch that got its packet and falls
// faster with each that did not; below zero, awaits sleep at once, but one
// in kProbeEvery watches still, to see whether watching pays again.
const int kScoreMost = 16, kScoreLeast = -16, kProbeEvery = 32;
std::atomic<int> s_spinScore{kScoreMost};
std::atomic<unsigned> s_spinSkipped{0};

bool spinWorthIt() {
    if (!s_spinning) return false;
    if (s_spinScore.load(std::memory_order_relaxed) >= 0) return true;
    return s_spinSkipped.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == 0;
}

void spinEnded(bool paid) {
    int score = s_spinScore.load(std::memory_order_relaxed);
    int next = paid ? std::min(score + 1, kScoreMost) : std::max(score - 4, kScoreLeast);
    s_spinScore.store(next, std::memory_order_relaxed); // a lost update between awaits is harmless
}

std::mutex s_registryLock;
std::map<aPacketFifoId, std::shared_ptr<packetFifo>> s_registry;
std::atomic<aPacketFifoId> s_nextId{1};

std::shared_ptr<packetFifo> lookup(aPacketFifoId id) {
    std::lock_guard<std::mutex> guard(s_registryLock);
    auto found = s_registry.find(id);
    return found == s_registry.end() ? nullptr : found->second;
}

std::chrono::steady_clock::time_point deadlineAfter(uint64_t timeoutMs) {
    // Bound the wait so the arithmetic cannot overflow: a day is forever here.
    const uint64_t kDay = 24ull * 3600 * 1000;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > kDay ? kDay : timeoutMs);
}

} // namespace

aPacketFifoId aPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> guard(s_registryLock);
        aPacketFifoId id = s_nextId++;
        if (id == 0) id = s_nextId++; // 0 means "no FIFO"
        s_registry.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (id == nullptr) return aErrParam;
    std::shared_ptr<packetFifo> fifo;
    {
        std::lock_guard<std::mutex> guard(s_registryLock);
        auto found = s_registry.find(*id);
        if (found == s_registry.end()) return aErrNotFound;
        fifo = std::move(found->second);
        s_registry.erase(found);
    }
    {
        std::lock_guard<std::mutex> guard(fifo->lock);
        fifo->clearAndSyncWindow();
        fifo->active = false;
    }
    fifo->available.notify_all();
    *id = 0;
    return aErrNone;
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
    aPacket* copy = aPacket_Copy(packet);
    if (!copy) return aErrParam;
    bool overflow;
    {
        std::lock_guard<std::mutex> guard(fifo->lock);
        try {
            fifo->entries.push_back({fifo->nextSequence++, copy});
        } catch (...) {
            aPacket_Destroy(&copy);
            return aErrResource;
        }
        fifo->window = fifo->entries.front().sequence;
        // Nobody drains this FIFO: drop everything rather than grow without end.
        overflow = fifo->entries.size() > aPACKETFIFO_CAPACITY;
        if (overflow) fifo->clearAndSyncWindow();
    }
    if (!overflow) fifo->available.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    return aPacketFifo_Await(id, 0);
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint64_t timeoutMs) {
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) return nullptr;
    std::unique_lock<std::mutex> guard(fifo->lock);
    fifo->available.wait_until(guard, deadlineAfter(timeoutMs),
                               [&] { return !fifo->entries.empty() || !fifo->active; });
    if (fifo->entries.empty()) return nullptr;
    return fifo->takeAndSyncWindow(fifo->entries.begin());
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference) {
    return aPacketFifo_AwaitFirst(id, filter, reference, 0);
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference, uint64_t timeoutMs) {
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || filter == nullptr) return nullptr;
    std::unique_lock<std::mutex> guard(fifo->lock);
    int64_t examined = fifo->window - 1; // this call's last-examined sequence
    std::deque<SerialPacket>::iterator selected;
    bool found = false;
    auto predicate = [&] {
        for (auto at = fifo->entries.begin(); at != fifo->entries.end(); ++at) {
            if (at->sequence <= examined) continue;
            examined = at->sequence;
            if (filter(at->packet, reference)) {
                selected = at;
                found = true;
                return true;
            }
        }
        return !fifo->active.load();
    };
    std::chrono::steady_clock::time_point deadline = deadlineAfter(timeoutMs);
    if (timeoutMs > 0 && !predicate() && spinWorthIt()) {
        // A reply to a request usually comes within tens of microseconds: watch
        // for it a moment before sleeping, which saves the sleeper's wake-up on
        // every round trip. Only where another processor can produce it meanwhile.
        int64_t seen = fifo->nextSequence;
        guard.unlock();
        auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleeping);
        while (std::chrono::steady_clock::now() < until) {
            if (fifo->nextSequence.load() != seen || !fifo->active) {
                guard.lock();
                if (predicate()) break;
                seen = fifo->nextSequence;
                guard.unlock();
            }
            std::this_thread::yield();
        }
        if (!guard.owns_lock()) guard.lock();
        spinEnded(found);
    }
    if (!found) fifo->available.wait_until(guard, deadline, predicate);
    if (!found) return nullptr;
    return fifo->takeAndSyncWindow(selected);
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilter filter, void* reference) {
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || filter == nullptr) return 0;
    std::lock_guard<std::mutex> guard(fifo->lock);
    size_t removed = 0;
    for (auto at = fifo->entries.begin(); at != fifo->entries.end();) {
        if (filter(at->packet, reference)) {
            aPacket_Destroy(&at->packet);
            at = fifo->entries.erase(at);
            ++removed;
        } else {
            ++at;
        }
    }
    fifo->window = fifo->entries.empty() ? fifo->nextSequence.load() : fifo->entries.front().sequence;
    return removed;
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> guard(fifo->lock);
    return fifo->entries.size();
}
