/*
 * update_soak: many "Updater -U" runs against a simulated module, each with a
 * fault drawn at random (seeded) from the simulator's whole list, timing
 * faults included, or a SIGINT/SIGTERM at a random moment; in one run of
 * three the module's loader answers as DEADDEAD ("(anon)" in the table). After every run
 * it checks what a production line relies on:
 *   - nothing hung (every run ends within its bound);
 *   - a reported success left the flash equal to the image;
 *   - a failure printed its reason (an error line on standard error);
 *   - a failed or interrupted update is finished by the next, clean, run.
 * It prints a table of outcomes per fault and the simulator's descriptors and
 * memory before and after, and exits 1 when any check failed.
 *
 *   update_soak tcp COUNT SEED   (in a private network namespace: the module
 *                                 sits on 198.51.100.1, found by multicast)
 *   update_soak usb COUNT SEED   (under orvane-sim --run with a USB module 0012AB3F)
 * bench/update_soak.sh sets either up.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ControlServer.h"
#include "Simulator.h"
#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

const uint32_t kSerial = 0x0012AB3F;
const char* kSerialText = "0012AB3F";
const int kRunBoundSeconds = 180; // a run that takes longer hung

// The module under test, in this process (TCP) or in the simulator that runs us (USB).
class Target {
  public:
    virtual ~Target() = default;
    virtual void Fault(const std::string& name) = 0;
    // Whether its loader answers as DEADDEAD (it does not know the unit's serial number).
    virtual void Anonymous(bool anonymous) = 0;
    virtual std::string FlashMismatch(const ImageSpec& spec) = 0;
    virtual bool Present() = 0;
    virtual std::string Resources() = 0; // "FDS RSS_KB"
};

class TcpTarget : public Target {
  public:
    TcpTarget() {
        sim::ModuleDescription d;
        d.serial = kSerial;
        d.address = 6;
        d.model = 4;
        d.major = 2;
        d.minor = 10;
        d.patch = 4;
        d.build = 99528557;
        d.bindAddress = "198.51.100.1";
        d.upgrade.blockSize = 1024;
        m_device = &m_simulator.Add(d);
        m_simulator.EnableDiscovery("198.51.100.1");
    }
    void Fault(const std::string& name) override {
        std::string error;
        if (!m_device->Upgrader().SetFault(name, error)) fprintf(stderr, "fault %s: %s\n", name.c_str(), error.c_str());
    }
    void Anonymous(bool anonymous) override { m_device->Upgrader().SetAnonymousLoader(anonymous); }
    std::string FlashMismatch(const ImageSpec& spec) override {
        return CompareFlash(m_device->Upgrader().Flash(), ExpectedFlash(MakeUpdateImage(spec), kSerial));
    }
    bool Present() override { return m_simulator.Present(0); }
    // The simulator runs in this process: its descriptors and memory are ours.
    std::string Resources() override { return sim::ProcessResources(); }

  private:
    sim::Simulator m_simulator;
    sim::SimModule* m_device = nullptr;
};

class UsbTarget : public Target {
  public:
    explicit UsbTarget(const std::string& dir) : m_dir(dir) {}
    void Fault(const std::string& name) override {
        std::string reply = Control(std::string("fault ") + kSerialText + " " + name);
        if (!reply.empty()) fprintf(stderr, "fault %s: %s\n", name.c_str(), reply.c_str());
    }
    void Anonymous(bool anonymous) override {
        std::string reply = Control(std::string("anonymous-loader ") + kSerialText + (anonymous ? " 1" : " 0"));
        if (!reply.empty()) fprintf(stderr, "anonymous-loader: %s\n", reply.c_str());
    }
    std::string FlashMismatch(const ImageSpec& spec) override {
        std::string path = m_dir + "/flash";
        if (Control(std::string("flash ") + kSerialText + " " + path).rfind("error", 0) == 0) return "no flash report";
        return CompareFlash(ReadSegments(path), ExpectedFlash(MakeUpdateImage(spec), kSerial));
    }
    bool Present() override { return Control(std::string("present ") + kSerialText) == "1"; }
    std::string Resources() override { return Control("resources"); }

  private:
    std::string m_dir;
};

struct Outcome {
    int runs = 0, updated = 0, explained = 0, interrupted = 0;
    int falseSuccess = 0, unexplained = 0, hung = 0, notRecovered = 0;
};

// The user's error lines: standard error without the diagnostic lines that are always logged.
bool hasErrorLine(const std::string& err) {
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.rfind("NETWORK: ", 0) != 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// Runs Updater, sends sig after delayMs (0: none), and waits within the bound.
ProcessResult runUpdater(const std::vector<std::string>& args, int sig, int delayMs, const std::string& dir) {
    ProcessResult result;
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        setenv("UPDATER_TEST_REBOOT_DROP_MS", "3000", 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto start = std::chrono::steady_clock::now();
    bool signalled = sig == 0;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!signalled && elapsed >= std::chrono::milliseconds(delayMs)) {
            kill(pid, sig);
            signalled = true;
        }
        if (elapsed >= std::chrono::seconds(kRunBoundSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFileText(out);
    result.err = ReadFileText(err);
    return result;
}

std::string drawFault(std::mt19937& random, bool usb) {
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static const char* const kinds[] = {"init", "data", "load", "prepare", "sum", "write"};
    switch (pick(0, usb ? 17 : 16)) {
    case 0:
        return "none";
    case 1:
        return "drop-data:" + std::to_string(pick(1, 900));
    case 2:
        return "wrong-count:" + std::to_string(pick(1, 900));
    case 3:
        return "bad-sum:" + std::to_string(pick(1, 6));
    case 4:
        return "refuse-prepare:" + std::to_string(pick(0, 3));
    case 5:
        return "refuse-write:" + std::to_string(pick(0, 3));
    case 6:
        return "loader-bad-sum:" + std::to_string(pick(1, 6));
    case 7:
        return "short-init";
    case 8:
        return "load-drop:" + std::to_string(pick(0, 3));
    case 9:
        return "load-vanish:" + std::to_string(pick(0, 2));
    case 10:
        return "load-silent";
    case 11:
        return "stay-after-reboot";
    case 12:
    case 13:
        return std::string("late:") + kinds[pick(0, 5)] + ":" + std::to_string(pick(1, 40)) + ":" +
               std::to_string(pick(1100, 1900));
    case 14:
        return "load-drop-after:" + std::to_string(pick(100, 900)) + ":" + std::to_string(pick(100, 2000));
    case 15:
        return "reboot-ms:" + std::to_string(pick(100, 1500));
    case 16:
        return pick(0, 1) ? "signal:INT" : "signal:TERM";
    default:
        return "load-drop:" + std::to_string(pick(0, 2)) + "+deaddead";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "tcp" && std::string(argv[1]) != "usb")) {
        fprintf(stderr, "usage: update_soak tcp|usb COUNT SEED\n");
        return 2;
    }
    bool usb = std::string(argv[1]) == "usb";
    int count = atoi(argv[2]);
    unsigned seed = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
    TempDir dir, store;
    std::unique_ptr<Target> target;
    if (usb)
        target.reset(new UsbTarget(dir.path()));
    else
        target.reset(new TcpTarget());
    ImageSpec spec;
    std::string image = WriteUpdateImage(dir / "update.deze", spec);
    std::vector<std::string> args = {UPDATER_BIN, "-U", "-d", kSerialText, "-f", image, "-i", store.path()};
    std::mt19937 random(seed);
    std::map<std::string, Outcome> table;
    std::string before = target->Resources();
    int failures = 0;
    auto settle = [&] { return WaitUntil([&] { return target->Present(); }, 30000); };
    for (int run = 1; run <= count; ++run) {
        std::string fault = drawFault(random, usb);
        std::string kind = fault.substr(0, fault.find(':'));
        if (fault.find("+deaddead") != std::string::npos) kind = "load-drop+deaddead";
        // One run in three, the loader does not know the unit's serial number and answers as
        // DEADDEAD: the chip identifier the update read before LOAD (and the store kept) ties it.
        bool anonymous = std::uniform_int_distribution<int>(0, 2)(random) == 0;
        Outcome& o = table[anonymous ? kind + " (anon)" : kind];
        o.runs++;
        settle();
        target->Fault("none");
        target->Anonymous(anonymous);
        int sig = 0, delay = 0;
        if (kind == "signal") {
            sig = fault == "signal:INT" ? SIGINT : SIGTERM;
            delay = std::uniform_int_distribution<int>(50, 4000)(random);
        } else if (fault != "none") {
            std::string first = fault.substr(0, fault.find('+'));
            target->Fault(first);
            if (first != fault) target->Fault("deaddead");
        }
        ProcessResult r = runUpdater(args, sig, delay, dir.path());
        std::string verdict;
        if (r.timedOut) {
            o.hung++;
            verdict = "HUNG";
        } else if (r.status == 0) {
            std::string mismatch = target->FlashMismatch(spec);
            if (mismatch.empty()) {
                o.updated++;
            } else {
                o.falseSuccess++;
                verdict = "FALSE SUCCESS (" + mismatch + ")";
            }
        } else if (sig) {
            o.interrupted++;
        } else if (hasErrorLine(r.err)) {
            o.explained++;
        } else {
            o.unexplained++;
            verdict = "UNEXPLAINED";
        }
        // Whatever happened, a clean run finishes the device.
        if (r.status != 0 || r.timedOut) {
            settle();
            target->Fault("none");
            ProcessResult again = runUpdater(args, 0, 0, dir.path());
            if (again.timedOut || again.status != 0 || !target->FlashMismatch(spec).empty()) {
                o.notRecovered++;
                verdict += verdict.empty() ? "NOT RECOVERED" : ", NOT RECOVERED";
                if (again.timedOut) o.hung++;
            }
        }
        if (!verdict.empty()) {
            failures++;
            fprintf(stderr, "run %d (%s): %s\n%s%s\n", run, fault.c_str(), verdict.c_str(), r.out.c_str(),
                    r.err.c_str());
        }
        if (run % 25 == 0) printf("%d runs, %d with a broken promise\n", run, failures);
        fflush(stdout);
    }
    settle();
    printf("\n%-29s %5s %8s %9s %11s %8s %11s %5s %13s\n", "fault", "runs", "updated", "explained", "interrupted",
           "false-ok", "unexplained", "hung", "not-recovered");
    for (const auto& entry : table) {
        const Outcome& o = entry.second;
        printf("%-29s %5d %8d %9d %11d %8d %11d %5d %13d\n", entry.first.c_str(), o.runs, o.updated, o.explained,
               o.interrupted, o.falseSuccess, o.unexplained, o.hung, o.notRecovered);
    }
    printf("\nsimulator (%s): descriptors and resident KB before %s, after %s\n", usb ? "orvane-sim" : "in process",
           before.c_str(), target->Resources().c_str());
    printf("soak %s seed %u: %d passed, %d failed\n", usb ? "usb" : "tcp", seed, count - failures, failures);
    return failures == 0 ? 0 : 1;
}
