// Streaming through Link and the entity classes against the simulator over
// TCP: the stream table, callbacks on the worker thread in arrival order,
// wildcard keys, sample decoding, a full callback queue, and links that go
// while callbacks are queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Module.h"
#include "Simulator.h"
#include "StreamTable.h"
#include "support/DirectLink.h"
#include "autoGen_SystemClass_CPP.h"
#include "support/Wait.h"

using namespace Tavrin::Orvane;

namespace {

const uint8_t kAddress = 6, kSystem = 3, kStream = 93;

aPacket packetOf(const std::vector<uint8_t>& data) {
    aPacket p{};
    p.check = 0xBEEF;
    p.address = kAddress;
    p.dataSize = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.data);
    p.curIndex = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

sim::StreamSource source(uint8_t option, uint8_t type, uint32_t perSecond = 100, uint64_t limit = 0) {
    sim::StreamSource s;
    s.command = kSystem;
    s.option = option;
    s.type = type;
    s.subIndex = 2;
    s.perSecond = perSecond;
    s.limit = limit;
    return s;
}

class Streaming : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ModuleDescription d;
        d.serial = 0x0012AB3F;
        d.address = kAddress;
        device = &simulator.Add(d);
        ASSERT_EQ(ConnectDirect(module, d.serial, simulator.TcpPort(0)), aErrNone);
        link = module.getLink();
    }
    void send(const sim::StreamSource& s, uint32_t value) {
        ASSERT_TRUE(device->Send({kAddress, sim::Streamer::Sample(kAddress, s, value, 0x0000000100000002ull)}));
    }
    // Callbacks capture the test's locals: the link must end before they do,
    // or a queued callback writes into a finished test's stack.
    struct EndLinkFirst {
        Streaming* test;
        std::function<void()> before;
        ~EndLinkFirst() {
            if (before) before();
            test->module.disconnect();
        }
    };
    size_t streamRequests() const {
        return device->Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kStream; });
    }

    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    Module module{kAddress, 0};
    Link* link = nullptr;
};

TEST(StreamPackets, DecodingAndItsErrors) {
    sim::StreamSource s = source(0x1F, 3);
    aPacket sample = packetOf(sim::Streamer::Sample(kAddress, s, 0xCAFEF00D, 0x0000000100000002ull));
    uint64_t timestamp = 0;
    uint32_t value = 0, high = 0, low = 0;
    uint8_t subIndex = 9, type = 0;
    ASSERT_TRUE(Link::isStreamSample(&sample));
    ASSERT_EQ(Link::getStreamSample(&sample, &timestamp, &value, &subIndex), aErrNone);
    EXPECT_EQ(value, 0xCAFEF00Du);
    EXPECT_EQ(subIndex, 0);
    Link::getTimestampParts(timestamp, &high, &low);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 2u);
    // Every sample type decodes its width and its sub-index.
    for (uint8_t t : {1, 2, 5, 6, 7}) {
        aPacket p = packetOf(sim::Streamer::Sample(kAddress, source(4, t), 0x01020304, 0));
        ASSERT_EQ(Link::getStreamSample(&p, nullptr, &value, &subIndex), aErrNone) << int(t);
        EXPECT_EQ(value, t % 4 == 1 ? 0x04u : t % 4 == 2 ? 0x0304u : 0x01020304u) << int(t);
        EXPECT_EQ(subIndex, Link::isSubindexType(t) ? 2 : 0);
    }
    // A byte-array stream (last byte not 0) is no sample; nor is a sample of the wrong length.
    aPacket bytes = packetOf(sim::Streamer::Sample(kAddress, source(4, 4), 1, 0));
    ASSERT_TRUE(Link::getStreamPacketType(&bytes, &type));
    EXPECT_EQ(type, Link::STREAM_PACKET_BYTES);
    EXPECT_EQ(Link::getStreamSample(&bytes, nullptr, &value, nullptr), aErrSize);
    std::vector<uint8_t> longer = sim::Streamer::Sample(kAddress, source(4, 1), 1, 0);
    longer.insert(longer.end() - 1, 0x00);
    aPacket wrong = packetOf(longer);
    EXPECT_EQ(wrong.dataSize, 15);
    EXPECT_FALSE(Link::isStreamSample(&wrong));
    EXPECT_EQ(Link::getStreamSample(&wrong, nullptr, &value, nullptr), aErrPacket);
    aPacket reply = packetOf({kSystem, 0x1F, 0x00, 1, 2, 3, 4});
    EXPECT_FALSE(Link::getStreamPacketType(&reply, &type));
    EXPECT_EQ(Link::getStreamSample(&reply, nullptr, &value, nullptr), aErrPacket);
    uint64_t key = Link::createStreamKey(2, 3, 0x1F, 0, 0xFF);
    EXPECT_EQ(key, 0xFF02031F00ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 0x1F);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0xFF);
}

TEST_F(Streaming, ASampleReachesItsCallbackOnTheWorkerAndTheTableOnce) {
    std::atomic<int> calls{0};
    std::atomic<bool> onCaller{false};
    std::thread::id caller = std::this_thread::get_id();
    StreamCallback callback = [&](const aPacket*, void* reference) -> uint8_t {
        if (std::this_thread::get_id() == caller) onCaller = true;
        EXPECT_EQ(reference, &calls);
        ++calls;
        return 0;
    };
    EndLinkFirst guard{this, nullptr};
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x1F, 0, true, callback, &calls), aErrNone);
    EXPECT_EQ(device->Streams().EnabledKeys(), (std::vector<uint32_t>{0x0603'1F00u}));
    send(source(0x1F, 3), 0x12345678);
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    EXPECT_FALSE(onCaller);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x1F, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x1F, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 0x12345678u);
    // An entity's get answers from the table and asks the module nothing.
    size_t before = device->Received().size();
    SystemClass system;
    system.init(&module, 0);
    uint32_t got = 0;
    EXPECT_EQ(system.getUEI32(0x1F, &got), aErrStreamStale);
    EXPECT_EQ(got, 0x12345678u);
    EXPECT_EQ(device->Received().size(), before);
    // Removing the stream tells the module and empties the table.
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x1F, 0, false, StreamCallback(), nullptr), aErrNone);
    EXPECT_TRUE(device->Streams().EnabledKeys().empty());
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x1F, 0, 0, &value), aErrNotFound);
}

TEST_F(Streaming, WildcardsMakeExactEntriesAndStatusListsOnlyThose) {
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 0xFF, 0, true), aErrNone);
    send(source(1, 3), 11);
    send(source(2, 1), 22);
    send(source(3, 4), 33); // a byte-array stream: consumed, no value kept
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    ASSERT_TRUE(WaitUntil([&] {
        return link->getStreamStatus(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count) == aErrNone && count == 2;
    }));
    EXPECT_EQ(entries[0].key, Link::createStreamKey(kAddress, kSystem, 1, 0, 0));
    EXPECT_EQ(entries[0].value, 11u);
    EXPECT_EQ(entries[1].value, 22u);
    // Never past the caller's capacity.
    EXPECT_EQ(link->getStreamStatus(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(link->getStreamStatus(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, entries, 0, &count), aErrParam);
    SystemClass system;
    system.init(&module, 0);
    EXPECT_EQ(system.getStreamStatus(entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 2u);
}

TEST_F(Streaming, BadModulesAndRefusalsLeaveNothingBehind) {
    for (uint8_t bad : {uint8_t(0xFF), uint8_t(3)})
        EXPECT_EQ(link->enableStream(bad, kSystem, 1, 0, true), aErrParam);
    EXPECT_EQ(streamRequests(), 0u);
    device->Streams().RefuseEnable(12);
    EXPECT_EQ(link->enableStream(kAddress, kSystem, 1, 0, true), static_cast<aErr>(12));
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    device->Streams().RefuseEnable(0);
    uint8_t streaming = 9;
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(Streaming, ThousandsOfSamplesReachTheirCallbacksInOrder) {
    const uint64_t kSamples = 20000;
    std::mutex lock;
    std::vector<uint32_t> values;
    StreamCallback callback = [&](const aPacket* packet, void*) -> uint8_t {
        uint32_t value = 0;
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
            std::lock_guard<std::mutex> hold(lock);
            values.push_back(value);
        }
        return 0;
    };
    EndLinkFirst guard{this, nullptr};
    device->Streams().AddSource(source(0x10, 3, 20000, kSamples));
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x10, 0, true, callback, nullptr), aErrNone);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            return values.size() + link->droppedStreamPackets() >= kSamples;
        },
        60000));
    // Every sample is delivered in order or counted as dropped (a machine too
    // busy to run the worker for a while fills its queue); none goes astray.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(values.size() + link->droppedStreamPackets(), kSamples);
    EXPECT_GT(values.size(), kSamples / 2);
    for (size_t i = 1; i < values.size(); ++i)
        ASSERT_LT(values[i - 1], values[i]) << i;
}

TEST_F(Streaming, WildcardEntriesAreBoundedAndWhatIsRefusedIsCounted) {
    std::atomic<int> calls{0};
    StreamCallback count = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    EndLinkFirst guard{this, nullptr};
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0xFF, 0, true, count, nullptr), aErrNone);
    // 5,000 distinct keys under one wildcard: 20 options by 250 sub-indexes.
    const int kOptions = 20, kSubIndexes = 250;
    for (int option = 0; option < kOptions; ++option)
        for (int sub = 0; sub < kSubIndexes; ++sub) {
            sim::StreamSource s = source(static_cast<uint8_t>(option), Link::STREAM_PACKET_BYTE_SUBINDEX);
            s.subIndex = static_cast<uint8_t>(sub);
            send(s, static_cast<uint32_t>(sub));
        }
    const size_t kKeys = kOptions * kSubIndexes, kKept = StreamTable::kMaxEntries - 1; // beside the registration
    ASSERT_TRUE(WaitUntil([&] { return calls == static_cast<int>(kKeys); }, 30000)) << calls;
    EXPECT_EQ(link->refusedStreamEntries(), kKeys - kKept);
    std::vector<Link::StreamStatusEntry> entries(kKeys);
    size_t n = 0;
    EXPECT_EQ(link->getStreamStatus(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, entries.data(), entries.size(), &n), aErrNone);
    EXPECT_EQ(n, kKept);
    // The first keys kept their values; the last ones were not kept, and their gets go to the module.
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0, 0, 7, &value), aErrNone);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, kOptions - 1, 0, kSubIndexes - 1, &value), aErrNotFound);
}

TEST_F(Streaming, AFullQueueDropsAndCountsWithoutHoldingTheLink) {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    StreamCallback slow = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    EndLinkFirst guard{this, [&] { release = true; }};
    // More samples than the queue holds (4095) while the only callback is stuck.
    const uint64_t kSamples = 6000;
    device->Streams().AddSource(source(0x11, 3, 20000, kSamples));
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x11, 0, true, slow, nullptr), aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return device->Streams().Sent() == kSamples; }, 30000));
    // The input thread still delivers replies while the worker is stuck.
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_TRUE(WaitUntil([&] { return link->droppedStreamPackets() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return link->droppedStreamPackets() >= kSamples - 4096; }));
    EXPECT_LE(link->droppedStreamPackets(), kSamples - 4095);
    release = true;
}

TEST_F(Streaming, AStreamedSampleIsNeverTakenForAReply) {
    // The serial number's option streamed fast, then disabled: samples still on
    // their way must not answer the next get of that option.
    device->Streams().AddSource(source(9, 3, 20000));
    SystemClass system;
    system.init(&module, 0);
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> calls{0};
        StreamCallback count = [&](const aPacket*, void*) -> uint8_t {
            ++calls;
            return 0;
        };
        ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 9, 0, true, count, nullptr), aErrNone);
        ASSERT_TRUE(WaitUntil([&] { return calls > 100; }));
        ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 9, 0, false, StreamCallback(), nullptr), aErrNone);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, 0x0012AB3Fu) << "round " << round;
    }
}

TEST_F(Streaming, ASampleWithSubIndex0xFFRunsOneCallbackAndNoGetIsAnsweredWithoutOne) {
    EndLinkFirst guard{this, nullptr};
    std::atomic<int> calls{0};
    StreamCallback count = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x13, 0, true, count, nullptr), aErrNone);
    // Registered, nothing received: a get of sub-index 0xFF is the module's to answer.
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x13, 0, 0xFF, &value), aErrNotFound);
    sim::StreamSource s = source(0x13, 5, 100);
    s.subIndex = 0xFF;
    for (uint32_t i = 1; i <= 20; ++i)
        send(s, i);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 20; }));
    // A last sample on another sub-index: once its callback ran, every earlier one has.
    sim::StreamSource marker = source(0x13, 5, 100);
    marker.subIndex = 1;
    send(marker, 99);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 21; }));
    EXPECT_EQ(calls, 21);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x13, 0, 0xFF, &value), aErrNone);
    EXPECT_EQ(value, 20u);
}

TEST_F(Streaming, StreamsGoOnAfterAReset) {
    EndLinkFirst guard{this, nullptr};
    std::atomic<int> calls{0};
    StreamCallback count = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    device->Streams().AddSource(source(0x14, 3, 500));
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x14, 0, true, count, nullptr), aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return calls > 5; }));
    ASSERT_EQ(link->reset(), aErrNone);
    int before = calls;
    EXPECT_TRUE(WaitUntil([&] { return calls > before + 20; }));
    uint32_t value = 0;
    EXPECT_TRUE(WaitUntil([&] { return link->getStreamValue(kAddress, kSystem, 0x14, 0, 0, &value) == aErrNone; }));
}

// What a callback may call on its own link: register, remove, disconnect, destroy.
class CallbacksCallingTheirLink : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ModuleDescription d;
        d.serial = 0x0012AB3F;
        d.address = kAddress;
        device = &simulator.Add(d);
        device->Streams().AddSource(source(0x20, 3, 2000));
        device->Streams().AddSource(source(0x21, 3, 2000));
        module.reset(new Module(kAddress, 0));
        ASSERT_EQ(ConnectDirect(*module, d.serial, simulator.TcpPort(0)), aErrNone);
    }
    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    std::unique_ptr<Module> module;
};

TEST_F(CallbacksCallingTheirLink, RegisteringAnotherStream) {
    Link* link = module->getLink();
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> registered{false};
    StreamCallback other = [&](const aPacket*, void*) -> uint8_t {
        ++second;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x20, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      if (!registered.exchange(true))
                          link->registerStreamCallback(kAddress, kSystem, 0x21, 0, true, other, nullptr);
                      ++first;
                      return 0;
                  },
                  nullptr),
              aErrNone);
    EXPECT_TRUE(WaitUntil([&] { return first > 20 && second > 20; }));
    module->disconnect();
}

TEST_F(CallbacksCallingTheirLink, RemovingItsOwnLastStreamThenRegisteringAgain) {
    // The callback removes its stream; whatever was queued behind it never runs,
    // not even once the main thread registers a new stream (while it may still run).
    Link* link = module->getLink();
    std::atomic<int> removedCalls{0}, newCalls{0};
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x20, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      if (removedCalls++ == 0) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          link->registerStreamCallback(kAddress, kSystem, 0x20, 0, false, StreamCallback(), nullptr);
                      }
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return removedCalls > 0; }));
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x21, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      ++newCalls;
                      return 0;
                  },
                  nullptr),
              aErrNone);
    EXPECT_TRUE(WaitUntil([&] { return newCalls > 50; }));
    EXPECT_EQ(removedCalls, 1);
    module->disconnect();
}

TEST_F(CallbacksCallingTheirLink, DisconnectingThenTheCallerDestroysTheModule) {
    Link* link = module->getLink();
    std::atomic<bool> ready{false}, done{false}; // ready: registering is over
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x20, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      if (ready && !done) {
                          module->disconnect();
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          done = true;
                      }
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ready = true;
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    module.reset(); // waits for the worker, which is still in its callback or just out of it
}

TEST_F(CallbacksCallingTheirLink, DestroyingItsOwnModule) {
    Link* link = module->getLink();
    // Once registering is over: the link is not used from two threads at once.
    std::atomic<bool> ready{false}, destroying{false}, destroyed{false};
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x20, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      if (ready && !destroying.exchange(true)) {
                          module.reset();
                          destroyed = true;
                      }
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ready = true;
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    // The worker ends on its own once its callback returns; a new Module works.
    Module again(kAddress, 0);
    ASSERT_EQ(ConnectDirect(again, 0x0012AB3F, simulator.TcpPort(0)), aErrNone);
    again.disconnect();
}

TEST_F(CallbacksCallingTheirLink, TheCallerDisconnectsWhileACallbackRegisters) {
    // The caller's disconnect waits for the worker; the callback meanwhile takes
    // the link's locks. Neither may wait for the other for good.
    Link* link = module->getLink();
    std::atomic<int> calls{0};
    StreamCallback other;
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 0x20, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      ++calls;
                      link->registerStreamCallback(kAddress, kSystem, 0x21, 0, calls % 2, other, nullptr);
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return calls > 5; }));
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        module->disconnect();
        finished = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return finished.load(); }, 20000)) << "disconnect and callback wait for each other";
    if (!finished)
        caller.detach(); // a deadlock: the test has failed; do not hang on it
    else
        caller.join();
}

// The callback queue's 4096 slots are made when a link first streams: a link
// (a Module) that never does carries none of it.
// A router and the module behind it share one engine link: each keeps its
// streams, whichever registers or removes its own.
TEST(StreamingRouted, ARouterAndItsModuleKeepTheirStreamsOnOneEngineLink) {
    const uint8_t kRouter = 6, kBehind = 10;
    sim::Simulator simulator;
    sim::ModuleDescription r;
    r.serial = 0xD272031D;
    r.address = kRouter;
    r.model = 15;
    sim::SimModule& routerDevice = simulator.Add(r);
    sim::ModuleDescription b;
    b.serial = 0x2181F0EE;
    b.address = kBehind;
    b.model = 14;
    simulator.AddRouted(0, b);
    Module router(kRouter, 0);
    ASSERT_EQ(ConnectDirect(router, r.serial, simulator.TcpPort(0)), aErrNone);
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
    Module behind(kBehind, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(router), aErrNone);
    ASSERT_EQ(behind.getLink()->getLinkId(), router.getLink()->getLinkId());

    std::atomic<int> routerCalls{0}, behindCalls{0};
    StreamCallback countRouter = [&](const aPacket*, void*) -> uint8_t { return ++routerCalls, 0; };
    StreamCallback countBehind = [&](const aPacket*, void*) -> uint8_t { return ++behindCalls, 0; };
    sim::StreamSource routerSource = source(0x11, 3), behindSource = source(0x12, 3);
    // Both samples come in on the router's connection, as routed packets do.
    auto sendBoth = [&] {
        EXPECT_TRUE(routerDevice.Send({kRouter, sim::Streamer::Sample(kRouter, routerSource, 1, 0)}));
        EXPECT_TRUE(routerDevice.Send({kBehind, sim::Streamer::Sample(kBehind, behindSource, 2, 0)}));
    };
    ASSERT_EQ(router.getLink()->registerStreamCallback(kRouter, kSystem, 0x11, 0, true, countRouter, nullptr),
              aErrNone);
    ASSERT_EQ(behind.getLink()->registerStreamCallback(kBehind, kSystem, 0x12, 0, true, countBehind, nullptr),
              aErrNone);
    sendBoth();
    ASSERT_TRUE(WaitUntil([&] { return routerCalls == 1 && behindCalls == 1; })) << routerCalls << behindCalls;
    // The module behind stops streaming: the router's samples still reach its callback.
    ASSERT_EQ(behind.getLink()->registerStreamCallback(kBehind, kSystem, 0x12, 0, false, StreamCallback(), nullptr),
              aErrNone);
    sendBoth();
    ASSERT_TRUE(WaitUntil([&] { return routerCalls == 2; })) << routerCalls;
    uint32_t value = 0;
    EXPECT_EQ(router.getLink()->getStreamValue(kRouter, kSystem, 0x11, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 1u);
    // And registering again brings the module's back, beside the router's.
    ASSERT_EQ(behind.getLink()->registerStreamCallback(kBehind, kSystem, 0x12, 0, true, countBehind, nullptr),
              aErrNone);
    sendBoth();
    ASSERT_TRUE(WaitUntil([&] { return routerCalls == 3 && behindCalls == 2; })) << routerCalls << behindCalls;
    behind.disconnect();
    router.disconnect();
}

TEST(StreamTableFootprint, ALinkThatNeverStreamsCarriesNoQueue) {
    EXPECT_LT(sizeof(StreamTable), 4096u);
}

TEST_F(Streaming, NoCallbackRunsOnceTheLinkIsDisconnected) {
    std::atomic<int> calls{0};
    StreamCallback slow = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    EndLinkFirst guard{this, nullptr};
    device->Streams().AddSource(source(0x12, 3, 5000));
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 0x12, 0, true, slow, nullptr), aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return calls > 10; }));
    ASSERT_EQ(module.disconnect(), aErrNone);
    int after = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // long enough for a stray callback to show
    EXPECT_EQ(calls, after);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 0x12, 0, 0, &value), aErrNotFound);
}

} // namespace
