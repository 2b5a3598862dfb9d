// orvane-fleet end to end: the real program (and the Updater children it
// runs) against 24 simulated devices on the virtual USB bus, on the network
// and behind two routers (tests/data/fleet_e2e_fleet.txt), with the reference
// update server. Runs under orvane-sim --run in a private network namespace;
// the flash of every device comes through the simulator's control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "DezeImage.h"
#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/Signing.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

// The report's fields of one device, as text (strings without their quotes).
typedef std::map<std::string, std::string> Entry;

// The report holds one device object per line.
std::map<std::string, Entry> parseReport(const std::string& json) {
    std::map<std::string, Entry> devices;
    size_t at = 0;
    while ((at = json.find("{\"serial\"", at)) != std::string::npos) {
        size_t end = json.find('}', at);
        std::string object = json.substr(at + 1, end - at - 1);
        Entry entry;
        size_t key = 0;
        while ((key = object.find('"', key)) != std::string::npos) {
            size_t keyEnd = object.find('"', key + 1);
            std::string name = object.substr(key + 1, keyEnd - key - 1);
            size_t value = object.find_first_not_of(' ', object.find(':', keyEnd) + 1);
            size_t valueEnd;
            if (object[value] == '"') {
                valueEnd = object.find('"', value + 1);
                entry[name] = object.substr(value + 1, valueEnd - value - 1);
                ++valueEnd;
            } else {
                valueEnd = object.find(',', value);
                entry[name] =
                    object.substr(value, valueEnd == std::string::npos ? std::string::npos : valueEnd - value);
            }
            key = valueEnd == std::string::npos ? object.size() : valueEnd;
        }
        devices[entry["serial"]] = entry;
        at = end;
    }
    return devices;
}

const char* const kExtraDevices[] = {
    "00F1EE01 HubLite2x4", "00F1EE02 HubLite2x4", "00F1EE03 HubLite2x4", "00F1EE04 HubLite2x4", "00F1EE05 HubPro3c",
    "00F1EE06 HubPro3c",   "00F1EE11 HubLite2x4", "00F1EE12 HubLite2x4", "00F1EE13 HubLite2x4", "00F1EE14 HubLite2x4",
    "00F1EE15 HubLite2x4", "00F1EE16 HubLite2x4", "00F1EE17 HubLite2x4", "00F1EE18 HubLite2x4", "00F1EE19 HubPro3c",
    "00F1EE1A HubPro3c",   "00F1EE1B HubPro3c",   "00F1EE1C HubPro3c",   "00F1EE21 ControlM1",  "00F1EE22 ControlM1",
    "00F1EE23 ControlM1",  "00F1EE24 ControlM1"};

class FleetE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_repo = new TempDir;
        ASSERT_EQ(RunProcess({"/bin/bash", MAKE_DEMO_REPO, s_repo->path(), DEZE_TOOL_BIN, TestKeyDirectory()}).status,
                  0);
        std::string devices = ReadFileText(s_repo->path() + "/devices");
        for (const char* line : kExtraDevices)
            devices += std::string(line) + "\n";
        WriteFileText(s_repo->path() + "/devices", devices);
        s_server = new UpdateServer(s_repo->path());
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_repo;
        s_server = nullptr;
        s_repo = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_server && s_server->Running()); }

    std::vector<std::string> fleet(std::vector<std::string> args) {
        args.insert(args.begin(), ORVANE_FLEET_BIN);
        args.insert(args.end(), {"-i", store.path(), "-u", s_server->URL()});
        return args;
    }
    // The device's flash against the repository's image of that build ("" when they match).
    std::string flashMismatch(const std::string& serial, const std::string& model, const std::string& build) {
        std::string path = files / ("flash-" + serial);
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        std::vector<uint8_t> bytes;
        deze::Image image;
        std::string error;
        if (!deze::ReadFile(s_repo->path() + "/" + model + "/" + build + ".deze", bytes) ||
            !deze::Parse(bytes, image, error))
            return "no image of build " + build + " " + error;
        return CompareFlash(ReadSegments(path), ExpectedFlash(image, std::stoul(serial, nullptr, 16)));
    }

    static TempDir* s_repo;
    static UpdateServer* s_server;
    TempDir store, files;
};

TempDir* FleetE2E::s_repo = nullptr;
UpdateServer* FleetE2E::s_server = nullptr;

} // namespace

TEST_F(FleetE2E, TheWholeFleetIsListedThenUpdatedAndTheReportMatchesEveryFlash) {
    ProcessResult status = RunProcess(fleet({"status"}), {}, 300);
    ASSERT_EQ(status.status, 0) << status.out << status.err;
    for (const char* line : kExtraDevices)
        EXPECT_NE(status.out.find(std::string(line).substr(0, 8)), std::string::npos) << line << status.out;
    EXPECT_NE(status.out.find("00F1EE21  ControlM1     TCP via D272031D@4    2.10.4    99528557   -          "
                              "99528559   needed"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("00F1EE16  HubLite2x4    TCP                   2.11.0    99528558   -          "
                              "99528558   current"),
              std::string::npos)
        << status.out;

    std::string report = files / "report.json";
    ProcessResult r = RunProcess(fleet({"update", "--jobs", "8", "--report", report}), {}, 900);
    EXPECT_EQ(r.status, 1) << r.out << r.err; // two devices fail for good
    std::map<std::string, Entry> devices = parseReport(ReadFileText(report));
    EXPECT_EQ(devices.size(), 21u) << ReadFileText(report); // all but the current one and the routers
    const std::map<std::string, std::string> permanent = {{"00F1EE05", "HubPro3c"}, {"00F1EE15", "HubLite2x4"}};
    const std::vector<std::string> retried = {"00F1EE03", "00F1EE13", "00F1EE22"};
    for (const auto& device : devices) {
        const Entry& e = device.second;
        SCOPED_TRACE(device.first);
        if (permanent.count(device.first)) {
            EXPECT_EQ(e.at("result"), "failed");
            EXPECT_EQ(e.at("attempts"), "2");
            EXPECT_NE(e.at("failure"), "");
            continue;
        }
        EXPECT_EQ(e.at("result"), "updated");
        EXPECT_EQ(e.at("attempts"), std::count(retried.begin(), retried.end(), device.first) ? "2" : "1");
        EXPECT_EQ(e.at("build_after"), e.at("target_build"));
        EXPECT_EQ(flashMismatch(device.first, e.at("model"), e.at("target_build")), "");
    }
    EXPECT_EQ(devices.at("00F1EE21").at("route"), "TCP via D272031D@4");
    EXPECT_EQ(devices.at("00F1EE01").at("route"), "USB");
    EXPECT_EQ(devices.at("00F1EE01").at("version_before"), "2.10.3");
    EXPECT_EQ(devices.at("00F1EE01").at("version_after"), "2.11.0");
    EXPECT_NE(r.out.find("19 updated, 2 failed."), std::string::npos) << r.out;
}

TEST_F(FleetE2E, AnUpdateWaitsForAnotherProcessThatHoldsTheDevice) {
    // This process stands for another update of 00F1EE14: it holds the device's lock.
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/00F1EE14"}).status, 0);
    int lock = open((store.path() + "/updater/00F1EE14/.update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    ChildProcess run(fleet({"update", "--device", "00F1EE14", "--build", "99528556", "--json"}), files / "run");
    EXPECT_NE(run.WaitForLine("00F1EE14: being updated by another process; waiting for it", 120000), "") << run.Log();
    EXPECT_EQ(Control("requests 00F1EE14").find("INIT"), std::string::npos);
    close(lock);
    EXPECT_EQ(run.Wait(120000), 0) << run.Log();
    std::map<std::string, Entry> devices = parseReport(run.Log());
    ASSERT_EQ(devices.count("00F1EE14"), 1u) << run.Log();
    EXPECT_EQ(devices["00F1EE14"]["result"], "updated");
    EXPECT_EQ(devices["00F1EE14"]["attempts"], "1");
    EXPECT_EQ(flashMismatch("00F1EE14", "HubLite2x4", "99528556"), "");
}

TEST_F(FleetE2E, CtrlCLetsTheRunningUpdateEndAndSaysWhichDevicesWereNotDone) {
    std::string report = files / "report.json";
    ChildProcess run(
        fleet({"update", "--jobs", "1", "--model", "HubLite2x4", "--build", "99528557", "--report", report}),
        files / "run");
    std::string started = run.WaitForLine(": update to build 99528557 started", 300000);
    ASSERT_NE(started, "") << run.Log();
    std::string first = started.substr(0, 8);
    EXPECT_EQ(run.Interrupt(300000), 1) << run.Log();
    std::map<std::string, Entry> devices = parseReport(ReadFileText(report));
    ASSERT_EQ(devices.count(first), 1u) << ReadFileText(report);
    // The update that ran finished, and says so; every other one says it was not done.
    EXPECT_EQ(devices[first]["result"], "updated") << run.Log();
    EXPECT_EQ(flashMismatch(first, "HubLite2x4", "99528557"), "");
    size_t notDone = 0;
    for (const auto& device : devices)
        if (device.first != first) {
            EXPECT_EQ(device.second.at("result"), "not done") << device.first;
            EXPECT_EQ(device.second.at("attempts"), "0") << device.first;
            ++notDone;
        }
    EXPECT_GT(notDone, 5u);
    EXPECT_NE(run.Log().find("Not done (stopped by Ctrl+C):"), std::string::npos) << run.Log();
}
