// Packet FIFOs: ids, overflow, filtered gets and waits, destruction while waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <map>
#include <vector>

#include "packetfifo.h"

namespace {

// Builds a packet for address whose data is the single byte value. The caller owns the result and
// must destroy it.
aPacket* packetFrom(uint8_t address, uint8_t value = 0) {
    return aPacket_CreateWithData(address, 1, &value);
}

// Puts a fresh packet and destroys it at once, so every later get or await in these tests relies
// on the queue keeping a packet of its own. A failing ASSERT_EQ returns only from this helper, and
// the calling test goes on.
void put(aPacketFifoId id, uint8_t address, uint8_t value = 0) {
    aPacket* p = packetFrom(address, value);
    ASSERT_EQ(aPacketFifo_Put(id, p), aErrNone);
    aPacket_Destroy(&p);
}

// Filter that accepts packets whose address equals the byte reference points to. reference must
// point to a uint8_t.
bool fromAddress(const aPacket* packet, void* reference) {
    return packet->address == *static_cast<uint8_t*>(reference);
}

// Filter that accepts every packet. Used to drain a whole queue.
bool always(const aPacket*, void*) {
    return true;
}

} // namespace

// Ids come from a counter: two creates in a row give consecutive ids, and the id of a destroyed
// queue is not handed out again. A later create continues from the highest id so far, so c is b +
// 1 and not the freed a.
TEST(Fifo, IdsGrowAndAreNotReused) {
    aPacketFifoId a = aPacketFifo_Create();
    aPacketFifoId b = aPacketFifo_Create();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    aPacketFifoId saved = a;
    EXPECT_EQ(aPacketFifo_Destroy(&a), aErrNone);
    // A successful destroy sets the caller's id to 0. Destroying that 0 again finds no queue.
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(aPacketFifo_Destroy(&a), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(&saved), aErrNotFound);
    // A failed destroy leaves its argument as it was, so saved still holds a's old id.
    EXPECT_EQ(saved, b - 1); // left as it was
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    aPacketFifoId c = aPacketFifo_Create();
    EXPECT_EQ(c, b + 1);
    // Operations on unknown ids give their empty results.
    aPacket* p = packetFrom(2);
    // Put on a destroyed id is refused with aErrParam, and the packet stays the caller's to
    // destroy.
    EXPECT_EQ(aPacketFifo_Put(saved, p), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(saved), nullptr);
    EXPECT_EQ(aPacketFifo_Await(saved, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(saved), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(saved, always, nullptr), 0u);
    aPacket_Destroy(&p);
    aPacketFifo_Destroy(&b);
    aPacketFifo_Destroy(&c);
}

TEST(Fifo, CopiesInAndOutInOrder) {
    aPacketFifoId id = aPacketFifo_Create();
    // A zero timeout on an empty queue returns null.
    EXPECT_EQ(aPacketFifo_Await(id, 0), nullptr);
    put(id, 2, 1);
    put(id, 4, 2);
    // A zero-timeout await still returns a packet that is already queued, here the first one put
    // (address 2).
    aPacket* first = aPacketFifo_Await(id, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->address, 2);
    aPacket* second = aPacketFifo_Get(id);
    // Data 2 marks the packet put second (address 4), so packets leave in the order they were put.
    EXPECT_EQ(second->data[0], 2);
    EXPECT_EQ(aPacketFifo_Get(id), nullptr);
    aPacket_Destroy(&first);
    aPacket_Destroy(&second);
    aPacketFifo_Destroy(&id);
}

TEST(Fifo, OverflowEmptiesTheQueue) {
    aPacketFifoId id = aPacketFifo_Create();
    for (int i = 0; i < 1000; ++i)
        put(id, 2);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
    // A put that would make the 1001st entry clears the whole queue, the new packet included, yet
    // put's own check shows it still returns aErrNone.
    put(id, 2); // the 1001st
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    // After an overflow the queue accepts packets again, starting from empty.
    put(id, 4);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    aPacketFifo_Destroy(&id);
}

TEST(Fifo, FilteredGetKeepsTheRestInOrder) {
    aPacketFifoId id = aPacketFifo_Create();
    put(id, 2, 1);
    put(id, 4, 2);
    put(id, 2, 3);
    uint8_t want = 4;
    // Takes the first packet matching address 4, which is the one with data 2, out of the middle
    // of the queue.
    aPacket* got = aPacketFifo_GetFirst(id, fromAddress, &want);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 2);
    aPacket_Destroy(&got);
    // No address-4 packet is left, so the filtered get returns null rather than any other packet.
    EXPECT_EQ(aPacketFifo_GetFirst(id, fromAddress, &want), nullptr);
    aPacket* a = aPacketFifo_Get(id);
    aPacket* b = aPacketFifo_Get(id);
    // The two address-2 packets remain in their original order: data 1, then data 3.
    EXPECT_EQ(a->data[0], 1);
    EXPECT_EQ(b->data[0], 3);
    aPacket_Destroy(&a);
    aPacket_Destroy(&b);
    aPacketFifo_Destroy(&id);
}

TEST(Fifo, DrainSelected) {
    aPacketFifoId id = aPacketFifo_Create();
    for (uint8_t address : {2, 4, 2, 6, 2})
        put(id, address);
    uint8_t two = 2;
    // The addresses are 2, 4, 2, 6 and 2, so three packets match address 2. DrainPackets returns
    // how many it removed, and the 4 and 6 stay.
    EXPECT_EQ(aPacketFifo_DrainPackets(id, fromAddress, &two), 3u);
    EXPECT_EQ(aPacketFifo_GetLength(id), 2u);
    EXPECT_EQ(aPacketFifo_DrainPackets(id, always, nullptr), 2u);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    aPacketFifo_Destroy(&id);
}

TEST(Fifo, AwaitFirstSeesALaterArrival) {
    aPacketFifoId id = aPacketFifo_Create();
    put(id, 2);
    std::thread producer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        put(id, 6, 9);
    });
    uint8_t want = 6;
    // The queued address-2 packet does not match, so the call must wait for the address-6 packet
    // the producer puts 30 ms later. The 5000 ms limit only bounds a failure.
    aPacket* got = aPacketFifo_AwaitFirst(id, fromAddress, &want, 5000);
    producer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 9);
    aPacket_Destroy(&got);
    // The skipped address-2 packet is still queued: AwaitFirst removes only the packet it returns.
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    aPacketFifo_Destroy(&id);
}

// While one call waits, packets arrive; each packet is offered to the filter
// once, however often the wait wakes. The wait ends on the last packet, an
// event, so a slow machine changes nothing that is counted.
TEST(Fifo, FilterRunsOncePerPacketPerCall) {
    aPacketFifoId id = aPacketFifo_Create();
    for (int i = 0; i < 5; ++i)
        put(id, 2, static_cast<uint8_t>(i));
    // The filter writes calls under lock, and the map is read only after the producer has been
    // joined.
    struct Seen {
        std::mutex lock;
        std::map<std::pair<uint8_t, uint8_t>, int> calls; // (address, data byte) -> calls
    } seen;
    auto untilLast = [](const aPacket* p, void* ref) {
        Seen* s = static_cast<Seen*>(ref);
        std::lock_guard<std::mutex> hold(s->lock);
        s->calls[{p->address, p->data[0]}]++;
        // Counts every packet offered, keyed by address and data byte so each packet has its own
        // key, and accepts only the final address-8 packet.
        return p->address == 8;
    };
    std::thread producer([id] {
        for (int i = 0; i < 20; ++i) {
            put(id, 4, static_cast<uint8_t>(i));
            std::this_thread::yield();
        }
        put(id, 8, 0);
    });
    aPacket* last = aPacketFifo_AwaitFirst(id, untilLast, &seen, 30000);
    producer.join();
    ASSERT_NE(last, nullptr);
    aPacket_Destroy(&last);
    // There are 26 distinct packets: 5 at address 2 (data 0 to 4), 20 at address 4 (data 0 to 19)
    // and one at address 8. A count of 1 for each shows that no packet was offered twice during
    // the call.
    EXPECT_EQ(seen.calls.size(), 26u);
    for (const auto& entry : seen.calls)
        EXPECT_EQ(entry.second, 1) << int(entry.first.first) << "/" << int(entry.first.second);
    aPacketFifo_Destroy(&id);
}

TEST(Fifo, DestroyWakesEveryWaiterAtOnce) {
    aPacketFifoId id = aPacketFifo_Create();
    std::atomic<int> returned{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> waiters;
    std::atomic<int> ready{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([id, i, &returned, &ready] {
            uint8_t want = 8;
            ready++;
            aPacket* got =
                i == 0 ? aPacketFifo_Await(id, 10000) : aPacketFifo_AwaitFirst(id, fromAddress, &want, 10000);
            EXPECT_EQ(got, nullptr);
            returned++;
        });
    }
    // Every waiter is at its wait (or about to be: a wait that starts after the
    // destroy ends at once too, so either way none may run to its 10 s).
    while (ready.load() < 3)
        std::this_thread::yield();
    aPacketFifoId copy = id;
    // Destroy zeroes only the variable it is given, so a copy is passed and the id the threads
    // captured is unaffected.
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNone);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(returned.load(), 3);
    // Five seconds is half the waiters' 10 s timeout, so passing shows that no waiter ran its
    // timeout out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Fifo, ManyProducersAndConsumers) {
    aPacketFifoId id = aPacketFifo_Create();
    const int kPerProducer = 300;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([id, p] {
            for (int i = 0; i < kPerProducer; ++i)
                put(id, static_cast<uint8_t>(2 + 2 * p));
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([id, c, &taken] {
            // Consumer c filters on 2 + 2c, so each consumer takes only its own producer's packets
            // while all six threads share the one queue.
            uint8_t want = static_cast<uint8_t>(2 + 2 * c);
            for (int i = 0; i < kPerProducer; ++i) {
                aPacket* got = aPacketFifo_AwaitFirst(id, fromAddress, &want, 5000);
                // A null after 5 s ends this consumer early, and the shortfall shows in taken.
                if (!got) break;
                taken++;
                aPacket_Destroy(&got);
            }
        });
    for (auto& t : threads)
        t.join();
    // Three producers of 300 packets each give 900, all taken, with nothing left queued.
    EXPECT_EQ(taken.load(), 3 * kPerProducer);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    aPacketFifo_Destroy(&id);
}
