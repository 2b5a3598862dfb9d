// The USB transport, USB discovery and "Updater -D" against the simulator's
// virtual USB bus (tests/data/usb_fleet.txt). Runs under orvane-sim --run
// (tests/usb/run-with-usb-sim.sh), which steers the bus through its control
// socket: unplugging, failing and stalling IN transfers, reading back what
// the host wrote.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "Module.h"
#include "aLink.h"
#include "aStreamUSB.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"
#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/Wait.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const std::string kRow0012 = "    0012AB3F  06       06      HubLite2x4     2.10.4 (  99528558)         Bench";
const std::string kRow40F5 = "    40F5849A  08       08      HubPro3c       2.10.3 (  99528556)         ";
const std::string kRow5A5A = "    5A5A5A5A  0A       0A      SwitchPro3p    2.11.0 (  99528560)         ";

ProcessResult updater(std::vector<std::string> args) {
    static TempDir store;
    args.insert(args.begin(), UPDATER_BIN);
    args.insert(args.end(), {"-i", store.path()});
    return RunProcess(args, {}, 60);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The table's rows, as a set: the bus lists devices in its own order.
std::set<std::string> rows(const std::string& out) {
    std::vector<std::string> all = lines(out);
    return std::set<std::string>(all.begin() + std::min<size_t>(4, all.size()), all.end());
}

// A module as the updater makes one: a direct link, no network broker.
aErr connectUsb(Module& module, uint32_t serial) {
    Tavrin::Orvane::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    return err != aErrNone ? err : module.connect(USB, serial);
}

bool ueiWorks(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    return system.getModel(&model) == aErrNone && model == 13;
}

uint32_t count(const linkSpec*, bool* found, void* ref) {
    *found = true;
    ++*static_cast<uint32_t*>(ref);
    return 1;
}

} // namespace

TEST(Usb, DeviceTableListsOnlyOrvaneModules) {
    ProcessResult r = updater({"-D"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0] + "\n", kVersion);
    EXPECT_EQ(out[1], "Searching for Orvane devices");
    EXPECT_EQ(out[2], "Discovered Devices: (USB)");
    EXPECT_EQ(out[3], kUsbHeader);
    // Serial strings of 7 and 9 characters, in lower case, and product 0x8001 are not modules.
    EXPECT_EQ(rows(r.out), (std::set<std::string>{kRow0012, kRow40F5, kRow5A5A}));
    EXPECT_EQ(updater({"-D", "-t", "USB"}).out, r.out);
}

TEST(Usb, DeviceHeldByAnotherProgramShowsTheErrorRow) {
    TempDir dir;
    ChildProcess holder({USB_HOLDER_BIN, "40F5849A"}, dir / "holder.log");
    ASSERT_NE(holder.WaitForLine("held"), "") << holder.Log();
    ProcessResult r = updater({"-D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rows(r.out),
              (std::set<std::string>{kRow0012, kRow5A5A,
                                     "    40F5849A  [Error (25): Is someone else connected to this device?]"}));
    // Its own open is refused as busy.
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &stream), aErrBusy);
    EXPECT_EQ(stream, nullptr);
    aStream_Destroy(&stream);
    // Once the other program has gone (killed, without releasing), the device is free again.
    holder.Stop();
    ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream), aErrNone);
    aStream_Destroy(&stream);
}

TEST(Usb, UnpluggedModuleIsNoLongerListed) {
    ASSERT_EQ(Control("unplug 0012AB3F"), "");
    ProcessResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(rows(r.out), (std::set<std::string>{kRow40F5, kRow5A5A}));
    linkSpec* gone = aDiscovery_FindModule(USB, 0x0012AB3F, aDISCOVERY_LOOPBACK);
    EXPECT_EQ(gone, nullptr);
    // Plugged back under another serial number, it is found as that one (a new process sees the bus afresh).
    ASSERT_EQ(Control("replug 0012AB3F 0012AB40"), "");
    ProcessResult back = updater({"-D", "-t", "USB"});
    EXPECT_EQ(rows(back.out).size(), 3u) << back.out;
    EXPECT_NE(back.out.find("    0012AB40  06"), std::string::npos) << back.out;
    ASSERT_EQ(Control("unplug 0012AB40"), "");
    ASSERT_EQ(Control("replug 0012AB40 0012AB3F"), "");
    // This process's USB context may have missed the hotplug events; a fresh one sees the device again.
    Orvane_libusb_exit();
    linkSpec* again = aDiscovery_FindModule(USB, 0x0012AB3F, aDISCOVERY_LOOPBACK);
    EXPECT_NE(again, nullptr);
    aLinkSpec_Destroy(&again);
}

TEST(Usb, OpenErrorsAndEnumeration) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0x12345678, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0x44444444, &stream), aErrNotFound); // its serial string is lower case
    EXPECT_EQ(stream, nullptr);
    uint32_t found = 0;
    aDiscovery_EnumerateModules(
        USB, [](const linkSpec* s, bool* f, void* r) { return count(s, f, r) != 0; }, &found, aDISCOVERY_LOOPBACK);
    EXPECT_EQ(found, 3u);
    linkSpec* spec = aDiscovery_FindModule(USB, 0x5A5A5A5A, aDISCOVERY_LOOPBACK);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->model, 13u);
    EXPECT_EQ(spec->t.usb.usbId, 0x5A5A5A5Au);
    EXPECT_EQ(spec->module, 0u);
    aLinkSpec_Destroy(&spec);
}

TEST(Usb, MachineWhereLibusbCannotStartFindsNothingAndOpensNothing) {
    // Without a USB context there is nothing to enumerate and nothing to open: no crash, plain answers.
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {"LD_PRELOAD=" NO_LIBUSB_LIB,
                                    std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    static TempDir store;
    ProcessResult r = RunProcess({UPDATER_BIN, "-D", "-i", store.path()}, env, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "Searching for Orvane devices\nDiscovered Devices: (USB)\n    No devices found.\n");
    ProcessResult held = RunProcess({USB_HOLDER_BIN, "0012AB3F"}, env, 60);
    EXPECT_EQ(held.out, "error 30\n"); // aErrResource
}

TEST(Usb, WritesGoOutOneMaxPacketAtATimeAnd512As511) {
    struct Case {
        const char* serial;
        size_t length;
        std::string transfers;
    } cases[] = {{"0012AB3F", 1024, "511 511 2"}, {"40F5849A", 100, "64 36"}, {"0012AB3F", 600, "511 89"}};
    for (const Case& c : cases) {
        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateUSB(static_cast<uint32_t>(strtoul(c.serial, nullptr, 16)), &stream), aErrNone);
        std::string before = Control(std::string("out-transfers ") + c.serial);
        // Bytes with odd addresses: the module takes them as noise and answers nothing.
        std::vector<uint8_t> bytes(c.length, 0x01);
        EXPECT_EQ(aStream_Write(stream, bytes.data(), bytes.size()), aErrNone);
        std::string after = Control(std::string("out-transfers ") + c.serial);
        EXPECT_EQ(after.substr(std::min(after.size(), before.size())), (before.empty() ? "" : " ") + c.transfers)
            << c.serial << " " << c.length;
        aStream_Destroy(&stream);
    }
}

TEST(Usb, StreamReportsToleratedErrorsAsNothingYetAndFailsForGoodOnTheFifth) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x5A5A5A5A, &stream), aErrNone);
    ASSERT_EQ(Control("fail-in 5A5A5A5A 6"), "");
    uint8_t byte = 0x55;
    // No byte is delivered for a tolerated error: the reader is told nothing has come yet.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << i;
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    // Failed for good: later reads and writes fail without touching the device.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrIO);
    EXPECT_EQ(Control("fail-in 5A5A5A5A 0"), "");
    aStream_Destroy(&stream);
}

TEST(Usb, LinkSynchronisesExchangesUeisAndAnswersHeartbeats) {
    Module module(2, 0);
    ASSERT_EQ(connectUsb(module, 0x5A5A5A5A), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 10);
    EXPECT_TRUE(ueiWorks(module));
    ASSERT_EQ(Control("claimed 5A5A5A5A"), "1");
    std::string before = Control("heartbeats 5A5A5A5A");
    ASSERT_EQ(Control("heartbeat 5A5A5A5A 1"), "");
    WaitUntil([&] { return Control("heartbeats 5A5A5A5A") != before; });
    EXPECT_NE(Control("heartbeats 5A5A5A5A"), before);
    EXPECT_EQ(Control("heartbeats 5A5A5A5A").substr(Control("heartbeats 5A5A5A5A").find(' ')), " 0"); // none wrong
    // A second link to the same device shares the engine link.
    aLinkId first = aLink_CreateUSB(0x5A5A5A5A);
    aLinkId second = aLink_CreateUSB(0x5A5A5A5A);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    aLink_Destroy(&first);
    aLink_Destroy(&second);
    EXPECT_TRUE(ueiWorks(module));
    module.disconnect();
    EXPECT_EQ(Control("claimed 5A5A5A5A"), "0");
}

TEST(Usb, LinkToleratesFourBulkErrorsFailsOnTheFifthAndIsRebuiltByReset) {
    Module module(2, 0);
    ASSERT_EQ(connectUsb(module, 0x5A5A5A5A), aErrNone);
    ASSERT_TRUE(ueiWorks(module));

    ASSERT_EQ(Control("fail-in 5A5A5A5A 4"), "");
    EXPECT_TRUE(ueiWorks(module));
    EXPECT_EQ(module.getLink()->getStatus(), kLinkStatusRunning);

    // A stalled IN endpoint is cleared and reading goes on.
    std::string halts = Control("cleared-halts 5A5A5A5A");
    ASSERT_EQ(Control("stall-in 5A5A5A5A"), "");
    EXPECT_TRUE(ueiWorks(module));
    EXPECT_EQ(std::stoi(Control("cleared-halts 5A5A5A5A")), std::stoi(halts) + 1);

    ASSERT_EQ(Control("fail-in 5A5A5A5A 5"), "");
    WaitUntil([&] { return module.getLink()->getStatus() == kLinkStatusIOError; });
    EXPECT_EQ(module.getLink()->getStatus(), kLinkStatusIOError);
    EXPECT_FALSE(ueiWorks(module));

    EXPECT_EQ(module.getLink()->reset(), aErrNone);
    WaitUntil([&] { return module.getLink()->getStatus() == kLinkStatusRunning; });
    EXPECT_TRUE(ueiWorks(module));
    module.disconnect();
}

TEST(Usb, KernelDriverNodeCarriesTheSameTraffic) {
    if (geteuid() != 0) GTEST_SKIP() << "linking /dev/orvane.6B6B6B6B needs root";
    std::string pty = Control("path 6B6B6B6B");
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
    const char* node = "/dev/orvane.6B6B6B6B";
    unlink(node);
    ASSERT_EQ(symlink(pty.c_str(), node), 0);
    // Gone again however the test ends: it lies in the machine's real /dev.
    struct RemoveNode {
        const char* path;
        ~RemoveNode() { unlink(path); }
    } removeNode{node};
    // The module is not on the USB bus here, so it is connected by its specifier, not by discovery.
    Module module(2, 0);
    Tavrin::Orvane::aEtherConfig config;
    config.enabled = false;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = 0x6B6B6B6B;
    spec.t.usb.usbId = 0x6B6B6B6B;
    aErr err = module.connectFromSpec(spec);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    uint32_t serial = 0;
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 14);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x6B6B6B6Bu);
    module.disconnect();
}
