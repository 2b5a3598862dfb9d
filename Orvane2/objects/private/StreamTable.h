/*
 * StreamTable: what a Link keeps for streaming.
 *
 * The latest value of every streamed UEI by stream key, with the callbacks
 * registered for exact or wildcard keys. The engine's input thread offers
 * every stream packet to Filter, which records the value and queues the
 * matching callbacks; a worker thread of the table's own runs them in
 * arrival order, never on the input thread and never under the table's
 * lock. The queue between them is a ring of 4096 slots (one always free): a
 * packet that finds it full is dropped and counted, so the input thread
 * never waits and memory never grows. The worker sleeps while the ring is
 * empty, woken by each push (or after 1 ms, should a wake-up cross its wait).
 */
#ifndef ORVANE2_STREAMTABLE_H
#define ORVANE2_STREAMTABLE_H

#include <memory>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "aPacket.h"

namespace Tavrin {
namespace Orvane {

typedef std::function<uint8_t(const aPacket* packet, void* reference)> StreamCallback;

struct StreamEntry {
    uint64_t key = 0;        // the stream key
    bool fresh = false;      // a value arrived since it was last read
    StreamCallback callback; // may be empty
    void* reference = nullptr;
    uint32_t value = 0;    // the last sample
    bool received = false; // a sample has set value
    // Cleared when the registration goes (removed or replaced): its callbacks
    // already queued are skipped. Null for entries without a callback.
    std::shared_ptr<std::atomic<bool>> live;
};

class StreamTable {
  public:
    // 4095 queued callbacks: a machine that stops the process for 50 ms while a
    // module streams 25,000 samples a second must not cost samples; 500 slots
    // (20 ms) lost about 2% of them on a loaded two-CPU machine.
    static constexpr size_t kQueueSlots = 4096;
    // Samples under a wildcard registration make entries of their own only
    // while the table holds fewer than this: a real module streams a few
    // dozen keys, and a peer that sends endless distinct keys must not grow
    // the table (nor what a walk over it costs) without bound.
    static constexpr size_t kMaxEntries = 4096;

    StreamTable();
    // Waits for the worker to end, whatever a callback did; from the worker's
    // own callback (a callback destroying its link) it cannot wait, and the
    // worker ends after that callback returns, touching nothing of the table.
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    // The engine's user filter while streams exist: 1 when the packet was a stream packet (consumed).
    static uint8_t Filter(const aPacket* packet, void* table);

    std::mutex& Lock() { return m_lock; }
    std::map<uint64_t, StreamEntry>& Entries() { return m_streams; } // with Lock held
    // Starts a worker when none runs (with a queue of its own: what an earlier
    // worker had queued is never run). From a callback whose worker was told to
    // stop, that worker goes on instead. Call only while the filter is not installed.
    void StartWorker();
    // Tells the worker to stop after the callback it runs (none runs after), and
    // hands back its thread for the caller to join once it holds no lock a
    // callback may need (a callback that registers or disconnects takes the
    // link's locks); from the worker's own callback, nothing to join.
    std::thread StopWorker();
    // Packets whose callbacks found the queue full, since the table was made.
    uint64_t Dropped() const { return m_dropped.load(); }
    // Entries a wildcard sample would have made in a full table, since the table was made.
    uint64_t RefusedEntries() const { return m_refusedEntries.load(); }

  private:
    struct AsyncPacket {
        StreamCallback callback;
        std::shared_ptr<std::atomic<bool>> live; // the registration's; its callback runs only while set
        void* reference = nullptr;
        aPacket packet{};
    };
    // One worker's queue and state, shared by the table and the worker thread,
    // so a worker that outlives its table (a callback destroyed the link) ends safely.
    struct Worker {
        std::unique_ptr<AsyncPacket[]> ring{new AsyncPacket[kQueueSlots]}; // single producer, single consumer
        std::atomic<uint16_t> write{0};                                    // next slot the input thread fills
        std::atomic<uint16_t> read{0};                                     // next slot the worker takes
        std::atomic<bool> stop{false};                                     // no callback runs once set
        std::mutex wakeLock;          // with wake: the worker's wait for a queued packet
        std::condition_variable wake; // notified after every push; the wait ends after 1 ms anyway
    };

    void Queue(const StreamEntry& entry, const aPacket* packet); // with m_lock held (input thread only)
    static void Work(Worker& worker);

    std::mutex m_lock;                         // guards m_streams (streamsLock)
    std::map<uint64_t, StreamEntry> m_streams; // by key (streams)
    std::atomic<uint64_t> m_dropped{0};        // packets a full queue turned away
    std::atomic<uint64_t> m_refusedEntries{0}; // wildcard entries a full table did not make
    std::mutex m_workerLock;                   // guards m_worker and m_thread; never held across a join
    std::shared_ptr<Worker> m_worker;          // the current worker's state; made when the link first streams
    std::thread m_thread;                      // its thread (joinable until joined, even once stopped)
};

} // namespace Orvane
} // namespace Tavrin

#endif
