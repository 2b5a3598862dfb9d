// orvane-fleet end to end: the real program (and the Updater children it
// runs) against 28 simulated devices on the virtual USB bus, on the network
// and behind two routers (tests/data/fleet_e2e_fleet.txt), with the reference
// update server. Runs under orvane-sim --run in a private network namespace;
// the flash, the running build and the upgrade requests of every device come
// through the simulator's control socket, so each report is checked against
// what the devices really run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DezeImage.h"
#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/Signing.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

using Json = nlohmann::json;

namespace {

// Each entry is a serial and a model separated by a space. SetUpTestSuite appends one per line to
// the demo repository's devices file.
const char* const kExtraDevices[] = {
    "00F1EE01 HubLite2x4", "00F1EE02 HubLite2x4", "00F1EE03 HubLite2x4", "00F1EE04 HubLite2x4", "00F1EE05 HubPro3c",
    "00F1EE06 HubPro3c",   "00F1EE11 HubLite2x4", "00F1EE12 HubLite2x4", "00F1EE13 HubLite2x4", "00F1EE14 HubLite2x4",
    "00F1EE15 HubLite2x4", "00F1EE16 HubLite2x4", "00F1EE17 HubLite2x4", "00F1EE18 HubLite2x4", "00F1EE19 HubPro3c",
    "00F1EE1A HubPro3c",   "00F1EE1B HubPro3c",   "00F1EE1C HubPro3c",   "00F1EE21 ControlM1",  "00F1EE22 ControlM1",
    "00F1EE23 ControlM1",  "00F1EE24 ControlM1",  "00F1EE31 HubLite2x4", "00F1EE32 HubLite2x4", "00F1EE33 HubLite2x4",
    "00F1EE34 HubLite2x4"};

// Every device of the fleet file, as discovery lists it (the parked unit as its loader).
const std::vector<std::string> kFound = {"00F1EE01", "00F1EE02", "00F1EE03", "00F1EE04", "00F1EE05", "00F1EE06",
                                         "00F1EE11", "00F1EE12", "00F1EE13", "00F1EE14", "00F1EE15", "00F1EE16",
                                         "00F1EE17", "00F1EE18", "00F1EE19", "00F1EE1A", "00F1EE1B", "00F1EE1C",
                                         "D272031D", "00F1EE21", "00F1EE22", "D272031E", "00F1EE23", "00F1EE24",
                                         "00F1EE31", "00F1EE34", "00F1EE33", "DEADDEAD"};

// The report's devices by serial number.
std::map<std::string, Json> bySerial(const Json& report) {
    // A later entry with the same serial overwrites an earlier one. at() throws if devices or
    // serial is missing, and gtest reports that as a failure of the test.
    std::map<std::string, Json> devices;
    for (const Json& d : report.at("devices"))
        devices[d.at("serial").get<std::string>()] = d;
    return devices;
}

Json readReport(const std::string& path) {
    // Parsing without exceptions turns unreadable text into a discarded value. That value is
    // replaced by an empty object, so a missing report fails on at("devices") instead of crashing
    // the parse.
    Json report = Json::parse(ReadFileText(path), nullptr, false);
    return report.is_discarded() ? Json::object() : report;
}

// Where a value is an empty string (the report leaves unknown values out).
void findEmptyStrings(const Json& value, const std::string& at, std::vector<std::string>& found) {
    // Builds dotted and indexed paths as it recurses. An empty serial in the fourth device is
    // reported as report.devices[3].serial.
    if (value.is_string() && value.get<std::string>().empty()) found.push_back(at);
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            findEmptyStrings(it.value(), at + "." + it.key(), found);
    if (value.is_array())
        for (size_t i = 0; i < value.size(); ++i)
            findEmptyStrings(value[i], at + "[" + std::to_string(i) + "]", found);
}

// What the simulated device runs now: "2.11.0 99528558 REBOOTS".
struct Running {
    // Both fields stay 0 when the simulator's reply is shorter than expected, because a failed
    // extraction leaves what is not yet read untouched.
    uint32_t build = 0;
    int reboots = 0;
};
Running running(const std::string& serial) {
    // The reply is split on whitespace. The version word is read only to skip it; build and
    // reboots follow.
    std::istringstream words(Control("firmware " + serial));
    std::string version;
    Running r;
    words >> version >> r.build >> r.reboots;
    return r;
}

// Upgrade INITs the device has received since the simulator started.
int inits(const std::string& serial) {
    // Scans the whitespace-separated reply for the first word starting "0:" and returns the number
    // after the colon, so "0:3" gives 3. With no such word the result is 0.
    std::istringstream words(Control("requests " + serial));
    std::string entry;
    while (words >> entry)
        if (entry.compare(0, 2, "0:") == 0) return atoi(entry.c_str() + 2);
    return 0;
}

std::map<std::string, int> allInits() {
    std::map<std::string, int> counts;
    // DEADDEAD is left out of the counts. Tests compare the whole map before and after a run to
    // show that no device received an INIT.
    for (const std::string& serial : kFound)
        if (serial != "DEADDEAD") counts[serial] = inits(serial);
    return counts;
}

// A build of HubLite2x4 the device does not run now.
std::string anotherHubBuild(const std::string& serial) {
    // Alternates between two builds: a device on 99528557 gets 99528556, and any other gets
    // 99528557, so the result always differs from what it runs.
    return running(serial).build == 99528557 ? "99528556" : "99528557";
}

// A build of HubLite2x4 that none of the devices runs now.
std::string buildNoneRuns(const std::vector<std::string>& serials) {
    // Tries the three builds in order and returns the first that no listed device runs. Each
    // candidate queries the simulator once per serial. If every build is in use, the result is an
    // empty string.
    for (uint32_t build : {99528556u, 99528557u, 99528558u})
        if (std::none_of(serials.begin(), serials.end(),
                         [&](const std::string& s) { return running(s).build == build; }))
            return std::to_string(build);
    return "";
}

// A program on a pseudo-terminal that is its controlling terminal, as in an
// operator's SSH session; HangUp() closes the terminal as a dropped session does.
class OnTerminal {
  public:
    // Standard error goes to errors (a file), where a sanitizer's report outlives the terminal.
    OnTerminal(const std::vector<std::string>& argv, const std::string& errors) {
        // O_NOCTTY keeps the test process from taking the terminal as its own. On any failure here
        // the constructor returns with m_pid still -1.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) return;
        std::vector<char*> args;
        // The copy gives writable char pointers for execv that stay valid in the child until the
        // exec.
        std::vector<std::string> copy = argv;
        for (std::string& a : copy)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // setsid leaves the child in a new session with no terminal. Opening the slave without
            // O_NOCTTY then makes it that session's controlling terminal.
            setsid();
            int slave = open(name, O_RDWR); // the session's controlling terminal
            // Exit 126 (terminal not opened) and 127 (exec failed) show up in Wait's result and
            // tell these setup failures apart.
            if (slave < 0) _exit(126);
            winsize size{};
            // Sets a fixed 60 by 40 window size, so the program's view of the terminal size is the
            // same on every run.
            size.ws_col = 60;
            size.ws_row = 40;
            ioctl(slave, TIOCSWINSZ, &size);
            int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard input and output use the terminal. Standard error falls back to the
            // terminal if the errors file could not be opened.
            dup2(slave, 0), dup2(slave, 1), dup2(error >= 0 ? error : slave, 2);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (m_master >= 0) close(m_master);
        // A WNOHANG result of 0 means the child still runs. It is killed and reaped so that no
        // program outlives the test. A child already reaped by Wait has m_pid -1 and is skipped.
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Reads the terminal until text has appeared, at most timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs) {
        return WaitUntil(
            [&] {
                // Reads everything available, waiting up to 50 ms per poll, and keeps all of it in
                // m_seen. Text split across reads, or across calls, is still found.
                pollfd fd = {m_master, POLLIN, 0};
                while (m_master >= 0 && poll(&fd, 1, 50) > 0) {
                    char bytes[4096];
                    ssize_t n = read(m_master, bytes, sizeof bytes);
                    // A read of 0 or an error, for example once the child's side is closed, ends
                    // this round of reading.
                    if (n <= 0) break;
                    m_seen.append(bytes, static_cast<size_t>(n));
                }
                return m_seen.find(text) != std::string::npos;
            },
            timeoutMs);
    }
    void HangUp() {
        // Closing the master side hangs up the terminal, so the kernel sends SIGHUP to the
        // session's controlling process, as when a remote session drops. The -1 makes WaitFor and
        // the destructor leave the descriptor alone.
        close(m_master);
        m_master = -1;
    }
    // The exit status, -2 when a signal ended it, -1 when it did not end in time.
    int Wait(int timeoutMs) {
        int status = 0;
        // waitpid with WNOHANG returns the pid only once the child has ended, and only then is
        // status filled in.
        bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!ended) return -1;
        // The child is reaped, so the destructor must not kill or wait for it again.
        m_pid = -1;
        // A child that exits with 0 gives 0. One ended by SIGHUP or SIGKILL gives -2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    const std::string& Seen() const { return m_seen; }

  private:
    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_seen; // what it wrote
};

class FleetE2E : public ::testing::Test {
  protected:
    // Runs once for all tests of the suite: it builds the demo repository with the script, appends
    // the extra devices and starts one update server over it. Device builds left by one test carry
    // over to the next, which is why anotherHubBuild and buildNoneRuns ask the simulator rather
    // than assume a build.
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
    // Every test needs the shared server and stops at once without it.
    void SetUp() override { ASSERT_TRUE(s_server && s_server->Running()); }

    // Puts the program path first and appends this test's own store (-i) and the server URL (-u).
    // The URL is the suite server's unless one is given, as the closed-port test does.
    std::vector<std::string> fleet(std::vector<std::string> args, const std::string& url = "") {
        args.insert(args.begin(), ORVANE_FLEET_BIN);
        args.insert(args.end(), {"-i", store.path(), "-u", url.empty() ? s_server->URL() : url});
        return args;
    }
    // The device's flash against the repository's image of that build ("" when they match).
    std::string flashMismatch(const std::string& serial, const std::string& model, const std::string& build) {
        std::string path = files / ("flash-" + serial);
        // A simulator reply starting with "error" means no flash dump was written to path.
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        std::vector<uint8_t> bytes;
        deze::Image image;
        std::string error;
        if (!deze::ReadFile(s_repo->path() + "/" + model + "/" + build + ".deze", bytes) ||
            !deze::Parse(bytes, image, error))
            return "no image of build " + build + " " + error;
        // The serial is read as a hexadecimal number for the expected flash contents. The
        // repository image is the one for this model and build.
        return CompareFlash(ReadSegments(path), ExpectedFlash(image, std::stoul(serial, nullptr, 16)));
    }
    // Each named device updated by the report to build, and running it.
    void expectUpdated(const Json& report, const std::vector<std::string>& serials, const std::string& build) {
        // Flash is always compared against HubLite2x4 images, so only devices of that model can be
        // passed.
        std::map<std::string, Json> devices = bySerial(report);
        for (const std::string& serial : serials) {
            SCOPED_TRACE(serial);
            ASSERT_EQ(devices.count(serial), 1u) << report.dump(1);
            EXPECT_EQ(devices[serial].at("state"), "updated") << devices[serial].dump(1);
            // A missing build_after defaults to 0, which never equals a real build's text.
            EXPECT_EQ(std::to_string(devices[serial].value("build_after", 0u)), build);
            EXPECT_EQ(flashMismatch(serial, "HubLite2x4", build), "");
        }
    }

    static TempDir* s_repo;
    static UpdateServer* s_server;
    // Each test gets fresh directories: store for the program's state and locks, files for
    // reports, logs and flash dumps.
    TempDir store, files;
};

TempDir* FleetE2E::s_repo = nullptr;
UpdateServer* FleetE2E::s_server = nullptr;

} // namespace

TEST_F(FleetE2E, TheWholeFleetIsListedPlannedAndUpdatedAndTheReportIsTrueForEveryDevice) {
    // The status command lists every device without changing any.
    ProcessResult status = RunProcess(fleet({"status"}), {}, 300);
    // A router the server does not know and a unit in its loader are not known to be current.
    EXPECT_EQ(status.status, 1) << status.out << status.err;
    for (const std::string& serial : kFound)
        EXPECT_NE(status.out.find(serial), std::string::npos) << serial << status.out;
    // The line is matched as exact text, spacing included. The columns are serial, model, route,
    // version, running build, a dash, the server's build and the state, so any change of column
    // width breaks these checks.
    EXPECT_NE(status.out.find("00F1EE21  ControlM1     TCP via D272031D@4    2.10.4    99528557   -          "
                              "99528559   needed"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("00F1EE16  HubLite2x4    TCP                   2.11.0    99528558   -          "
                              "99528558   current"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("99528600   -          99528558   newer than the server's"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("unknown to the server"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("in its loader"), std::string::npos) << status.out;

    ProcessResult inventory = RunProcess(fleet({"status", "--json"}), {}, 300);
    Json listed = Json::parse(inventory.out, nullptr, false);
    ASSERT_FALSE(listed.is_discarded()) << inventory.out;
    // The JSON inventory has one entry per device of the discovery list, routers and the unit in
    // its loader included.
    EXPECT_EQ(bySerial(listed).size(), kFound.size()) << inventory.out;
    EXPECT_EQ(bySerial(listed)["00F1EE21"].at("state"), "needed");
    EXPECT_EQ(bySerial(listed)["D272031D"].at("state"), "unknown_to_server");

    // The plan changes nothing.
    std::map<std::string, int> before = allInits();
    std::string plan = files / "plan.json";
    // A dry run writes its plan as a report with state "planned", and the unchanged INIT counts
    // show it sent nothing to any device.
    ProcessResult dry = RunProcess(fleet({"update", "--dry-run", "--report", plan}), {}, 300);
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("00F1EE31 HubLite2x4 (TCP)  newer: runs build 99528600, newer than build 99528558"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(bySerial(readReport(plan))["00F1EE01"].at("state"), "planned");
    EXPECT_EQ(allInits(), before);

    std::string report = files / "report.json";
    std::string logs = files / "logs";
    std::string progress = files / "progress.jsonl";
    // Eight devices are updated at once. The batch text is copied into the report's batch field,
    // and progress is written as JSON lines.
    ProcessResult r = RunProcess(fleet({"update", "--jobs", "8", "--report", report, "--log-dir", logs, "--batch",
                                        "WO-1187", "--progress-json", progress}),
                                 {}, 900);
    EXPECT_EQ(r.status, 1) << r.out << r.err; // devices fail for good, or are not known to be current
    Json json = readReport(report);
    std::map<std::string, Json> devices = bySerial(json);
    EXPECT_EQ(devices.size(), kFound.size()) << json.dump(1);
    // These devices are not attempted, so each keeps its listed state with an empty attempts list.
    const std::map<std::string, std::string> left = {{"00F1EE16", "current"},
                                                     {"00F1EE31", "newer"},
                                                     {"00F1EE34", "newer"},
                                                     {"D272031D", "unknown_to_server"},
                                                     {"D272031E", "unknown_to_server"},
                                                     {"DEADDEAD", "in_loader"}};
    // These two fail on both of their two attempts. The last failure is classed as transfer with
    // code 1, its message shows no internal error name, and its log records the error.
    const std::map<std::string, std::string> permanent = {{"00F1EE05", "HubPro3c"}, {"00F1EE15", "HubLite2x4"}};
    // These succeed only on their second attempt. Every other updated device needs one.
    const std::vector<std::string> retried = {"00F1EE03", "00F1EE13", "00F1EE22"};
    for (const auto& device : devices) {
        const Json& e = device.second;
        SCOPED_TRACE(device.first + " " + e.dump());
        if (left.count(device.first)) {
            EXPECT_EQ(e.at("state"), left.at(device.first));
            EXPECT_TRUE(e.at("attempts").empty());
            continue;
        }
        if (permanent.count(device.first)) {
            EXPECT_EQ(e.at("state"), "failed");
            ASSERT_EQ(e.at("attempts").size(), 2u);
            const Json& last = e.at("attempts").back();
            EXPECT_EQ(last.at("category"), "transfer");
            EXPECT_EQ(last.at("code"), 1);
            EXPECT_EQ(last.at("error").get<std::string>().find("aErr"), std::string::npos);
            EXPECT_NE(ReadFileText(last.at("log")).find(" err "), std::string::npos);
            continue;
        }
        // This device takes the update, but its boot falls back to the old build, so the report
        // must not call it updated.
        if (device.first == "00F1EE33") {
            // Its boot fell back to the old firmware: the update ended well, the device does not run the build.
            EXPECT_EQ(e.at("state"), "unconfirmed");
            EXPECT_EQ(e.at("build_after"), 99528556);
            EXPECT_EQ(e.at("attempts").back().at("category"), "verify");
            EXPECT_EQ(running("00F1EE33").build, 99528556u);
            continue;
        }
        EXPECT_EQ(e.at("state"), "updated");
        size_t expected = std::count(retried.begin(), retried.end(), device.first) ? 2u : 1u;
        EXPECT_EQ(e.at("attempts").size(), expected);
        EXPECT_EQ(e.at("build_after"), e.at("target_build"));
        // Each updated device is checked against the simulator, not just the report: the build it
        // runs now and, through flashMismatch, its flash.
        EXPECT_EQ(running(device.first).build, e.at("target_build").get<uint32_t>());
        EXPECT_EQ(flashMismatch(device.first, e.at("model"), std::to_string(e.at("target_build").get<uint32_t>())), "");
        const Json& last = e.at("attempts").back();
        EXPECT_EQ(last.at("result"), "succeeded");
        EXPECT_GT(last.at("seconds").get<double>(), 0);
        // Each attempt's log holds the Updater command line for that device.
        EXPECT_NE(ReadFileText(last.at("log")).find(" -U -d " + device.first), std::string::npos);
    }
    // The shape: versioned, every device's route in fields, nothing empty.
    EXPECT_EQ(json.at("schema_version"), 2);
    EXPECT_FALSE(json.at("tool_version").get<std::string>().empty());
    EXPECT_TRUE(json.at("complete").get<bool>());
    EXPECT_TRUE(json.contains("host") && json.contains("started") && json.contains("ended"));
    EXPECT_EQ(json.at("summary").at("exit_status"), 1);
    // The discovery list has 28 devices. Taking away the 6 left, the 2 permanent failures and the
    // 1 unconfirmed leaves 19 updated.
    EXPECT_EQ(json.at("summary").at("states").at("updated"), 19);
    EXPECT_EQ(devices.at("00F1EE21").at("router"), "D272031D");
    EXPECT_EQ(devices.at("00F1EE21").at("bus_address"), 4);
    EXPECT_EQ(devices.at("00F1EE01").at("transport"), "USB");
    EXPECT_FALSE(devices.at("00F1EE01").contains("router"));
    EXPECT_EQ(devices.at("00F1EE01").at("version_before"), "2.10.3");
    EXPECT_EQ(devices.at("00F1EE01").at("version_after"), "2.11.0");
    // The run and each unit's place: the right one is pulled off the line.
    EXPECT_EQ(json.at("batch"), "WO-1187");
    EXPECT_NE(json.at("run_id").get<std::string>().find(json.at("host").get<std::string>()), std::string::npos);
    // usb_place must start with "1-".
    EXPECT_EQ(devices.at("00F1EE01").at("usb_place").get<std::string>().rfind("1-", 0), 0u) << devices.at("00F1EE01");
    EXPECT_FALSE(devices.at("00F1EE06").contains("usb_place")); // its port has no name
    EXPECT_EQ(devices.at("00F1EE11").at("ip").get<std::string>().rfind("198.51.100.1:", 0), 0u);
    std::vector<std::string> empty;
    // The report leaves unknown values out, so any empty string it holds is listed by its path.
    findEmptyStrings(json, "report", empty);
    EXPECT_TRUE(empty.empty()) << ::testing::PrintToString(empty);
    EXPECT_NE(r.out.find("19 updated"), std::string::npos) << r.out;
    // The same run as JSON lines, one per event, in the report's words for each state.
    std::istringstream lines(ReadFileText(progress));
    std::map<std::string, int> events;
    Json last;
    for (std::string line; std::getline(lines, line);) {
        Json e = Json::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << line;
        events[e.value("event", "")]++;
        // The finished event for 00F1EE01 must name the same state that the final report gives it.
        if (e.value("event", "") == "finished" && e.value("serial", "") == "00F1EE01") {
            EXPECT_EQ(e.at("state"), devices.at("00F1EE01").at("state")) << line;
        }
        // Keeps only the last totals event, which should show every device done.
        if (e.value("event", "") == "totals") last = e;
    }
    // "At least" because the retried devices add started and finished events of their own.
    EXPECT_GE(events["started"], 19) << ReadFileText(progress);
    EXPECT_GE(events["finished"], 19);
    EXPECT_GT(events["progress"], 0);
    // The two defaults differ, so a missing done or total field fails the check.
    EXPECT_EQ(last.value("done", -1), last.value("total", -2)) << last;
}

TEST_F(FleetE2E, WithoutTheServerNoDeviceIsCurrentAndTheRunCannotStart) {
    const std::string closed = "http://127.0.0.1:9/cgi/u"; // nothing listens on the discard port
    std::map<std::string, int> before = allInits();
    std::string report = files / "report.json";
    ProcessResult r = RunProcess(fleet({"update", "--report", report}, closed), {}, 300);
    // With the server unreachable the run ends with exit 3 before updating anything, yet it still
    // writes a report that marks each device. DEADDEAD is not checked.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::map<std::string, Json> devices = bySerial(readReport(report));
    EXPECT_EQ(devices.size(), kFound.size());
    for (const auto& device : devices) {
        if (device.first == "DEADDEAD") continue;
        EXPECT_EQ(device.second.at("state"), "server_unreachable") << device.first;
    }
    EXPECT_EQ(allInits(), before);

    ProcessResult status = RunProcess(fleet({"status"}, closed), {}, 300);
    EXPECT_EQ(status.status, 3) << status.out << status.err;
    // Without the server, status must not call any device current or needed.
    EXPECT_EQ(status.out.find("current"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("needed"), std::string::npos) << status.out;
}

TEST_F(FleetE2E, RunsThatCannotStartOrChooseNothingSaySoBeforeAnyDeviceIsTouched) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"update", "--report", "/nonexistent/report.json"}, 3, "could not write the report /nonexistent/report.json"},
        {{"update", "--log-dir", "/proc/nope"}, 3, "cannot write logs in /proc/nope"},
        {{"update", "--model", "NoSuchModel"}, 1, "No device of model NoSuchModel was found"},
        {{"update", "--resume", "/nonexistent/journal.json"}, 3, "cannot resume from /nonexistent/journal.json"},
        {{"update", "--latest", "--build", "99528557"}, 3, "--build and --latest exclude each other"},
        // What the server sends is never installed unsigned.
        {{"update", "--unsigned"}, 3, "--unsigned is not taken: every image the fleet installs comes from the update"},
        {{"update", "--device", "00F1EE16", "--build", "99528558"}, 2, "current: runs build 99528558"},
    };
    std::map<std::string, int> before = allInits();
    // c.args[1] names the case that failed. The expected text may be in standard output or
    // standard error.
    for (const Case& c : cases) {
        ProcessResult r = RunProcess(fleet(c.args), {}, 300);
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.says << "\n" << r.out << r.err;
    }
    // None of the refused runs sent an INIT to any device.
    EXPECT_EQ(allInits(), before);
}

TEST_F(FleetE2E, ADeviceIsNeverTakenDownUnlessTheOlderBuildIsNamedAndAllowed) {
    std::string report = files / "report.json";
    // 00F1EE34 runs a build newer than the server's. Neither --latest nor a named older build
    // without --allow-older moves it, and each run ends with 2 for nothing to do.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"update", "--device", "00F1EE34", "--latest", "--report", report},
             {"update", "--device", "00F1EE34", "--build", "99528556", "--report", report}}) {
        ProcessResult r = RunProcess(fleet(args), {}, 300);
        EXPECT_EQ(r.status, 2) << r.out << r.err; // nothing to do
        EXPECT_EQ(bySerial(readReport(report))["00F1EE34"].at("state"), "newer") << r.out;
    }
    EXPECT_EQ(inits("00F1EE34"), 0);
    EXPECT_EQ(running("00F1EE34").build, 99528600u);

    // Naming the older build and allowing it is the only way the device is taken down, and the run
    // then ends 0.
    ProcessResult r = RunProcess(
        fleet({"update", "--device", "00F1EE34", "--build", "99528556", "--allow-older", "--report", report}), {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectUpdated(readReport(report), {"00F1EE34"}, "99528556");
}

TEST_F(FleetE2E, AnUpdateWaitsForAnotherProcessThatHoldsTheDeviceForABoundedTime) {
    // This process stands for another update of 00F1EE14: it holds the device's lock.
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/00F1EE14"}).status, 0);
    // Takes the same lock file under this test's store that an update of 00F1EE14 uses. LOCK_NB
    // makes the lock fail at once instead of blocking the test, and O_CLOEXEC keeps the children
    // from inheriting the descriptor.
    int lock = open((store.path() + "/updater/00F1EE14/.update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    std::string build = anotherHubBuild("00F1EE14");
    int initsBefore = inits("00F1EE14");
    // Waited for no longer than asked: the device is then reported busy, untouched.
    std::string report = files / "busy.json";
    // With --lock-wait 1 the run waits for the lock for a bounded time, gives up, and reports the
    // device as busy.
    ProcessResult gaveUp = RunProcess(fleet({"update", "--device", "00F1EE14", "--build", build, "--allow-older",
                                             "--lock-wait", "1", "--report", report}),
                                      {}, 300);
    EXPECT_EQ(gaveUp.status, 1) << gaveUp.out << gaveUp.err;
    EXPECT_EQ(bySerial(readReport(report))["00F1EE14"].at("state"), "busy");
    EXPECT_EQ(inits("00F1EE14"), initsBefore);

    // Without --lock-wait, the run waits for as long as the lock is held.
    ChildProcess run(fleet({"update", "--device", "00F1EE14", "--build", build, "--allow-older", "--json"}),
                     files / "run");
    EXPECT_NE(run.WaitForLine("00F1EE14: being updated by another process; waiting for it", 120000), "") << run.Log();
    EXPECT_EQ(inits("00F1EE14"), initsBefore);
    // Closing the descriptor releases the flock and lets the waiting run go on.
    close(lock);
    EXPECT_EQ(run.Wait(120000), 0) << run.Log();
    std::string log = run.Log();
    // --json prints the report after the log lines, so parsing starts at the first "{" that begins
    // a line.
    Json printed = Json::parse(log.substr(log.find("{\n")), nullptr, false);
    ASSERT_FALSE(printed.is_discarded()) << log;
    expectUpdated(printed, {"00F1EE14"}, build);
    // The wait for the lock does not count as an attempt.
    EXPECT_EQ(bySerial(printed)["00F1EE14"].at("attempts").size(), 1u);
}

TEST_F(FleetE2E, CtrlCLetsTheRunningUpdateEndAndSaysWhichDevicesWereNotDone) {
    std::string report = files / "report.json";
    // With one job the devices are updated one at a time, so at most one update is running when
    // the interrupt comes.
    ChildProcess run(fleet({"update", "--jobs", "1", "--model", "HubLite2x4", "--build", "99528557", "--allow-older",
                            "--report", report}),
                     files / "run");
    std::string started = run.WaitForLine(": update to build 99528557 started", 300000);
    ASSERT_NE(started, "") << run.Log();
    // The started line begins with the device's 8-character serial.
    std::string first = started.substr(0, 8);
    // Exit 1 is expected once the update that was running has been let finish.
    EXPECT_EQ(run.Interrupt(300000), 1) << run.Log();
    std::map<std::string, Json> devices = bySerial(readReport(report));
    ASSERT_EQ(devices.count(first), 1u) << ReadFileText(report);
    // The update that ran finished, and says so; every one that was to follow says it was not done.
    EXPECT_EQ(devices[first].at("state"), "updated") << run.Log();
    EXPECT_EQ(flashMismatch(first, "HubLite2x4", "99528557"), "");
    size_t notDone = 0;
    for (const auto& device : devices)
        if (device.second.at("state") == "not_done") {
            EXPECT_TRUE(device.second.at("attempts").empty()) << device.first;
            ++notDone;
        }
    // More than five HubLite2x4 devices were still queued. None of them is attempted, and all are
    // reported as not_done.
    EXPECT_GT(notDone, 5u) << ReadFileText(report);
    EXPECT_NE(run.Log().find("Not done (the run was stopped):"), std::string::npos) << run.Log();
}

TEST_F(FleetE2E, ALostTerminalDoesNotStopTheRunningUpdatesNorTheRun) {
    const std::vector<std::string> serials = {"00F1EE11", "00F1EE18", "00F1EE12"};
    std::string build = buildNoneRuns(serials);
    std::vector<std::string> args = {"update", "--jobs", "2", "--build", build, "--allow-older"};
    for (const std::string& serial : serials)
        args.insert(args.end(), {"--device", serial});
    std::string report = files / "report.json";
    args.insert(args.end(), {"--report", report});
    OnTerminal session(fleet(args), files / "errors");
    // "bytes" on the terminal is taken to mean that a transfer has begun.
    ASSERT_TRUE(session.WaitFor("bytes", 300000)) << session.Seen(); // a transfer runs
    session.HangUp();
    // Exit 0 after the hang-up shows that the program outlived SIGHUP. Wait would give -2 if a
    // signal had ended it.
    EXPECT_EQ(session.Wait(600000), 0) << session.Seen() << ReadFileText(files / "errors");
    Json json = readReport(report);
    EXPECT_TRUE(json.value("complete", false)) << json.dump(1);
    expectUpdated(json, serials, build);
}

TEST_F(FleetE2E, AKilledRunIsFinishedByResumingItsJournal) {
    const std::vector<std::string> serials = {"00F1EE17", "00F1EE01", "00F1EE04"};
    std::string build = buildNoneRuns(serials);
    std::string journal = files / "journal.json";
    std::vector<std::string> args = {"update", "--jobs", "1", "--build", build, "--allow-older", "--report", journal};
    for (const std::string& serial : serials)
        args.insert(args.end(), {"--device", serial});
    ChildProcess run(fleet(args), files / "run");
    std::string started = run.WaitForLine(": update to build " + build + " started", 300000);
    ASSERT_NE(started, "") << run.Log();
    std::string first = started.substr(0, 8);
    ASSERT_NE(run.WaitForLine(first + ": Transferring", 300000), "") << run.Log();
    // Only the runner is killed; the update it had started is left to go on.
    kill(run.Pid(), SIGKILL); // the runner alone: its update goes on without it
    run.Wait(60000);
    Json cut = readReport(journal);
    // The default of true makes a missing complete field fail as well.
    EXPECT_FALSE(cut.value("complete", true));
    // The journal says which update ran when the run was cut off (unless it had just ended).
    EXPECT_TRUE(bySerial(cut)[first].at("state") == "updating" || bySerial(cut)[first].at("state") == "updated")
        << cut.dump(1);

    // The journal also tells of a device an earlier update left in its loader.
    Json parked = {
        {"serial", "00F1EE32"},
        {"model", "HubLite2x4"},
        {"transport", "USB"},
        {"build_before", 99528556},
        {"target_build", std::stoul(build)},
        {"state", "updating"},
        {"attempts", Json::array({{{"started", "2026-12-14T03:00:00Z"}, {"seconds", 0}, {"result", "failed"}}})},
        {"seconds", 0}};
    // Adds to the cut journal a device that it says was left mid-update, with one failed attempt,
    // though the killed run never touched it.
    cut["devices"].push_back(parked);
    WriteFileText(journal, cut.dump(2));

    // Resuming takes the device list and build from the journal alone, so no --device or --build
    // is given.
    ChildProcess resumed(fleet({"update", "--resume", journal, "--jobs", "1"}), files / "resumed");
    EXPECT_EQ(resumed.Wait(600000), 0) << resumed.Log();
    // Devices left mid-update go first.
    std::string log = resumed.Log();
    size_t parkedAt = log.find("00F1EE32: update to build");
    ASSERT_NE(parkedAt, std::string::npos) << log;
    for (const std::string& serial : serials) {
        if (serial == first) continue;
        // The parked device's update must start before that of every device still to be done.
        // first is skipped because it was itself left mid-update or already finished.
        EXPECT_LT(parkedAt, log.find(serial + ": update to build")) << log;
    }
    Json json = readReport(journal);
    EXPECT_TRUE(json.value("complete", false));
    EXPECT_EQ(json.value("resumed_from", ""), journal);
    std::vector<std::string> all = serials;
    all.push_back("00F1EE32");
    expectUpdated(json, all, build);
    // DEADDEAD was not in the journal and must not appear in the resumed report.
    EXPECT_EQ(bySerial(json).count("DEADDEAD"), 0u) << json.dump(1);
    // The resumed run adds no attempt for the device the killed run was working on.
    EXPECT_EQ(bySerial(json)[first].at("attempts").size(), 1u) << json.dump(1);
}

// Nothing a journal says is taken on its word: a hand-edited journal that
// calls two devices updated gets them read again and truly updated; a
// journal of another host, or of devices not here, is refused (exit 3,
// the journal left as it was) unless the operator forces it, and then its
// devices are not_found, never updated.
TEST_F(FleetE2E, AResumedRunReadsTheUnitsAgainAndRefusesAnotherFleetsJournal) {
    const std::vector<std::string> serials = {"00F1EE01", "00F1EE11"};
    std::string build = buildNoneRuns(serials);
    char host[256] = {0};
    // One byte is held back so the name always ends with a zero byte.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Builds a journal that claims each unit was updated to build with one successful attempt,
    // though buildNoneRuns chose a build none of them runs.
    auto journalOf = [&](const std::string& on, const std::vector<std::string>& units) {
        Json devices = Json::array();
        for (const std::string& serial : units)
            devices.push_back({{"serial", serial},
                               {"model", "HubLite2x4"},
                               {"transport", serial == "00F1EE01" ? "USB" : "TCP"},
                               {"build_before", 99528556},
                               {"target_build", std::stoul(build)},
                               {"build_after", std::stoul(build)},
                               {"state", "updated"},
                               {"attempts", Json::array({{{"seconds", 1}, {"result", "succeeded"}}})},
                               {"seconds", 1}});
        return Json{{"schema", "orvane-fleet-report"},
                    {"schema_version", 2},
                    {"command", "update"},
                    {"dry_run", false},
                    {"host", on},
                    {"complete", true},
                    {"selection", {{"build", std::stoul(build)}, {"allow_older", true}, {"devices", units}}},
                    {"devices", devices}}
            .dump(2);
    };
    std::string journal = files / "journal.json";
    WriteFileText(journal, journalOf(host, serials));
    ProcessResult r = RunProcess(fleet({"update", "--resume", journal}), {}, 600);
    // Despite the journal, the devices are read again and truly updated, and each gets a second
    // attempt of this run.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json report = readReport(journal);
    expectUpdated(report, serials, build);
    for (const std::string& serial : serials)
        EXPECT_EQ(bySerial(report)[serial].at("attempts").size(), 2u) << "one more attempt, of this run";

    struct Case {
        const char* name;
        std::string text;
        const char* says;
    } refused[] = {
        {"another host's", journalOf("another-line-host", serials), "it is the journal of host another-line-host"},
        {"devices not here", journalOf(host, {"0BAD0001", "0BAD0002", "00F1EE01"}),
         "2 of its 3 devices are not found here"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        WriteFileText(journal, c.text);
        std::map<std::string, int> before = allInits();
        r = RunProcess(fleet({"update", "--resume", journal}), {}, 600);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("add --force-resume"), std::string::npos) << r.err;
        // A refused journal is left byte for byte as it was written.
        EXPECT_EQ(ReadFileText(journal), c.text);
        EXPECT_EQ(allInits(), before);
    }
    // Forcing the resume reports the absent devices as not_found and ends with 1.
    r = RunProcess(fleet({"update", "--resume", journal, "--force-resume"}), {}, 600);
    report = readReport(journal);
    for (const char* absent : {"0BAD0001", "0BAD0002"}) {
        EXPECT_EQ(bySerial(report)[absent].at("state"), "not_found") << report.dump(1);
        EXPECT_NE(bySerial(report)[absent].at("reason").get<std::string>().find("the journal says it runs build"),
                  std::string::npos);
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(FleetE2E, TwoRunsAtOnceUpdateEachDeviceOnce) {
    const std::vector<std::string> serials = {"00F1EE11", "00F1EE18", "00F1EE14"};
    std::string build = buildNoneRuns(serials);
    std::map<std::string, int> rebootsBefore;
    std::vector<std::string> args = {"update", "--jobs", "3", "--build", build, "--allow-older"};
    for (const std::string& serial : serials) {
        // Records each device's reboot count, so that each real write, which adds a reboot, can be
        // counted later.
        rebootsBefore[serial] = running(serial).reboots;
        args.insert(args.end(), {"--device", serial});
    }
    std::vector<std::string> a = args, b = args;
    a.insert(a.end(), {"--report", files / "a.json"});
    b.insert(b.end(), {"--report", files / "b.json"});
    // Both runs start together on the same devices and race for their locks.
    ChildProcess first(fleet(a), files / "a"), second(fleet(b), files / "b");
    int firstStatus = first.Wait(600000), secondStatus = second.Wait(600000);
    std::map<std::string, Json> one = bySerial(readReport(files / "a.json")),
                                two = bySerial(readReport(files / "b.json"));
    // A run that updated something ends 0; one that found every device taken to the target by the other, 2.
    auto statusOf = [&](std::map<std::string, Json>& devices) {
        for (const std::string& serial : serials)
            if (devices[serial].value("state", "") == "updated") return 0;
        return 2;
    };
    EXPECT_EQ(firstStatus, statusOf(one)) << first.Log();
    EXPECT_EQ(secondStatus, statusOf(two)) << second.Log();
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        // Each record is true: the device was written once for each run that says "updated".
        int updated = (one[serial].at("state") == "updated") + (two[serial].at("state") == "updated");
        EXPECT_GE(updated, 1);
        for (const Json* d : {&one[serial], &two[serial]})
            EXPECT_TRUE(d->at("state") == "updated" || d->at("state") == "current") << d->dump();
        // Reboots rose by exactly the number of runs reporting "updated", so each such report
        // matches one real write.
        EXPECT_EQ(running(serial).reboots, rebootsBefore[serial] + updated) << first.Log() << second.Log();
        EXPECT_EQ(flashMismatch(serial, "HubLite2x4", build), "");
    }
}
