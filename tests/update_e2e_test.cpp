// "Updater -U" end to end over TCP/IP: the real binary against simulated
// modules on 198.51.100.1, directly and through a router, with the reference
// update server for "-G -U". Every fault the simulator can inject ends in its
// retry and success or in its failure with nothing recorded. Runs inside a
// private network namespace (tools/run-in-netns.sh): finding a device over
// TCP/IP sends multicast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/Repository.h"
#include "support/RunProcess.h"
#include "support/Signing.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

const char* kInterface = "198.51.100.1";
const uint32_t kSerial = 0x0012AB3F;

sim::ModuleDescription module(uint32_t serial, uint8_t address, uint8_t model) {
    sim::ModuleDescription d;
    d.serial = serial;
    d.address = address;
    d.model = model;
    d.major = 2;
    d.minor = 10;
    d.patch = 4;
    d.build = 99528557;
    d.bindAddress = kInterface;
    d.upgrade.blockSize = 1024;
    return d;
}

std::string settingValue(const std::string& settings, const std::string& key) {
    size_t at = settings.rfind(key + "=", 0) == 0 ? 0 : settings.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    size_t start = settings.find('=', at) + 1;
    return settings.substr(start, settings.find('\n', start) - start);
}

// The error lines meant for the user: without the diagnostic lines that are always logged.
std::string displayErrors(const std::string& err) {
    std::string out, line;
    for (size_t at = 0; at < err.size(); at += line.size() + 1) {
        line = err.substr(at, err.find('\n', at) - at);
        if (!line.empty() && line.rfind("NETWORK: ", 0) != 0) out += line + "\n";
    }
    return out;
}

size_t upgradeRequests(const sim::SimModule& device) {
    size_t count = 0;
    for (const auto& entry : const_cast<sim::SimModule&>(device).Upgrader().Requests())
        count += static_cast<size_t>(entry.second);
    return count;
}

class UpdateE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        device = &simulator.Add(module(kSerial, 6, 4));
        simulator.EnableDiscovery(kInterface);
        image = WriteUpdateImage(files / "update.deze", ImageSpec());
    }
    ProcessResult updater(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // A module rebooted by the run before is back first.
        for (size_t i = 0; i < simulator.Size(); ++i)
            EXPECT_TRUE(WaitUntil([&] { return simulator.Present(i); }, 30000));
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store.path()});
        return RunProcess(args, env, 120);
    }
    std::string settings(uint32_t serial = kSerial) {
        char name[16];
        snprintf(name, sizeof name, "%08X", serial);
        return ReadFileText(store.path() + "/updater/" + name + "/.settings");
    }
    std::string flashMismatch(sim::SimModule& m, const ImageSpec& spec = ImageSpec(), uint32_t serial = kSerial) {
        return CompareFlash(m.Upgrader().Flash(), ExpectedFlash(MakeUpdateImage(spec), serial));
    }
    void fault(const std::string& name) {
        std::string error;
        ASSERT_TRUE(device->Upgrader().SetFault(name, error)) << error;
    }

    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    TempDir store, files;
    std::string image;
};

} // namespace

TEST_F(UpdateE2E, GetThenUpdateInstallsTheDownloadAndRecordsIt) {
    TempDir repo;
    MakeRepository(repo.path(), 30000);
    UpdateServer server(repo.path());
    ASSERT_TRUE(server.Running());
    // The device runs build 99528557: the server's latest (102) is older, and
    // no build was named, so nothing is written (exit status 2: nothing to do).
    ProcessResult r = updater({"-G", "-U", "-d", "0012AB3F", "-u", server.URL()});
    ASSERT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Device 0012AB3F runs build 99528557, newer than build 102: nothing was written"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(upgradeRequests(*device), 0u);
    EXPECT_EQ(settingValue(settings(), "LATEST_TRANSFER"), "<missing>");
    // Named, the older build is installed.
    r = updater({"-U", "-b", "102", "-d", "0012AB3F", "-u", server.URL()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Updating firmware with build: 102\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTransferring loader to device\nTransferring loader block 1 of 1, 2052 bytes\n"
                         "Transferred 1 blocks, 2052 total bytes\nStarting Load on Device\n"
                         "Transferring firmware block 1 of 1, 30004 bytes\nTransferred 1 blocks, 30004 total bytes\n"
                         "Update time: "),
              std::string::npos)
        << r.out;
    deze::Image downloaded;
    std::string why;
    std::string text = RepositoryImage(repo.path(), "102");
    ASSERT_TRUE(deze::Parse(std::vector<uint8_t>(text.begin(), text.end()), downloaded, why)) << why;
    EXPECT_EQ(CompareFlash(device->Upgrader().Flash(), ExpectedFlash(downloaded, kSerial)), "");
    EXPECT_EQ(device->Upgrader().Reboots(), 1);
    EXPECT_EQ(settingValue(settings(), "LATEST_TRANSFER"), "102.deze");
    std::string date = settingValue(settings(), "LAST_TRANSFER_DATE");
    EXPECT_EQ(date.size(), 24u) << date;

    // Without -G and -b: the server's latest, held in the store, is chosen, and
    // installed only when it is not older than what the device runs.
    r = updater({"-U", "-d", "0012AB3F", "-u", server.URL()});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating firmware with build: 102\n"), std::string::npos) << r.out;
    r = updater({"-U", "-b", "102", "-d", "0012AB3F", "-u", server.URL()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(device->Upgrader().Reboots(), 2);

    // A file named with -f is recorded as it was given.
    r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch(*device).rfind("the flash holds", 0), 0u) << "the old image's bytes stay beside";
    EXPECT_EQ(settingValue(settings(), "LATEST_TRANSFER"), image);
    // The module now runs what the image carried.
    EXPECT_EQ(device->Firmware().build, 99528558u);
}

TEST_F(UpdateE2E, ThroughARouterTheModuleBehindItIsUpdated) {
    sim::SimModule& router = simulator.Add(module(0xD272031D, 6, 15));
    ImageSpec spec;
    spec.model = "ControlM1";
    sim::SimModule& routed = simulator.AddRouted(1, module(0x2181F0EE, 10, 14));
    std::string path = WriteUpdateImage(files / "controlm1.deze", spec);
    ProcessResult r = updater({"-U", "-d", "2181F0EE", "-r", "D272031D", "-f", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch(routed, spec, 0x2181F0EE), "");
    EXPECT_EQ(routed.Upgrader().Reboots(), 1);
    EXPECT_EQ(router.Upgrader().Reboots(), 0);
    // A device without a store entry gets none from an update.
    EXPECT_EQ(ReadFileText(store.path() + "/updater/2181F0EE/.settings"), "");

    r = updater({"-U", "-d", "2181F0AA", "-r", "D272031D", "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Module address required for indirect firmware update, could not find serial number "
                     "[0x2181F0AA] on network\n");
}

TEST_F(UpdateE2E, InjectedFaultsEndInTheirRetryAndSuccessOrInTheirFailure) {
    // A store entry with settings of its own, which a failure must leave as they are.
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/0012AB3F"}).status, 0);
    WriteFileText(store.path() + "/updater/0012AB3F/.settings", "LATEST_DOWNLOAD=7.deze\n");
    struct Case {
        std::vector<std::string> faults;
        bool succeeds;
        std::string out; // a line the output must hold
        std::string err; // the error lines for the user, exactly
    } cases[] = {
        {{"drop-data:30"}, true, "  Retry 1\n", ""},
        {{"wrong-count:5"}, true, "Update time: ", ""},
        {{"bad-sum:3"}, true, "  Retry 3\n", ""},
        {{"refuse-write:1"}, true, "  Retry 1\n", ""},
        {{"load-drop:2"}, true, "Update time: ", ""},
        {{"load-vanish:1"}, true, "Update time: ", ""},
        {{"load-silent"}, true, "Update time: ", ""},
        // A passing refusal costs a try.
        {{"refuse-prepare:1"}, true, "  Retry 1\n", ""},
        // A reply later than the host waits costs one try, and never answers a later request.
        {{"late:write:1:1300"}, true, "  Retry 1\n", ""},
        {{"late:sum:2:1900"}, true, "  Retry 1\n", ""},
        {{"late:data:40:1300"}, true, "  Retry 1\n", ""},
        {{"late:prepare:1:1300"}, true, "Update time: ", ""}, // the loader's: a time-out it tolerates
        {{"late:sum:1:1300"}, true, "  Retry 1\n", ""},       // the loader's SUM: its block is tried again
        {{"late:init:1:1300"}, true, "Update time: ", ""},
        // A loader that drops its link a while after answering LOAD, or a device back at once after REBOOT.
        {{"load-drop-after:400:1000"}, true, "Update time: ", ""},
        {{"load-drop-after:900:500"}, true, "Update time: ", ""},
        {{"reboot-ms:100"}, true, "Update time: ", ""},
        {{"refuse-prepare:0"},
         false,
         "  Retry 4\n",
         "Update failed at firmware block 1 of 2 after 5 tries: PREPARE refused with status 1 [29, "
         "aErrInvalidOption]\n"},
        {{"bad-sum:5"}, false, "  Retry 4\n", "sum"},
        {{"short-init"},
         false,
         "Updating from Dezefile: ",
         "Update failed at loader INIT: INIT answered with 5 data bytes [24, aErrPacket]\n"},
        {{"loader-bad-sum:5"}, false, "Transferred 0 blocks, 0 total bytes\n", "sum"},
        {{"stay-after-reboot"},
         false,
         "Transferred 2 blocks, 24008 total bytes\n",
         "Update failed after REBOOT: the device did not restart within 1500 ms of REBOOT [18, aErrTimeout]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults[0]);
        fault("none");
        for (const std::string& f : c.faults)
            fault(f);
        int rebootsBefore = device->Upgrader().Reboots();
        int loadsBefore = device->Upgrader().Requests()[2];
        std::string before = settings();
        ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image}, {"UPDATER_TEST_REBOOT_DROP_MS=1500"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.out << r.err;
        if (c.err == "sum") {
            // One line that names the block and the sums that differ.
            std::string errors = displayErrors(r.err);
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
            EXPECT_NE(errors.find(" block 1 of "), std::string::npos) << errors;
            EXPECT_NE(errors.find("the device's sum "), std::string::npos) << errors;
        } else {
            EXPECT_EQ(displayErrors(r.err), c.err) << r.err;
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.succeeds) {
            EXPECT_EQ(flashMismatch(*device), "");
            EXPECT_EQ(settingValue(settings(), "LATEST_TRANSFER"), image);
        } else {
            EXPECT_EQ(settings(), before) << "nothing recorded";
            EXPECT_EQ(r.out.find("Update time: "), std::string::npos);
        }
        if (c.faults[0] == "loader-bad-sum:5") {
            EXPECT_EQ(device->Upgrader().Requests()[2], loadsBefore);
        }
        if (c.faults[0] == "stay-after-reboot") {
            EXPECT_EQ(device->Upgrader().Reboots(), rebootsBefore + 1);
        }
        // The next case starts from a device that runs its application again.
        if (!c.succeeds && device->Upgrader().LoaderRunning()) {
            fault("none");
            ASSERT_EQ(updater({"-U", "-d", "0012AB3F", "-f", image}).status, 0);
        }
    }
}

TEST_F(UpdateE2E, ImagesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        ImageSpec spec;
        std::vector<std::string> extra;
        std::string err;
    };
    ImageSpec none, other, foreign, ok;
    none.firmware = {};
    other.model = "HubPro3c";
    foreign.serialized = false;
    foreign.serial = "40F5849A";
    const Case cases[] = {
        {"no firmware blocks", none, {}, "Dezefile failed validation\n"},
        {"no firmware blocks, override", none, {"-OVERRIDE"}, "Dezefile failed validation\n"},
        {"another model",
         other,
         {},
         "Connected device model and Deze file model do not match [HubLite2x4] (0)\nDezefile failed validation\n"},
        {"another device's image", foreign, {}, "Dezefile failed validation\n"},
    };
    for (const Case& c : cases) {
        size_t before = upgradeRequests(*device);
        std::string path = WriteUpdateImage(files / "refused.deze", c.spec);
        std::vector<std::string> args = {"-U", "-d", "0012AB3F", "-f", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = updater(args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(upgradeRequests(*device), before) << c.name << ": nothing sent";
    }
    // A firmware block without its load address.
    deze::Image broken = MakeUpdateImage(ok);
    broken.blocks.push_back(deze::Block{deze::Firmware, 0, {0, 0, 1}});
    deze::WriteFile(files / "short.deze", deze::Compose(broken));
    ASSERT_TRUE(SignTestImage(files / "short.deze"));
    size_t before = upgradeRequests(*device);
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", files / "short.deze", "-OVERRIDE"});
    EXPECT_EQ(r.err, "Dezefile failed validation\n");
    EXPECT_EQ(upgradeRequests(*device), before);
    // Firmware blocks that are only their load address would write nothing.
    ImageSpec bare;
    bare.serialized = false;
    bare.serial = "0012AB3F";
    deze::Image empty = MakeUpdateImage(bare);
    empty.blocks.erase(std::remove_if(empty.blocks.begin(), empty.blocks.end(),
                                      [](const deze::Block& b) { return b.type == deze::Firmware; }),
                       empty.blocks.end());
    empty.blocks.push_back(deze::Block{deze::Firmware, 0, {0, 0, 0, 0}});
    deze::WriteFile(files / "empty.deze", deze::Compose(empty));
    ASSERT_TRUE(SignTestImage(files / "empty.deze"));
    before = upgradeRequests(*device);
    r = updater({"-U", "-d", "0012AB3F", "-f", files / "empty.deze"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Dezefile failed validation\n");
    EXPECT_EQ(upgradeRequests(*device), before);
    // A reboot bound for tests that is not a positive number is ignored: a good update stays good.
    r = updater({"-U", "-d", "0012AB3F", "-f", image}, {"UPDATER_TEST_REBOOT_DROP_MS=yes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A serial number that cannot be read matches nothing: refused, with the read's code in the log.
    device->SetHandler(3, [](sim::SimModule& m, const sim::Packet& request) {
        if (request.data.size() >= 2 && (request.data[1] & 0x3F) == 9)
            m.Send({request.address, {3, 9, uint8_t(0x80 | (request.data[2] & 0x1F)), 29}});
    });
    before = upgradeRequests(*device);
    r = updater({"-X", "1", "-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Deze serial number and connected device don't match (29).\nDezefile failed validation\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(upgradeRequests(*device), before);
    device->SetHandler(3, [](sim::SimModule& m, const sim::Packet& request) { sim::systemHandler(m, request); });
    // With -OVERRIDE another model's image goes on.
    r = updater({"-U", "-d", "0012AB3F", "-f", WriteUpdateImage(files / "pro.deze", other), "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A device that is not there.
    r = updater({"-U", "-d", "0BADF00D", "-f", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to connect to module [0BADF00D]\n");
}

TEST_F(UpdateE2E, AnInterruptedUpdateLeavesTheStoreAndCompletesWhenRunAgain) {
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/0012AB3F"}).status, 0);
    // The device's chip identifier is on record already (an update records it before LOAD, for
    // a loader it may leave behind): what an interrupted update must not change is the rest.
    const uint32_t* w = device->Description().fingerprint;
    char chipId[40];
    snprintf(chipId, sizeof chipId, "%08X:%08X:%08X:%08X", w[0], w[1], w[2], w[3]);
    WriteFileText(store.path() + "/updater/0012AB3F/.settings",
                  std::string("CHIP_ID=") + chipId + "\nLATEST_DOWNLOAD=7.deze\n");
    ImageSpec big;
    big.firmware = {200000};
    std::string path = WriteUpdateImage(files / "big.deze", big);
    // Stopped in the loader upload, and in the middle of the firmware.
    for (int data : {20, 2000}) {
        for (int signal : {SIGINT, SIGTERM}) {
            std::string before = settings();
            device->ClearReceived();
            ChildProcess run({UPDATER_BIN, "-U", "-d", "0012AB3F", "-f", path, "-i", store.path()}, files / "log");
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return device->Count([](const sim::Packet& p) {
                        return p.data.size() > 2 && p.data[0] == 95 && p.data[1] == 1;
                    }) >= static_cast<size_t>(data);
                },
                60000));
            kill(run.Pid(), signal);
            run.Stop();
            EXPECT_EQ(settings(), before);
            EXPECT_EQ(ReadFileText(files / "log").find("Update time"), std::string::npos);
        }
    }
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch(*device, big), "");
    EXPECT_EQ(settingValue(settings(), "LATEST_TRANSFER"), path);
}

TEST_F(UpdateE2E, UpdatesRunAtOnceEachFindTheirModule) {
    // Discovery replies come to one port of the host: several updaters at once
    // must not take each other's.
    std::vector<uint32_t> serials = {kSerial};
    for (uint32_t serial : {0x00A00001u, 0x00A00002u, 0x00A00003u}) {
        simulator.Add(module(serial, 6, 4));
        serials.push_back(serial);
    }
    std::vector<ProcessResult> results(serials.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < serials.size(); ++i) {
        char text[16];
        snprintf(text, sizeof text, "%08X", serials[i]);
        std::string serial = text;
        runs.emplace_back([this, i, serial, &results] {
            results[i] = RunProcess({UPDATER_BIN, "-U", "-d", serial, "-f", image, "-i", store / serial}, {}, 120);
        });
    }
    for (std::thread& run : runs)
        run.join();
    for (size_t i = 0; i < serials.size(); ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
        EXPECT_EQ(flashMismatch(*simulator.Find(serials[i]), ImageSpec(), serials[i]), "") << i;
    }
}

TEST_F(UpdateE2E, ADeviceBeingUpdatedByAnotherProcessIsRefusedUntilItsLockIsFreed) {
    // This process stands for another update of the device: it holds the
    // device's update lock (a file in its store folder, flock).
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/0012AB3F"}).status, 0);
    int lock = open((store.path() + "/updater/0012AB3F/.update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("Device 0012AB3F is being updated by another process"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(upgradeRequests(*device), 0u);
    close(lock); // as the kernel does when the holder ends
    r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch(*device), "");
}

// A loader that does not know its unit's serial number answers as DEADDEAD
// at the device's address. An address is no proof of a unit: the loader is
// written only when it reports the chip identifier the device reported
// before LOAD; without one it is refused, and the flash keeps what it had.
TEST_F(UpdateE2E, ALoaderAnsweringDeaddeadIsWrittenOnlyWhenItsChipIdentifierIsTheDevices) {
    device->Upgrader().SetAnonymousLoader(true);
    ProcessResult r = updater({"-X", "0x1", "-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flashMismatch(*device), "");
    // The store keeps the words, for a loader an interrupted update leaves behind.
    EXPECT_EQ(settingValue(settings(), "CHIP_ID").size(), 35u) << settings();

    sim::Segments before = device->Upgrader().Flash();
    device->SetAnswersChipId(false);
    ImageSpec other;
    other.build = "99528600";
    std::string second = WriteUpdateImage(files / "second.deze", other);
    r = updater({"-U", "-d", "0012AB3F", "-f", second});
    device->SetAnswersChipId(true);
    device->Upgrader().SetAnonymousLoader(false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The store knows the device's words from the first run; the loader does not report any.
    EXPECT_NE(r.err.find("A loader at the device's network address answers as DEADDEAD, and nothing ties it to "
                         "device 0012AB3F (it does not report its chip identifier): nothing was written to it. If it "
                         "is the unit you mean, update it on purpose with -d DEADDEAD"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Transferring firmware block"), std::string::npos) << r.out;
    EXPECT_TRUE(device->Upgrader().Flash() == before);
}

// An update that failed in the firmware stage leaves the unit in a loader that
// answers as DEADDEAD, yet is still found under its serial number on the
// network: the next run finishes it there only when the chip identifier the
// store recorded ties it to the device.
TEST_F(UpdateE2E, ALoaderLeftBehindAnsweringDeaddeadIsFinishedOnlyWhenItsChipIdentifierIsOnRecord) {
    device->Upgrader().SetAnonymousLoader(true);
    fault("refuse-prepare:0");
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    fault("none");
    ASSERT_TRUE(device->Upgrader().LoaderRunning());
    // A store with no record of it: nothing ties the loader to the device.
    TempDir other;
    r = RunProcess({UPDATER_BIN, "-U", "-d", "0012AB3F", "-f", image, "-i", other.path()}, {}, 120);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("answers as DEADDEAD, and nothing ties it to device 0012AB3F"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    // The store that recorded its chip identifier before LOAD.
    r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Device 0012AB3F answers as its loader (DEADDEAD): updating it there"), std::string::npos)
        << r.out;
    EXPECT_EQ(flashMismatch(*device), "");
}
