// Store slots and factory data through Link against the simulator over TCP:
// chunking, sums, handles, the capacity rules and the device's error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "Simulator.h"
#include "support/DirectLink.h"
#include "support/Wait.h"

using namespace Tavrin::Orvane;

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class Storage : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ModuleDescription d;
        d.serial = 0x0012AB3F;
        d.address = 6;
        device = &simulator.Add(d);
        ASSERT_EQ(ConnectDirect(module, d.serial, simulator.TcpPort(0)), aErrNone);
        link = module.getLink();
    }
    std::string fault(const std::string& name) {
        std::string error;
        return device->Stores().SetFault(name, error) ? "" : error;
    }

    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    Module module{6, 0};
    Link* link = nullptr;
};

TEST_F(Storage, SlotWrittenInChunksOf25ThenReadBack) {
    device->Stores().SetSlot(1, 3, 200, {});
    std::vector<uint8_t> data = bytes(60, 1);
    ASSERT_EQ(link->loadStoreSlot(6, 1, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(device->Stores().Writes(), (std::vector<int>{25, 25, 10}));
    EXPECT_EQ(device->Stores().Slot(1, 3), data);
    uint16_t size = 0, capacity = 0;
    ASSERT_EQ(link->storeSlotSize(6, 1, 3, &size), aErrNone);
    ASSERT_EQ(link->storeSlotCapacity(6, 1, 3, &capacity), aErrNone);
    EXPECT_EQ(size, 60);
    EXPECT_EQ(capacity, 200);
    std::vector<uint8_t> back(100, 0);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(6, 1, 3, back.data(), back.size(), &length), aErrNone);
    ASSERT_EQ(length, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
}

TEST_F(Storage, ASmallBufferGetsTheFirstBytesAndOverrun) {
    device->Stores().SetSlot(0, 0, 64, bytes(20, 9));
    std::vector<uint8_t> back(16, 0xAA);
    size_t length = 0;
    EXPECT_EQ(link->unloadStoreSlot(6, 0, 0, back.data(), 10, &length), aErrOverrun);
    EXPECT_EQ(length, 10u);
    std::vector<uint8_t> first = bytes(10, 9);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), back.begin()));
    EXPECT_EQ(back[10], 0xAA); // nothing past the capacity
    // A module that sends more than was asked still writes nothing past it.
    ASSERT_EQ(fault("long-read"), "");
    EXPECT_EQ(link->unloadStoreSlot(6, 0, 0, back.data(), 10, &length), aErrOverrun);
    EXPECT_EQ(back[10], 0xAA);
}

TEST_F(Storage, SlotFaultsEndInTheirCodes) {
    device->Stores().SetSlot(0, 1, 100, bytes(30, 2));
    std::vector<uint8_t> data = bytes(30, 3), back(64);
    size_t length = 0;
    uint16_t value = 0;
    ASSERT_EQ(fault("wrong-sum"), "");
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, data.data(), data.size()), aErrIO);
    ASSERT_EQ(fault("long-write-reply"), ""); // the sum right, and a fifth data byte: still written
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, data.data(), data.size()), aErrNone);
    ASSERT_EQ(fault("none"), "");
    ASSERT_EQ(fault("refuse-open"), "");
    EXPECT_EQ(link->unloadStoreSlot(6, 0, 1, back.data(), back.size(), &length), aErrMedia);
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, data.data(), data.size()), aErrMedia);
    ASSERT_EQ(fault("none"), "");
    EXPECT_EQ(link->storeSlotSize(6, 9, 9, &value), aErrNotFound); // no such slot: the device's code
    ASSERT_EQ(fault("error:1:12"), "");
    EXPECT_EQ(link->storeSlotCapacity(6, 0, 1, &value), static_cast<aErr>(12));
    std::vector<uint8_t> tooBig = bytes(120, 4);
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, tooBig.data(), tooBig.size()), aErrOverrun);
    EXPECT_EQ(link->storeSlotSize(6, 0, 1, nullptr), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, nullptr, 3), aErrParam);
}

TEST_F(Storage, FactoryRecordsAndTheOverrunRule) {
    std::vector<uint8_t> record = bytes(26, 5);
    ASSERT_EQ(link->setFactoryData(6, 2, record.data(), record.size()), aErrNone);
    EXPECT_EQ(device->Stores().Factory(2), record);
    std::vector<uint8_t> back(64, 0);
    size_t length = 0;
    // A first reply of 26 bytes fills a 26-byte buffer: overrun; 27 bytes take it.
    EXPECT_EQ(link->getFactoryData(6, 2, back.data(), 26, &length), aErrOverrun);
    ASSERT_EQ(link->getFactoryData(6, 2, back.data(), 27, &length), aErrNone);
    EXPECT_EQ(length, 26u);
    // A longer record in several packets.
    std::vector<uint8_t> longer = bytes(60, 6);
    ASSERT_EQ(link->setFactoryData(6, 3, longer.data(), longer.size()), aErrNone);
    ASSERT_EQ(link->getFactoryData(6, 3, back.data(), back.size(), &length), aErrNone);
    ASSERT_EQ(length, 60u);
    EXPECT_TRUE(std::equal(longer.begin(), longer.end(), back.begin()));
    EXPECT_EQ(link->getFactoryData(6, 9, back.data(), back.size(), &length), aErrNotFound);
    ASSERT_EQ(fault("factory-error:12"), "");
    EXPECT_EQ(link->setFactoryData(6, 3, longer.data(), longer.size()), static_cast<aErr>(12));
}

TEST_F(Storage, AFactoryReplyTooLateForOneReadIsNotTheNextReadsAnswer) {
    std::vector<uint8_t> longer = bytes(60, 6);
    ASSERT_EQ(link->setFactoryData(6, 3, longer.data(), longer.size()), aErrNone);
    // The first reply of the next read comes 1,200 ms late (after the read's 1 s).
    std::atomic<bool> late{true}, sentLate{false};
    std::thread answer;
    device->SetHandler(94, [&](sim::SimModule& module, const sim::Packet& request) {
        if (late.exchange(false)) {
            answer = std::thread([&module, request, &sentLate] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                module.Stores().HandleFactory(module, request);
                sentLate = true;
            });
            return;
        }
        module.Stores().HandleFactory(module, request);
    });
    std::vector<uint8_t> back(128, 0);
    size_t length = 0;
    EXPECT_EQ(link->getFactoryData(6, 3, back.data(), back.size(), &length), aErrTimeout);
    ASSERT_TRUE(WaitUntil([&] { return sentLate.load(); }));
    answer.join();
    // One round trip behind it: the late reply is with the link now.
    uint16_t size = 0;
    EXPECT_EQ(link->storeSlotSize(6, 9, 9, &size), aErrNotFound);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(link->getFactoryData(6, 3, back.data(), back.size(), &length), aErrNone);
        ASSERT_EQ(length, 60u);
        EXPECT_TRUE(std::equal(longer.begin(), longer.end(), back.begin()));
    }
}

TEST_F(Storage, NothingGoesOutWithoutALink) {
    module.disconnect();
    uint16_t value = 0;
    uint8_t buffer[8];
    size_t length = 0;
    EXPECT_EQ(link->storeSlotSize(6, 0, 0, &value), aErrConnection);
    EXPECT_EQ(link->getFactoryData(6, 0, buffer, sizeof buffer, &length), aErrConnection);
}

} // namespace
