// "Updater -U" end to end over USB: the real binary against the simulator's
// virtual USB bus (tests/data/usb_update_fleet.txt), directly, through a USB
// router, in byte-array mode, and with devices that drop off the bus when
// their loader starts and come back late or as DEADDEAD. Runs under
// orvane-sim --run (tests/usb/run-with-usb-sim.sh); faults and the flash's
// contents go through the simulator's control socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

class UsbUpdate : public ::testing::Test {
  protected:
    ProcessResult updater(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // Modules rebooted by the run before are back on the bus first.
        for (const char* serial : {"0012AB3F", "40F5849A", "D272031D"})
            EXPECT_TRUE(WaitUntil([&] { return Control(std::string("present ") + serial) == "1"; }, 30000)) << serial;
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store.path()});
        return RunProcess(args, env, 120);
    }
    std::string flashMismatch(const std::string& serial, const ImageSpec& spec) {
        std::string path = files / ("flash-" + serial);
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        return CompareFlash(ReadSegments(path), ExpectedFlash(MakeUpdateImage(spec), std::stoul(serial, nullptr, 16)));
    }
    std::string image(const ImageSpec& spec, const std::string& name = "update.deze") {
        return WriteUpdateImage(files / name, spec);
    }

    TempDir store, files;
};

} // namespace

TEST_F(UsbUpdate, DirectUpdateThenTheDeviceRunsTheNewFirmware) {
    ImageSpec spec;
    ASSERT_EQ(Control("fault 0012AB3F drop-data:50"), "");
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Retry 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    EXPECT_EQ(Control("firmware 0012AB3F"), "2.11.0 99528558 1");
    ProcessResult d = updater({"-D", "-t", "USB"});
    EXPECT_NE(d.out.find("    0012AB3F  06       06      HubLite2x4     2.11.0 (  99528558)"), std::string::npos)
        << d.out;
}

TEST_F(UsbUpdate, ByteArrayModeWhenTheDeviceOffersIt) {
    ImageSpec spec;
    spec.model = "HubPro3c";
    spec.firmware = {100000};
    ProcessResult r = updater({"-U", "-m", "-d", "40F5849A", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch("40F5849A", spec), "");
    // 100000 bytes in pieces of 4096: 25 byte arrays, and DATA packets only for the loader.
    std::string requests = Control("requests 40F5849A");
    EXPECT_NE(requests.find("10:25"), std::string::npos) << requests;
    EXPECT_NE(requests.find("1:79"), std::string::npos) << requests; // the 2048-byte loader in 26-byte chunks
}

TEST_F(UsbUpdate, ThroughAUsbRouter) {
    ImageSpec spec;
    spec.model = "ControlM1";
    ProcessResult r = updater({"-U", "-d", "2181F0EE", "-r", "D272031D", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch("2181F0EE", spec), "");
    EXPECT_EQ(Control("firmware D272031D"), "2.11.0 99528560 0");
}

TEST_F(UsbUpdate, ADeviceThatComesBackLateIsFoundAfterAFreshUsbContext) {
    ImageSpec spec;
    spec.build = "99528559";
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ASSERT_EQ(Control("fault 0012AB3F load-drop-hold"), "");
    // The module stays off the bus until the host has given up on its USB
    // context once; then it comes back, and the fresh context finds it (the
    // host sees the drop late or early: either way it reaches this step).
    ChildProcess run({UPDATER_BIN, "-X", "0x10000", "-U", "-d", "0012AB3F", "-f", image(spec), "-i", store.path()},
                     files / "update.log");
    std::string refreshed = run.WaitForLine("Failed enumeration after 3 tries, refreshing libusb context.", 90000);
    EXPECT_EQ(Control("replug 0012AB3F"), "");
    ASSERT_NE(refreshed, "") << run.Log();
    ASSERT_EQ(run.Wait(120000), 0) << run.Log();
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
}

TEST_F(UsbUpdate, ADeviceThatComesBackAsDeaddeadIsUpdatedAndReturnsUnderItsSerial) {
    ImageSpec spec;
    spec.build = "99528561";
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ASSERT_EQ(Control("fault 0012AB3F load-vanish:1"), "");
    ASSERT_EQ(Control("fault 0012AB3F deaddead"), "");
    ProcessResult r = updater({"-X", "0x100", "-U", "-d", "0012AB3F", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n"), std::string::npos) << r.err;
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ProcessResult d = updater({"-D", "-t", "USB"});
    EXPECT_NE(d.out.find("    0012AB3F  06       06      HubLite2x4     2.11.0 (  99528561)"), std::string::npos)
        << d.out;
    EXPECT_EQ(d.out.find("DEADDEAD"), std::string::npos) << d.out;
}

// A loader that answers LOAD and then comes back on USB as DEADDEAD is found
// again there; an update stopped while it is there is finished by a re-run.
TEST_F(UsbUpdate, ALoaderThatComesBackAsDeaddeadAfterItsLoadIsFoundThere) {
    ImageSpec spec;
    spec.build = "99528562";
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ASSERT_EQ(Control("fault 0012AB3F load-drop:1"), "");
    ASSERT_EQ(Control("fault 0012AB3F deaddead"), "");
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    // Stopped in the loader: the device answers only as DEADDEAD.
    spec.build = "99528563";
    ASSERT_EQ(Control("fault 0012AB3F bad-sum:100"), "");
    r = updater({"-U", "-d", "0012AB3F", "-f", image(spec)});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    r = updater({"-U", "-d", "0012AB3F", "-f", image(spec)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Device 0012AB3F answers as its loader (DEADDEAD): updating it there\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    ProcessResult d = updater({"-D", "-t", "USB"});
    EXPECT_NE(d.out.find("    0012AB3F  06       06      HubLite2x4     2.11.0 (  99528563)"), std::string::npos)
        << d.out;
}

// A device that leaves the bus and comes back at once while the host still
// waits for its transfers: the host's transfers end (as the kernel ends them),
// so the link and the update never wait for ever.
TEST_F(UsbUpdate, ADeviceBackAtOnceAfterAnUnansweredLoadNeverHangsTheUpdate) {
    ImageSpec spec;
    std::string path = image(spec);
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(Control("fault 0012AB3F none"), "");
        ASSERT_EQ(Control("fault 0012AB3F load-vanish:0"), "");
        std::vector<std::string> args = {"-U", "-d", "0012AB3F", "-f", path};
        if (run % 2) args.insert(args.begin() + 1, "-m");
        ProcessResult r = updater(args);
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
}

// A killed program leaves nothing held: the bus lets go of its claim as a
// kernel does, and the next update succeeds; and the simulator's descriptors
// do not grow with the updates it serves.
TEST_F(UsbUpdate, AKilledProgramReleasesTheDeviceAndUpdatesLeaveNoDescriptorsBehind) {
    ImageSpec spec;
    std::string path = image(spec);
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    // Back from the last test's reboot first.
    ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
    ChildProcess holder({USB_HOLDER_BIN, "0012AB3F"}, files / "holder.log");
    ASSERT_NE(holder.WaitForLine("held"), "") << holder.Log();
    EXPECT_EQ(Control("claimed 0012AB3F"), "1");
    ASSERT_EQ(kill(holder.Pid(), SIGKILL), 0);
    holder.Stop(); // reaped, as a shell reaps what it started
    EXPECT_TRUE(WaitUntil([] { return Control("claimed 0012AB3F") == "0"; }, 10000));
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
    // Descriptors after a few updates, then after as many more: no growth.
    auto descriptors = [] { return std::stoi(Control("resources")); };
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(updater({"-U", "-d", "0012AB3F", "-f", path}).status, 0);
    int before = descriptors();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(updater({"-U", "-d", "0012AB3F", "-f", path}).status, 0);
    EXPECT_LE(descriptors(), before + 2);
}

TEST_F(UsbUpdate, InjectedFaultsOverUsbEndInTheirRetryOrTheirFailure) {
    ImageSpec spec;
    std::string path = image(spec);
    struct Case {
        const char* fault;
        bool succeeds;
        const char* out; // a line the output must hold
    } cases[] = {
        {"bad-sum:2", true, "  Retry 2\n"},
        {"wrong-count:3", true, "Update time: "},
        {"refuse-write:1", true, "  Retry 1\n"},
        {"loader-bad-sum:5", false, "Transferred 0 blocks, 0 total bytes\n"},
        {"late:sum:3:1300", true, "  Retry 1\n"},
        {"late:write:1:1900", true, "  Retry 1\n"},
        {"stay-after-reboot", false, "Transferred 2 blocks, 24008 total bytes\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Control("fault 0012AB3F none"), "");
        ASSERT_EQ(Control(std::string("fault 0012AB3F ") + c.fault), "");
        ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", path}, {"UPDATER_TEST_REBOOT_DROP_MS=1500"});
        EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << c.fault << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.fault << "\n" << r.out;
        EXPECT_EQ(r.out.find("Update time: ") != std::string::npos, c.succeeds) << c.fault;
        if (c.succeeds) {
            EXPECT_EQ(flashMismatch("0012AB3F", spec), "") << c.fault;
        }
    }
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
}
