// UpdaterEntity, the upgrade protocol driver, against simulated modules over
// TCP: the requests on the wire, what reaches the simulated flash, and every
// reply a device can get wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Module.h"
#include "Simulator.h"
#include "UpdaterEntity.h"
#include "support/CaptureDisplay.h"
#include "support/Wait.h"

using namespace Tavrin::Orvane;

namespace {

// The same serial number goes into the simulated device's description and into the link spec in
// Start, so connectFromSpec reaches that device.
const uint32_t kSerial = 0x0012AB3F;

// Block size 512 is what PREPARE reports back;
// ByteArrayPiecesAndPooledPacketsWhenTheDeviceOffersThem turns on both uei and pooled, and every
// other test leaves them off.
sim::ModuleDescription description(uint16_t blockSize = 512, bool uei = false, bool pooled = false) {
    sim::ModuleDescription d;
    d.serial = kSerial;
    d.address = 6;
    d.model = 4;
    d.major = 2;
    d.minor = 10;
    d.build = 99528557;
    d.upgrade.blockSize = blockSize;
    d.upgrade.ueiData = uei;
    d.upgrade.pooled = pooled;
    return d;
}

// A loader or firmware block: the load address big-endian, then the payload.
std::vector<uint8_t> block(uint32_t address, const std::vector<uint8_t>& payload) {
    // Four address bytes come before the payload, so a 60-byte payload makes a 64-byte block.
    std::vector<uint8_t> data(4 + payload.size());
    // Shifts of 24, 16, 8, then 0 put the most significant byte first: 0x20000000 becomes 20 00 00
    // 00.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), data.begin() + 4);
    return data;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// The upgrade requests the device received, as "sub-command:data length" ("1:26" for a DATA of 26 bytes).
std::vector<std::string> upgradeRequests(const sim::SimModule& device) {
    std::vector<std::string> out;
    // Packets with fewer than two data bytes, or another command, are skipped; the length counted
    // leaves out the command and sub-command bytes.
    for (const sim::Packet& p : device.Received())
        if (p.data.size() >= 2 && p.data[0] == cmdUPGRADE)
            out.push_back(std::to_string(p.data[1]) + ":" + std::to_string(p.data.size() - 2));
    return out;
}

class Upgrade : public ::testing::Test {
  protected:
    // Each test calls this before touching entity. A failed ASSERT here returns only from Start,
    // which skips entity.init, and the test body still runs.
    void Start(const sim::ModuleDescription& d) {
        device = &simulator.Add(d);
        aEtherConfig config;
        config.enabled = false;
        config.fallback = false;
        module.setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = kSerial;
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = simulator.TcpPort(0);
        ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
        // The last argument is false: unlike the routed entity in TheWaitAfterRebootIsBounded,
        // LoaderReboot on this one waits for the link to drop.
        entity.init(&module, 0, true, false);
    }
    // The device answers upgrade requests with these replies (by sub-command) instead of its own.
    void Answer(std::map<uint8_t, std::vector<uint8_t>> replies) {
        // The map is captured by value, so the handler outlives the argument. Each call replaces
        // the previous handler, and Answer({}) hands every sub-command back to the device's own
        // upgrader.
        device->SetHandler(cmdUPGRADE, [replies](sim::SimModule& m, const sim::Packet& request) {
            // Index 1 is the sub-command, as in upgradeRequests.
            auto found = replies.find(request.data[1]);
            if (found != replies.end())
                m.Send({request.address, found->second});
            else
                m.Upgrader().Handle(m, request);
        });
    }

    sim::Simulator simulator;
    // Owned by simulator; set only by Start.
    sim::SimModule* device = nullptr;
    Module module{2, 0};
    UpdaterEntity entity;
    CaptureDisplay display;
};

} // namespace

TEST_F(Upgrade, LoaderThenFirmwareReachTheFlashPieceByPiece) {
    Start(description(512));
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    std::vector<uint8_t> loader = block(0x20000000, pattern(60, 1));
    uint16_t blockSize = 0;
    // The fourth argument is 1 for this loader block and 0 for the firmware blocks below.
    ASSERT_EQ(entity.TransferPrepare(loader.data(), loader.size(), 1, &blockSize), aErrNone);
    EXPECT_EQ(blockSize, 512);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), loader.size()), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_TRUE(device->Upgrader().LoaderRunning());
    // The loader RAM holds the payload without its 4 address bytes, at the address those bytes
    // gave.
    EXPECT_EQ(device->Upgrader().LoaderRam(), (sim::Segments{{0x20000000, pattern(60, 1)}}));
    // 60 bytes go as 26, 26 and 8, the sum follows the last chunk; no WRITE for a loader.
    EXPECT_EQ(upgradeRequests(*device), (std::vector<std::string>{"0:0", "3:5", "1:26", "1:26", "1:8", "4:0", "2:0"}));

    // Cleared so the firmware list below starts at its own PREPARE.
    device->ClearReceived();
    std::vector<uint8_t> firmware = block(0x4000, pattern(1000, 9));
    ASSERT_EQ(entity.TransferPrepare(firmware.data(), firmware.size(), 0, &blockSize), aErrNone);
    ASSERT_EQ(entity.FirmwareTransfer(firmware.data(), firmware.size(), blockSize, display), aErrNone);
    EXPECT_EQ(device->Upgrader().Flash(), (sim::Segments{{0x4000, pattern(1000, 9)}}));
    // Pieces of 512 and 488 bytes, each DATA..., SUM, WRITE of its length.
    std::vector<std::string> expected = {"3:5"};
    // The 1000-byte payload goes as pieces of 512 and 488, each cut into chunks of 26: 512 is 19 ×
    // 26 + 18 and 488 is 18 × 26 + 20.
    for (size_t piece : {512u, 488u}) {
        for (size_t left = piece; left > 0; left -= std::min<size_t>(left, 26))
            expected.push_back("1:" + std::to_string(std::min<size_t>(left, 26)));
        // SUM carries no data; WRITE carries the piece length in 2 bytes.
        expected.insert(expected.end(), {"4:0", "5:2"});
    }
    EXPECT_EQ(upgradeRequests(*device), expected);
    // The packet ends in 01 E8, which is 488, the length of the last piece, and begins with 06,
    // the device address from description().
    EXPECT_TRUE(device->WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "06 04 5F 05 01 E8"; }, 100));
    // Progress counts the whole 1004-byte block: after the first piece, 4 address bytes + 512 =
    // 516 of 1004.
    EXPECT_EQ(display.progress,
              (std::vector<std::string>{"show", std::to_string(516.0 / 1004.0), std::to_string(1.0), "hide"}));

    // REBOOT: the device drops its link, and the wait sees it.
    ASSERT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(device->Upgrader().Reboots(), 1);
    // "-" removes the spinner that "+Verifying Update" showed, as TheWaitAfterRebootIsBounded
    // checks in full.
    EXPECT_EQ(display.spinner.back(), "-Verifying Update");
}

TEST_F(Upgrade, RepliesADeviceGetsWrongFailTheStep) {
    // 40 payload bytes go as DATA chunks of 26 and 14, which is why the transfer cases expect 2
    // DATA packets.
    std::vector<uint8_t> firmware = block(0, pattern(40, 3));
    struct Case {
        const char* name;
        std::map<uint8_t, std::vector<uint8_t>> replies;
        std::function<aErr(UpdaterEntity&, uint16_t&)> step;
        aErr expected;
        // For the DATA cases, 6 is the first send plus five re-sends of the same chunk.
        size_t dataPackets; // DATA requests sent, when the step sends any
    };
    auto init = [](UpdaterEntity& e, uint16_t&) { return e.LoaderInit(); };
    // Only this step writes through size; the other steps ignore it.
    auto prepare = [&](UpdaterEntity& e, uint16_t& size) {
        return e.TransferPrepare(firmware.data(), firmware.size(), 0, &size);
    };
    auto transfer = [&](UpdaterEntity& e, uint16_t&) { return e.LoaderTransfer(firmware.data(), firmware.size()); };
    auto write = [](UpdaterEntity& e, uint16_t&) { return e.FirmwareWrite(40); };
    const Case cases[] = {
        {"INIT of five data bytes", {{0, {0x5F, 0, 0x20, 0, 0}}}, init, aErrPacket, 0},
        {"PREPARE refused", {{3, {0x5F, 7, 1, 2, 0}}}, prepare, aErrInvalidOption, 0},
        {"PREPARE without its block size", {{3, {0x5F, 7, 0, 2}}}, prepare, aErrPacket, 0},
        {"PREPARE announcing block size 0", {{3, {0x5F, 7, 0, 0, 0}}}, prepare, aErrSize, 0},
        {"SUM of another value", {{4, {0x5F, 7, 0, 0, 0, 0, 1}}}, transfer, aErrInvalidOption, 2},
        {"SUM without the whole sum", {{4, {0x5F, 7, 0, 0, 0, 3}}}, transfer, aErrPacket, 2},
        {"SUM refused", {{4, {0x5F, 7, 1, 0, 0, 0x0B, 0x5C}}}, transfer, aErrInvalidOption, 2},
        // The same chunk, re-sent five times, then the transfer gives up.
        {"DATA acknowledged one short", {{1, {0x5F, 1, 25}}}, transfer, aErrPacket, 6},
        {"DATA acknowledged without a count", {{1, {0x5F, 1}}}, transfer, aErrPacket, 6},
        {"WRITE refused", {{5, {0x5F, 7, 1}}}, write, aErrInvalidOption, 0},
        {"WRITE without a status", {{5, {0x5F, 7}}}, write, aErrPacket, 0},
    };
    Start(description(512));
    for (const Case& c : cases) {
        // Each case starts from a device that takes a loader block.
        Answer({});
        uint16_t size = 0;
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        ASSERT_EQ(entity.TransferPrepare(firmware.data(), firmware.size(), 0, &size), aErrNone);
        Answer(c.replies);
        // Cleared so the DATA count covers only the step under test.
        device->ClearReceived();
        // A value no reply announces: each failing step has to leave it alone.
        size = 77;
        EXPECT_EQ(c.step(entity, size), c.expected) << c.name;
        EXPECT_EQ(size, 77) << c.name << ": the block size is kept";
        size_t data = 0;
        for (const std::string& r : upgradeRequests(*device))
            data += r.rfind("1:", 0) == 0 ? 1 : 0;
        EXPECT_EQ(data, c.dataPackets) << c.name;
    }
    // A lost DATA reply ends the transfer at once.
    Answer({});
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // LoaderStart comes before FirmwareTransfer here, as in the other firmware transfers.
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    std::string error;
    // Only one DATA reply goes missing, and the transfer still fails at once with aErrPacket
    // instead of re-sending.
    ASSERT_TRUE(device->Upgrader().SetFault("drop-data:1", error));
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(firmware.data(), firmware.size(), 0, &size), aErrNone);
    EXPECT_EQ(entity.FirmwareTransfer(firmware.data(), firmware.size(), size, display), aErrPacket);
    // Nothing reached the flash.
    EXPECT_TRUE(device->Upgrader().Flash().empty());
}

TEST_F(Upgrade, BlocksWithoutALoadAddressAreRefusedBeforeAnythingIsSent) {
    Start(description());
    device->ClearReceived();
    // Three bytes cannot hold the 4-byte load address.
    const uint8_t three[3] = {0, 0, 1};
    uint16_t size = 0;
    EXPECT_EQ(entity.TransferPrepare(three, sizeof three, 0, &size), aErrParam);
    EXPECT_EQ(entity.LoaderTransfer(three, sizeof three), aErrParam);
    EXPECT_EQ(entity.FirmwareTransfer(three, sizeof three, 512, display), aErrParam);
    std::vector<uint8_t> good = block(0, pattern(10, 0));
    // A well-formed block still fails with aErrSize when the block size is 0.
    EXPECT_EQ(entity.FirmwareTransfer(good.data(), good.size(), 0, display), aErrSize);
    // ClearReceived at the start makes this cover all four calls.
    EXPECT_TRUE(upgradeRequests(*device).empty());
}

TEST_F(Upgrade, ByteArrayPiecesAndPooledPacketsWhenTheDeviceOffersThem) {
    Start(description(512, true, true));
    // Both checks run before LoaderInit, and the transfer below takes the byte-array path.
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_TRUE(entity.UEIDataSupported());
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    device->ClearReceived();
    std::vector<uint8_t> firmware = block(0x10000, pattern(1000, 5));
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(firmware.data(), firmware.size(), 0, &size), aErrNone);
    ASSERT_EQ(entity.FirmwareTransfer(firmware.data(), firmware.size(), size, display), aErrNone);
    EXPECT_EQ(device->Upgrader().Flash(), (sim::Segments{{0x10000, pattern(1000, 5)}}));
    // One byte array per piece, never a DATA packet.
    EXPECT_EQ(device->Upgrader().Requests()[10], 2);
    EXPECT_EQ(device->Upgrader().Requests().count(1), 0u);
    for (const std::string& r : upgradeRequests(*device))
        EXPECT_NE(r.rfind("1:", 0), 0u) << r;

    // A device without them: the check fails, and packets carry the data.
    UpdaterEntity plain;
    // The same device and module now answer command 0x49 with this fixed reply, and a fresh
    // entity's CheckUEIDataSupport returns aErrInvalidOption for it.
    device->SetHandler(0x49, [](sim::SimModule& m, const sim::Packet& request) {
        m.Send({request.address, {0x49, 1, 95, 10, 0, 29}});
    });
    plain.init(&module, 0, true, false);
    EXPECT_EQ(plain.CheckUEIDataSupport(), aErrInvalidOption);
    EXPECT_FALSE(plain.UEIDataSupported());
}

TEST_F(Upgrade, TheWaitAfterRebootIsBounded) {
    sim::ModuleDescription d = description();
    d.faults = {"stay-after-reboot"};
    Start(d);
    // With the device staying connected after REBOOT, this limit is what ends the wait:
    // aErrTimeout, and the link is still up.
    entity.SetRebootDropLimit(600);
    EXPECT_EQ(entity.LoaderReboot(display), aErrTimeout);
    EXPECT_TRUE(module.isConnected());
    // Through a router the link is the router's: one pause, then done.
    UpdaterEntity routed;
    // The last argument true marks the link as a router's, so LoaderReboot does not wait for it to
    // drop.
    routed.init(&module, 0, true, true);
    // Cleared so only the routed entity's spinner entries are compared.
    display.spinner.clear();
    EXPECT_EQ(routed.LoaderReboot(display), aErrNone);
    EXPECT_EQ(display.spinner, (std::vector<std::string>{"+Verifying Update", "-Verifying Update"}));
}

TEST_F(Upgrade, LoaderStartFindsADeviceThatDroppedOff) {
    sim::ModuleDescription d = description();
    // LOAD goes unanswered once, and the device comes back a second later.
    d.faults = {"load-vanish:1"};
    Start(d);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // LOAD goes unanswered; the device is away a second and answers it to the host that reconnects.
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_TRUE(device->Upgrader().LoaderRunning());
    // A device that never answers LOAD: a time-out once the reconnect found nothing more.
    std::string error;
    // Clearing faults first means only load-silent is active for the second LoaderStart.
    ASSERT_TRUE(device->Upgrader().SetFault("none", error));
    ASSERT_TRUE(device->Upgrader().SetFault("load-silent", error));
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_TRUE(module.isConnected());
}
