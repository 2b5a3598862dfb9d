// The link engine against the device simulator, over TCP and over a
// packetized serial line on a pseudo-terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "aLink.h"
#include "aPacketDebug.h"
#include "aStreamsocket.h"
#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/Wait.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

sim::ModuleDescription module(uint32_t serial, uint8_t address, sim::Transport transport = sim::Transport::Tcp) {
    sim::ModuleDescription d;
    d.serial = serial;
    d.address = address;
    d.model = 4;
    d.transport = transport;
    return d;
}

aErr put(aLinkId link, uint8_t address, std::vector<uint8_t> data) {
    aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
    aErr err = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    return err;
}

bool isMagic(const sim::Packet& p) {
    return p.address == 0xAD && p.data.empty();
}

struct CommandFilter {
    uint8_t command;
};

bool byCommand(const aPacket* packet, void* reference) {
    return packet->dataSize > 0 && packet->data[0] == static_cast<CommandFilter*>(reference)->command;
}

} // namespace

// A TCP link to one simulated module (0012AB3F at address 6), connected and
// taken by the simulator.
class TcpLink : public ::testing::Test {
  protected:
    void SetUp() override {
        link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
        ASSERT_NE(link, 0u);
        // The simulator takes the connection on a thread of its own.
        ASSERT_TRUE(WaitUntil([&] { return device.Connected(); }));
    }
    void TearDown() override {
        if (link) aLink_Destroy(&link);
    }
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x0012AB3F, 6));
    aLinkId link = 0;
};

TEST_F(TcpLink, TcpLinkRunsAndRoutesToTheHost) {
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_TRUE(device.WaitFor(
        [](const sim::Packet& p) { return p.address == 0xAF && p.data == std::vector<uint8_t>{1}; }, 2000));
    EXPECT_EQ(device.RouteState(), 1);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(link, 0u);
    EXPECT_EQ(aLink_GetStatus(1000000), kLinkStatusInvalid);
    aLinkId unknown = 1000000;
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0u);
}

TEST(Link, FilteredReplyLeavesUnrelatedPacketsQueued) {
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x0012AB3F, 6));
    // The device answers command 0x50 with 0x50 and the request's byte, after sending something else first.
    device.SetHandler(0x50, [](sim::SimModule& m, const sim::Packet& request) {
        m.Send({6, {0x51, 0xEE}});
        m.Send({6, {0x50, request.data[1]}});
    });
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    ASSERT_NE(link, 0u);
    // The simulator takes the connection on a thread of its own.
    ASSERT_TRUE(WaitUntil([&] { return device.Connected(); }));
    ASSERT_EQ(put(link, 6, {0x50, 0x2A}), aErrNone);
    CommandFilter want{0x50};
    aPacket* reply = aLink_AwaitFirst(link, byCommand, &want, 2000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data[1], 0x2A);
    aPacket_Destroy(&reply);
    aPacket* other = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->data[0], 0x51);
    aPacket_Destroy(&other);
    // Nothing answers 0x52: the wait ends at its time-out.
    CommandFilter none{0x52};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, byCommand, &none, 200), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    aLink_Destroy(&link);
}

TEST_F(TcpLink, HeartbeatsAreAnsweredAndNeverQueued) {
    ASSERT_TRUE(device.SendHeartbeat(1));
    EXPECT_TRUE(device.WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "06 02 00 03"; }, 2000));
    ASSERT_TRUE(device.SendHeartbeat(0));
    EXPECT_TRUE(device.WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "06 02 00 02"; }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return device.HeartbeatsAnswered() == 2; }));
    EXPECT_EQ(device.HeartbeatsWrong(), 0);
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(TcpLink, UserFilterConsumesBeforeHeartbeats) {
    std::atomic<int> seen{0};
    aLink_InstallUserPacketFilter(
        link,
        [](const aPacket*, void* ref) -> uint8_t {
            (*static_cast<std::atomic<int>*>(ref))++;
            return 1;
        },
        &seen);
    device.SendHeartbeat(1);
    device.Send({6, {0x60}});
    EXPECT_TRUE(WaitUntil([&] { return seen == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.HeartbeatsAnswered(), 0);
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(TcpLink, OddAddressRestartsSynchronisation) {
    device.SetAnswerMagic(false);
    device.ClearReceived();
    ASSERT_TRUE(device.SendRaw({0xAD}));
    EXPECT_TRUE(WaitUntil([&] { return device.Count(isMagic) >= 6; }));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusSyncing);
    // Unanswered, the link asks again, but at a bounded pace (every 250 ms at most).
    size_t before = device.Count(isMagic);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t asked = device.Count(isMagic) - before;
    EXPECT_GE(asked, 6u);
    EXPECT_LE(asked, 6u * 6);
    // Answered, it is back in step.
    device.SetAnswerMagic(true);
    EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }));
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    EXPECT_EQ(aLink_GetPacket(link), nullptr); // the extra replies were drained
}

TEST(Link, StopWritesTheRouteReleaseAndSharingCounts) {
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x0012AB3F, 6));
    aLinkId first = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    aLinkId second = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    ASSERT_NE(first, 0u);
    EXPECT_EQ(second, first);
    aLinkId keep = first;
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(keep), kLinkStatusRunning);
    EXPECT_TRUE(WaitUntil([&] { return device.RouteState() == 1; }));
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(keep), kLinkStatusInvalid);
    EXPECT_TRUE(device.WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "AF 01 00"; }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return !device.Connected(); }));
}

TEST_F(TcpLink, PooledWritesCarryWholePackets) {
    aLink_EnablePooledPackets(link, true);
    device.ClearReceived();
    for (int i = 0; i < 200; ++i)
        put(link, 6, {0x70, static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(
        WaitUntil([&] { return device.Count([](const sim::Packet& p) { return p.data.size() == 8; }) == 200; }));
    auto received = device.Received();
    int index = 0;
    for (const sim::Packet& p : received)
        if (p.data.size() == 8) {
            EXPECT_EQ(p.data[1], static_cast<uint8_t>(index++));
        }
}

// The ring on its own, where no link traffic can push a record out.
TEST(PacketLog, RingBoundsAndOrder) {
    aPacketLog* log = aPacketLog_Create(64);
    ASSERT_NE(log, nullptr);
    uint8_t direction = 0, buffer[256];
    size_t length = sizeof buffer;
    EXPECT_EQ(aPacketLog_Read(log, &direction, &length, buffer), aErrNotFound);
    std::vector<uint8_t> text(61, 'x');
    EXPECT_EQ(aPacketLog_Write(log, aPACKETLOG_TEXT, text.data(), 62), aErrOverrun);
    EXPECT_EQ(aPacketLog_Write(log, aPACKETLOG_TEXT, text.data(), 61), aErrNone);
    length = 10;
    EXPECT_EQ(aPacketLog_Read(log, &direction, &length, buffer), aErrOverrun);
    length = sizeof buffer;
    EXPECT_EQ(aPacketLog_Read(log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_TEXT);
    EXPECT_EQ(length, 61u);
    // A record that does not fit pushes the oldest out, never a partial one.
    const uint8_t a[] = {1, 2, 3}, b[30] = {};
    EXPECT_EQ(aPacketLog_Write(log, aPACKETLOG_SENT, a, sizeof a), aErrNone);
    EXPECT_EQ(aPacketLog_Write(log, aPACKETLOG_RECEIVED, b, sizeof b), aErrNone);
    EXPECT_EQ(aPacketLog_Write(log, aPACKETLOG_RECEIVED, b, sizeof b), aErrNone);
    length = sizeof buffer;
    EXPECT_EQ(aPacketLog_Read(log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_RECEIVED);
    EXPECT_EQ(length, 30u);
    aPacketLog_Destroy(&log);
    EXPECT_EQ(log, nullptr);
}

TEST(Link, PacketLog) {
    sim::Simulator simulator;
    simulator.Add(module(0x0012AB3F, 6));
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    ASSERT_NE(link, 0u);
    uint8_t direction = 0, buffer[256];
    size_t length = sizeof buffer;
    EXPECT_EQ(aLink_PacketDebug_Read(link, &direction, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 4096), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 128), aErrBusy);
    // The link may log its own traffic at any moment: look for each record
    // among whatever else the log holds.
    auto findRecord = [&](uint8_t wantDirection, const std::vector<uint8_t>& want) {
        return WaitUntil([&] {
            length = sizeof buffer;
            return aLink_PacketDebug_Read(link, &direction, &length, buffer) == aErrNone &&
                   direction == wantDirection && std::vector<uint8_t>(buffer, buffer + length) == want;
        });
    };
    std::vector<uint8_t> text(4095, 'x');
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 256, text.data()), aErrOverrun);
    text.resize(61);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, text.size(), text.data()), aErrNone);
    EXPECT_TRUE(findRecord(3, text));
    put(link, 6, {0x71});
    EXPECT_TRUE(findRecord(1, {6, 1, 0x71}));
    // Disabling keeps the log and what it holds.
    ASSERT_EQ(aLink_PacketDebug_Write(link, 3, 4, reinterpret_cast<const uint8_t*>("kept")), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 128), aErrBusy);
    EXPECT_TRUE(findRecord(3, {'k', 'e', 'p', 't'}));
    aLink_Destroy(&link);
}

TEST(Link, SerialLineOnAPseudoTerminal) {
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x40F5849A, 8, sim::Transport::Serial));
    EXPECT_EQ(aLink_CreateSerial(0x40F5849A, simulator.SerialPath(0).c_str(), 300), 0u);
    aLinkId link = aLink_CreateSerial(0x40F5849A, simulator.SerialPath(0).c_str(), 115200);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    // The largest packet crosses intact, both ways.
    std::vector<uint8_t> full(28);
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<uint8_t>(0x80 + i);
    full[5] = 0; // zero bytes inside need the stuffing
    ASSERT_EQ(put(link, 8, full), aErrNone);
    EXPECT_TRUE(device.WaitFor([&](const sim::Packet& p) { return p.address == 8 && p.data == full; }, 2000));
    device.Send({8, full});
    aPacket* back = aLink_AwaitPacket(link, 2000);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back->data, back->data + back->dataSize), full);
    aPacket_Destroy(&back);
    // A corrupted frame is dropped; the next one is delivered.
    std::vector<uint8_t> bad = sim::FramePacket({8, 2, 0x61, 0x62});
    bad[1] ^= 0x10;
    device.SendRaw(bad);
    device.Send({8, {0x63}});
    CommandFilter next{0x63};
    aPacket* good = aLink_AwaitFirst(link, byCommand, &next, 2000);
    ASSERT_NE(good, nullptr);
    aPacket_Destroy(&good);
    CommandFilter broken{0x61};
    EXPECT_EQ(aLink_GetFirst(link, byCommand, &broken), nullptr);
    device.SendHeartbeat(1);
    EXPECT_TRUE(WaitUntil([&] { return device.HeartbeatsAnswered() == 1; }));
    aLink_Destroy(&link);
}

// An unplugged adapter: the far end of the line closes under a running link.
TEST(Link, SerialHangUpEndsWaitsAndDoesNotSpin) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    aLinkId link = aLink_CreateSerial(0x51A1, name, 115200);
    ASSERT_NE(link, 0u);
    close(slave);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    close(master);
    EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 10000)) << aLink_GetStatus(link);
    // A wait ends at once instead of running to its time-out.
    CommandFilter any{0x72};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, byCommand, &any, 30000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The reader rests on the dead port: far less CPU than wall time. (A
    // spinning reader uses a whole core; a busy machine only lowers that.)
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    getrusage(RUSAGE_SELF, &after);
    auto cpuUs = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    long wallUs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallStart).count());
    EXPECT_LT(cpuUs(after) - cpuUs(before), wallUs / 4);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusIOError);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST(Link, ResetRebuildsATcpLink) {
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x0012AB3F, 6));
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(WaitUntil([&] { return device.Connected(); }));
    // A dropped connection is either reset (the link connects again by itself)
    // or closed (the link reports it); a reset of the link recovers both.
    simulator.Disconnect(0);
    ASSERT_TRUE(WaitUntil([&] { return !device.Connected(); }));
    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    ASSERT_TRUE(WaitUntil([&] { return device.Connected(); }));
    device.SendHeartbeat(1);
    EXPECT_TRUE(WaitUntil([&] { return device.HeartbeatsAnswered() == 1; }));
    aLink_Destroy(&link);
}

TEST(Link, SimulatorKilledMidStreamLeavesAnErrorState) {
    TempDir dir;
    ChildProcess simulator({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,address=6,tcp=0"}, dir / "sim.log");
    std::string line = simulator.WaitForLine("module 0012AB3F tcp");
    ASSERT_FALSE(line.empty()) << simulator.Log();
    uint16_t port = static_cast<uint16_t>(atoi(line.substr(line.rfind(' ') + 1).c_str()));
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, port);
    ASSERT_NE(link, 0u);
    std::atomic<bool> sending{true};
    std::thread traffic([&] {
        while (sending) {
            put(link, 6, {0x72, 1, 2, 3});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(simulator.Pid(), SIGKILL);
    EXPECT_TRUE(WaitUntil(
        [&] {
            aLinkStatus s = aLink_GetStatus(link);
            return s == kLinkStatusIOError || s == kLinkStatusSyncing;
        },
        5000))
        << aLink_GetStatus(link);
    CommandFilter any{0x72};
    EXPECT_EQ(aLink_AwaitFirst(link, byCommand, &any, 100), nullptr);
    sending = false;
    traffic.join();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A serial link that exists is shared whatever rate a second create names;
// a rate not in the table makes no new link.
TEST(Link, SerialCreateSharesBeforeItLooksAtTheRate) {
    sim::Simulator simulator;
    simulator.Add(module(0x40F5849A, 8, sim::Transport::Serial));
    const std::string port = simulator.SerialPath(0);
    EXPECT_EQ(aLink_CreateSerial(0x40F5849A, port.c_str(), 300), 0u);
    aLinkId link = aLink_CreateSerial(0x40F5849A, port.c_str(), 115200);
    ASSERT_NE(link, 0u);
    aLinkId again = aLink_CreateSerial(0x40F5849A, port.c_str(), 300);
    EXPECT_EQ(again, link);
    aLink_Destroy(&again);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    aLink_Destroy(&link);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusInvalid);
}

// A link no transport can make again (one over a caller's own stream) is
// left running by a reset, not torn down.
TEST(Link, ResetOfALinkWithoutATransportChangesNothing) {
    sim::Simulator simulator;
    sim::SimModule& device = simulator.Add(module(0x0012AB3F, 6));
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, simulator.TcpPort(0), &stream), aErrNone);
    aLinkId link = aLink_Create(stream);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_Reset(link), aErrParam);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    ASSERT_EQ(put(link, 6, {0x71}), aErrNone);
    EXPECT_TRUE(device.WaitFor(
        [](const sim::Packet& p) { return p.address == 6 && p.data == std::vector<uint8_t>{0x71}; }, 2000));
    aLink_Destroy(&link);
}

TEST(Link, CreateFailsCleanlyWithoutADevice) {
    EXPECT_EQ(aLink_CreateTCPIP(0x1, kLoopback, 1), 0u);
    EXPECT_EQ(aLink_CreateSerial(0x2, "/dev/no-such-port", 115200), 0u);
    EXPECT_EQ(aLink_GetStatus(1), kLinkStatusInvalid); // nothing left behind under any early id
}

namespace {

// A stream that records each write and never has anything to read.
struct RecordingStream {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> writes;
};

aErr recordingGet(uint8_t*, aStreamRef) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aErrNotReady;
}
aErr recordingPut(const uint8_t* byte, aStreamRef reference) {
    auto* record = static_cast<RecordingStream*>(reference);
    std::lock_guard<std::mutex> hold(record->lock);
    record->writes.emplace_back(byte, byte + 1);
    return aErrNone;
}
aErr recordingWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    auto* record = static_cast<RecordingStream*>(reference);
    std::lock_guard<std::mutex> hold(record->lock);
    record->writes.emplace_back(bytes, bytes + count);
    return aErrNone;
}
aErr recordingDelete(aStreamRef) {
    return aErrNone;
}

} // namespace

// A set of packets leaves in order and byte for byte; on a byte stream it is
// joined into few writes, elsewhere (USB transfers, serial frames) each
// packet stays a write of its own.
TEST(Link, ASetOfPacketsIsJoinedOnlyOnAByteStream) {
    for (bool byteStream : {true, false}) {
        SCOPED_TRACE(byteStream ? "byte stream" : "packet transport");
        RecordingStream record;
        aStream* stream = aStream_Create(recordingGet, recordingPut, recordingWrite, recordingDelete, &record);
        ASSERT_NE(stream, nullptr);
        if (byteStream) aStream_SetByteStream(stream);
        aLinkId link = aLink_Create(stream);
        ASSERT_NE(link, 0u);
        ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }));
        std::vector<aPacket> set(500);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < set.size(); ++i) {
            uint8_t data[aPACKET_MAX_DATA];
            uint8_t length = static_cast<uint8_t>(1 + i % aPACKET_MAX_DATA);
            for (uint8_t k = 0; k < length; ++k)
                data[k] = static_cast<uint8_t>(i + k);
            ASSERT_EQ(aPacket_Init(&set[i], 6, length, data), aErrNone);
            expected.push_back(6);
            expected.push_back(length);
            expected.insert(expected.end(), data, data + length);
        }
        // The link's own first packet (the route to this host) goes out before the set.
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> hold(record.lock);
            bool routed = !record.writes.empty() && record.writes.back()[0] == cmdFORCEROUTE;
            if (routed) record.writes.clear();
            return routed;
        }));
        ASSERT_EQ(aLink_PutPackets(link, set.data(), set.size()), aErrNone);
        std::vector<uint8_t> seen;
        size_t writes = 0;
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> hold(record.lock);
            seen.clear();
            for (const auto& write : record.writes)
                seen.insert(seen.end(), write.begin(), write.end());
            writes = record.writes.size();
            return seen.size() >= expected.size();
        }));
        EXPECT_EQ(seen, expected);
        if (byteStream)
            EXPECT_LE(writes, expected.size() / (4096 - aPACKET_MAX_BYTES) + 1);
        else
            EXPECT_EQ(writes, set.size());
        aLink_Destroy(&link);
    }
}
