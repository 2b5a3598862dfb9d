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
};

class StreamTable {
  public:
    // 4095 queued callbacks: a machine that stops the process for 50 ms while a
    // module streams 25,000 samples a second must not cost samples; 500 slots
    // (20 ms) lost about 2% of them on a loaded two-CPU machine.
    static constexpr size_t kQueueSlots = 4096;

    StreamTable();
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    // The engine's user filter while streams exist: 1 when the packet was a stream packet (consumed).
    static uint8_t Filter(const aPacket* packet, void* table);

    std::mutex& Lock() { return m_lock; }
    std::map<uint64_t, StreamEntry>& Entries() { return m_streams; } // with Lock held
    // Starts the worker when it is not running; stops it (after the callbacks queued so far) and empties the queue.
    void StartWorker();
    void StopWorker();
    // Packets whose callbacks found the queue full, since the table was made.
    uint64_t Dropped() const { return m_dropped.load(); }

  private:
    struct AsyncPacket {
        StreamCallback callback;
        void* reference = nullptr;
        aPacket packet{};
    };

    void Queue(const StreamEntry& entry, const aPacket* packet); // with m_lock held (input thread only)
    void Work();

    std::mutex m_lock;                         // guards m_streams (streamsLock)
    std::map<uint64_t, StreamEntry> m_streams; // by key (streams)
    // asyncQueue: single producer, single consumer; made when the worker first
    // starts (a link that never streams does not carry its 4096 slots), kept until the end.
    std::unique_ptr<AsyncPacket[]> m_ring;
    std::atomic<uint16_t> m_write{0};   // next slot the input thread fills
    std::atomic<uint16_t> m_read{0};    // next slot the worker takes
    std::atomic<uint64_t> m_dropped{0}; // packets the full ring turned away
    std::atomic<bool> m_stop{false};    // asyncStop
    std::mutex m_wakeLock;              // with m_wake: the worker's wait for a queued packet
    std::condition_variable m_wake;     // notified after every push; the wait ends after 1 ms anyway
    std::thread m_worker;               // asyncThread, not joinable while stopped
};

} // namespace Orvane
} // namespace Tavrin

#endif
