/*
 * orvane-fleet: a whole fleet's status and updates in one command.
 *   orvane-fleet status [--json] [-i DIRECTORY] [-u URL]
 *   orvane-fleet update [--jobs N] [--build B [--allow-older] | --latest] [--device SERIAL ...]
 *                       [--model NAME ...] [--retries K] [--report FILE] [--json] [--dry-run]
 *                       [--resume JOURNAL [--force-resume]] [--log-dir DIR] [--lock-wait SECONDS]
 *                       [--batch LABEL] [--trust FILE] [-i DIRECTORY] [-u URL]
 * Exit status: 0 every chosen device updated or current, 1 a device failed,
 * 2 nothing to do, 3 the run could not start (the command line, the update
 * server, the report's or the logs' place).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceUpdateLock.h"
#include "FleetErrors.h"
#include "FleetInventory.h"
#include "FleetPlan.h"
#include "FleetReport.h"
#include "FleetRunner.h"
#include "FleetView.h"
#include "Parameters.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "path.h"

namespace {

// The process exit codes, matching the usage text.
const int kExitDone = 0, kExitFailed = 1, kExitNothing = 2, kExitNoStart = 3;
// Bounds readSmallFile, so a wrong file named with --resume is refused before it is all held in
// memory.
const size_t kJournalMost = 64u << 20; // a journal larger than this is no journal of ours
// How long a resumed run looks for a device its journal's run was cut off in
// (as long as an update's read-back waits for a rebooting device).
const int kCutOffWaitSeconds = 60;

// Printed on standard output for -h or --help, and after the error message on standard error for a
// bad command line.
const char kUsage[] =
    "Usage: orvane-fleet status [--json] [-i DIRECTORY] [-u URL]\n"
    "       orvane-fleet update [--jobs N] [--build B [--allow-older] | --latest] [--device SERIAL ...]\n"
    "                           [--model NAME ...] [--retries K] [--report FILE] [--json] [--dry-run]\n"
    "                           [--resume JOURNAL [--force-resume]] [--log-dir DIR]\n"
    "                           [--lock-wait SECONDS]\n"
    "                           [--batch LABEL] [--progress-json TO] [--trust FILE]\n"
    "                           [-i DIRECTORY] [-u URL]\n"
    "\n"
    "  status     lists every device over USB, over TCP/IP and behind each router:\n"
    "             its firmware, the newest build in the store and on the update\n"
    "             server, and its state.\n"
    "  update     plans, then updates the chosen devices (by default every device that\n"
    "             needs it), at most N at a time, each exactly as Updater updates one.\n"
    "\n"
    "  -i DIRECTORY        the store, as Updater's -i [Default: ~/.tavrin]\n"
    "  -u URL              the update server, as Updater's -u\n"
    "  --json              status: prints the inventory as JSON; update: prints the report\n"
    "                      on standard output\n"
    "  --jobs N            updates at once [Default: the number of processors]\n"
    "  --build B           install build B\n"
    "  --allow-older       with --build: install it on devices that run a newer build\n"
    "  --latest            install the newest build (the server's, else the store's) [Default]\n"
    "  --device SERIAL     only this device (repeatable)\n"
    "  --model NAME        only devices of this model (repeatable)\n"
    "  --retries K         tries again after a failure, after the others [Default: 1]\n"
    "  --report FILE       the run's report and journal, JSON, rewritten as each device\n"
    "                      starts and ends\n"
    "  --dry-run           prints and reports the plan; changes nothing\n"
    "  --resume JOURNAL    continues the run a report tells of: every device it names is\n"
    "                      read again; devices left mid-update first, devices that run\n"
    "                      their target skipped\n"
    "  --force-resume      with --resume: resumes a journal of another host, or one whose\n"
    "                      devices are mostly not found here\n"
    "  --log-dir DIR       each update's whole output, with times, in a file of its own\n"
    "  --lock-wait SECONDS how long a device another process updates is waited for\n"
    "                      [Default: 600]\n"
    "  --trust FILE        trusts this minisign public key too (passed on to each update)\n"
    "  --batch LABEL       the work order the run belongs to, written in the report\n"
    "  --progress-json TO  one JSON line per event (start, progress, end, totals) appended\n"
    "                      to the file TO, or written to descriptor N with fd:N\n"
    "\n"
    "Exit status: 0 every chosen device updated or current, 1 a device failed,\n"
    "2 nothing to do, 3 the run could not start.\n";

// Filled by parse; zero values mean "not given": jobs 0 means one per processor, selection.build 0
// means no --build.
struct Options {
    std::string command;
    std::string storeRoot;
    std::string serverURL = kDefaultServerURL;
    int jobs = 0;
    FleetSelection selection;
    bool latest = false;
    int retries = 1;
    std::string report;
    bool json = false;
    bool dryRun = false;
    std::string resume;
    bool forceResume = false; // --force-resume
    std::string batch;        // --batch: the work order, written in the report
    std::string progressJson; // --progress-json: a file, or fd:N
    std::string logDir;
    int lockWait = 600;
    std::string trustFile; // --trust, passed on as -TRUST
};

// True only when the whole text is a number of the given base no greater than most; "12x", "" and
// out-of-range values fail.
bool number(const char* text, unsigned long most, int base, unsigned long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoul(text, &end, base);
    // strtoul takes a leading '-' and negates, so "-1" would become the largest value; the check
    // on the first character rejects it, and errno catches overflow.
    return *end == '\0' && errno == 0 && value <= most && text[0] != '-';
}

// Parses the command line; an empty message means it is good.
std::string parse(int argc, char** argv, Options& o) {
    // Called with no arguments at all.
    if (argc < 2) return "a command is needed";
    o.command = argv[1];
    // Help is answered before any option is looked at.
    if (o.command == "-h" || o.command == "--help") return "";
    if (o.command != "status" && o.command != "update") return "unknown command '" + o.command + "'";
    bool update = o.command == "update";
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Null for the last argument, so an option that needs a value at the end falls through to
        // the "unknown or incomplete" message.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Options without a value are handled in the first chain and skip to the next argument;
        // the rest take argv[i + 1] and step over it below.
        bool flag = true; // takes no value
        if (arg == "-h" || arg == "--help") {
            o.command = "--help";
            return "";
        } else if (arg == "--json") {
            o.json = true;
        } else if (update && arg == "--latest") {
            o.latest = true;
        } else if (update && arg == "--allow-older") {
            o.selection.allowOlder = true;
        } else if (update && arg == "--force-resume") {
            o.forceResume = true;
        } else if (update && arg == "--dry-run") {
            o.dryRun = true;
        } else if (update && arg == "--unsigned") {
            // The fleet installs what the update server sends, and that is never taken unsigned.
            return "--unsigned is not taken: every image the fleet installs comes from the update server and must "
                   "be signed (an image of your own goes to one device with Updater -U -f FILE -UNSIGNED)";
        } else {
            flag = false;
        }
        if (flag) continue;
        if (arg == "-i" && value) {
            o.storeRoot = value;
        } else if (arg == "-u" && value) {
            o.serverURL = value;
        } else if (update && arg == "--jobs" && value) {
            // number accepts 0, so 0 is refused here on its own.
            if (!number(value, 256, 10, n) || n == 0) return "--jobs takes a number from 1 to 256";
            o.jobs = static_cast<int>(n);
        } else if (update && arg == "--build" && value) {
            // Build 0 is refused because a build of 0 means "none named" to the checks below and
            // to update.
            if (!number(value, 0xFFFFFFFFul, 10, n) || n == 0) return "--build takes a build number";
            o.selection.build = static_cast<uint32_t>(n);
        } else if (update && arg == "--device" && value) {
            // Read in base 16, so "12ab3f" and "0012AB3F" name the same device; strtoul in base 16
            // also takes a "0x" prefix.
            if (!number(value, 0xFFFFFFFFul, 16, n) || n == 0)
                return std::string("--device takes a serial number in hexadecimal, not '") + value + "'";
            o.selection.devices.insert(static_cast<uint32_t>(n));
        } else if (update && arg == "--model" && value) {
            o.selection.models.insert(value);
        } else if (update && arg == "--retries" && value) {
            if (!number(value, 100, 10, n)) return "--retries takes a number from 0 to 100";
            o.retries = static_cast<int>(n);
        } else if (update && arg == "--report" && value) {
            o.report = value;
        } else if (update && arg == "--resume" && value) {
            o.resume = value;
        } else if (update && arg == "--log-dir" && value) {
            o.logDir = value;
        } else if (update && arg == "--lock-wait" && value) {
            // 0 is allowed: a device whose lock is held is then not waited for at all.
            if (!number(value, 86400, 10, n)) return "--lock-wait takes a number of seconds from 0 to 86400";
            o.lockWait = static_cast<int>(n);
        } else if (update && arg == "--progress-json" && value) {
            o.progressJson = value;
        } else if (update && arg == "--batch" && value) {
            o.batch = value;
            // Checked after assignment, so an empty argument is caught too.
            if (o.batch.empty() || o.batch.size() > 200) return "--batch takes a label of 1 to 200 characters";
        } else if (update && arg == "--trust" && value) {
            o.trustFile = value;
        } else {
            return "unknown or incomplete option '" + arg + "'";
        }
        ++i; // the option's value
    }
    // The combinations are checked only after every option is read, so their order on the command
    // line does not matter.
    if (o.latest && o.selection.build) return "--build and --latest exclude each other";
    if (o.selection.allowOlder && !o.selection.build) return "--allow-older needs the build named with --build";
    // A resumed run takes its selection from the journal (update sets it from the earlier run), so
    // any choosing option here would be ignored.
    if (!o.resume.empty() && (o.latest || o.selection.build || o.selection.allowOlder || !o.selection.devices.empty() ||
                              !o.selection.models.empty()))
        return "--resume continues the choice of the run it resumes: no --build, --latest, --allow-older, "
               "--device or --model with it";
    if (!o.resume.empty() && o.dryRun) return "--resume and --dry-run exclude each other";
    if (o.forceResume && o.resume.empty()) return "--force-resume goes with --resume";
    return "";
}

// The store root as Updater resolves it (-i, else ~/.tavrin) and its updater folder.
bool resolveStore(const Options& o, std::string& root, std::string& store) {
    // An -i given wins; otherwise the home directory's .tavrin, as Updater does.
    root = o.storeRoot;
    if (root.empty()) {
        char home[2048];
        if (aDirectory_GetHomeDirectory(home, sizeof home) != aErrNone) {
            fprintf(stderr, "orvane-fleet: could not determine the home directory; name a store directory with -i\n");
            return false;
        }
        root = BuildPath(home, ".tavrin", nullptr);
    }
    store = BuildPath(root.c_str(), "updater", nullptr);
    // Ensure creates the folder when missing; only a failure to have it ends the run with exit 3.
    if (aDirectory_Ensure(store.c_str(), 0755) != aErrNone) {
        fprintf(stderr, "orvane-fleet: could not find updater directory at %s\n", store.c_str());
        return false;
    }
    return true;
}

// This program.
std::string selfProgram() {
    char self[4096];
    // readlink does not terminate the text, so the string is built from the returned length;
    // without /proc the bare program name is used.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : "orvane-fleet";
}

// Updater beside this program (the same build or installation).
std::string updaterProgram() {
    // ORVANE_FLEET_UPDATER overrides the search when set.
    if (const char* given = getenv("ORVANE_FLEET_UPDATER")) return given;
    std::string self = selfProgram();
    // When this program's own path is unknown, the bare name is returned.
    if (self.find('/') == std::string::npos) return "Updater";
    return self.substr(0, self.rfind('/') + 1) + "Updater";
}

std::string hostName() {
    char name[256] = {0};
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even if it was
    // cut short.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// "20261214T032525Z" from "2026-12-14T03:25:25Z", for file names.
std::string stampOf(const std::string& utc) {
    // Only '-' and ':' are removed; the 'T' and 'Z' of the UTC text stay.
    std::string stamp;
    for (char c : utc)
        if (c != '-' && c != ':') stamp += c;
    return stamp;
}

bool readSmallFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error = strerror(errno), false;
    std::ostringstream buffer;
    char chunk[65536];
    size_t total = 0;
    // The last read fails but leaves a partial chunk in gcount, so the loop also takes that tail.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        total += static_cast<size_t>(in.gcount());
        // Checked before the chunk is added, so the buffer never grows past kJournalMost.
        if (total > kJournalMost) return error = "larger than any journal", false;
        buffer.write(chunk, in.gcount());
    }
    text = buffer.str();
    return true;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : ", ") + w;
    return text;
}

// The summary line: "9 updated, 1 newer, 1 failed."
std::string summaryLine(const std::vector<FleetDevice>& devices) {
    std::string text;
    // NotChosen devices are left out of the count; underscores in a state name become spaces so it
    // reads as words; no counted state gives "No devices.".
    for (const auto& count : CountStates(devices)) {
        if (count.first == FleetState::NotChosen) continue;
        std::string name = FleetStateName(count.first);
        std::replace(name.begin(), name.end(), '_', ' ');
        text += (text.empty() ? "" : ", ") + std::to_string(count.second) + " " + name;
    }
    return (text.empty() ? "No devices" : text) + ".";
}

int exitStatusOf(const std::vector<FleetDevice>& devices, bool unmatched) {
    // An unmatched --model counts as a failure; any failing state gives 1 even when others
    // updated, otherwise an Updated or Planned device gives 0, else 2 (every chosen device was
    // already current, or none was chosen).
    bool failed = unmatched, something = false;
    for (const FleetDevice& d : devices) {
        if (FleetStateFails(d.state)) failed = true;
        if (d.state == FleetState::Updated || d.state == FleetState::Planned) something = true;
    }
    return failed ? kExitFailed : something ? kExitDone : kExitNothing;
}

// The plan, one line per device.
void printPlan(FleetView& view, const std::vector<FleetDevice>& devices) {
    view.Line("Plan:");
    for (const FleetDevice& d : devices) {
        if (d.state == FleetState::NotChosen) continue;
        // Devices still to update read "update", or "finish the update" when a resumed journal
        // left them mid-update; other states print their own name before the reason.
        std::string what = d.state == FleetState::Waiting || d.state == FleetState::Planned
                               ? (d.resumed ? "finish the update: " : "update: ")
                               : std::string(FleetStateName(d.state)) + ": ";
        view.Line("  " + d.SerialText() + " " + (d.model.empty() ? "?" : d.model) + " (" +
                  (d.transport.empty() ? "?" : d.Route()) + ")  " + what + d.why);
    }
}

// Holds references to the run and its devices, so each Write rewrites the whole report with their
// current states.
class Journal {
  public:
    Journal(const std::string& path, FleetRun& run, std::vector<FleetDevice>& devices)
        : m_path(path), m_run(run), m_devices(devices) {}
    // 0, or the errno of the failed write (the message is printed once).
    int Write() {
        // No --report and no --resume: there is no report, and every write succeeds.
        if (m_path.empty()) return 0;
        int error = WriteReport(m_path, ReportJson(m_run, m_devices));
        // Only the first failure is printed; later writes may fail without repeating it.
        if (error != 0 && !m_told) {
            fprintf(stderr, "orvane-fleet: could not write the report %s: %s\n", m_path.c_str(), strerror(error));
            m_told = true;
        }
        return error;
    }

  private:
    std::string m_path;
    FleetRun& m_run;
    std::vector<FleetDevice>& m_devices;
    bool m_told = false; // the failure was said
};

int finish(FleetRun& run, std::vector<FleetDevice>& devices, Journal& journal, const Options& o, FleetView& view,
           int status) {
    // Set before the last write so the report records the end time and exit code.
    run.ended = UtcNow();
    run.exitStatus = status;
    view.Line(summaryLine(devices));
    // With --json the report also goes to standard output; the view's lines went to standard
    // error, so standard output holds only JSON.
    if (o.json) fputs(ReportJson(run, devices).c_str(), stdout);
    fflush(stdout);
    // A report that could not be written turns a success (0) or "nothing to do" (2) into 1; other
    // codes are kept.
    if (journal.Write() != 0) return status == kExitDone || status == kExitNothing ? kExitFailed : status;
    return status;
}

int status(const Options& o, const FleetSources& sources) {
    bool reached = false;
    std::vector<FleetDevice> devices = TakeInventory(sources, &reached);
    // Planned with an empty selection in status mode, so every device is shown with its own state.
    PlanFleet(devices, FleetSelection(), reached, FleetPlanFor::Status);
    int code = kExitDone;
    for (const FleetDevice& d : devices)
        if (FleetStateFails(d.state)) code = kExitFailed;
    // An update server that did not answer overrides a failure code, giving 3.
    if (!reached) code = kExitNoStart;
    if (o.json) {
        FleetRun run;
        run.command = "status";
        run.host = hostName();
        run.started = run.ended = UtcNow();
        run.exitStatus = code;
        fputs(ReportJson(run, devices).c_str(), stdout);
    } else {
        PrintStatus(stdout, devices, reached);
    }
    if (!reached) fprintf(stderr, "orvane-fleet: the update server at %s did not answer\n", sources.serverURL.c_str());
    return code;
}

// Each needed build into the store before any update starts (once per device).
void download(const Options& o, const FleetSources& sources, std::vector<FleetDevice*>& chosen, FleetView& view) {
    // QuietDisplay keeps Updater's messages out of the output and holds the last error for the
    // failure reason.
    QuietDisplay quiet;
    Updater updater(sources.serverURL.c_str(), sources.store.c_str(), quiet);
    updater.Set_Trust_File(o.trustFile);
    for (auto it = chosen.begin(); it != chosen.end();) {
        FleetDevice& d = **it;
        BuildMap local;
        updater.Get_BuildListLocal(d.serial, local);
        // The store's builds are keyed by the build number in decimal text; a build already there
        // is not downloaded again.
        if (local.count(std::to_string(d.target))) {
            ++it;
            continue;
        }
        view.Line(d.SerialText() + ": downloading build " + std::to_string(d.target));
        // A download counts only when the build it returns is the target.
        if (updater.Download_Firmware(d.serial, std::to_string(d.target), false, false) == d.target) {
            ++it;
            continue;
        }
        // The failure category is "signature" when the error says so, else "download", so the
        // report tells a refused signature from a failed transfer.
        d.SetState(FleetState::Failed,
                   "could not download build " + std::to_string(d.target) +
                       (quiet.LastError().empty() ? "" : ": " + PlainLine(quiet.LastError())),
                   CategoryOf(quiet.LastError()) == "signature" ? "signature" : "download");
        view.Line(d.SerialText() + ": " + d.why);
        // Erased from chosen, so RunUpdates never starts it; it keeps its Failed state in devices.
        it = chosen.erase(it);
    }
}

// A device the journal's run was cut off in may be rebooting, or still held
// by the update that went on without it: it is waited for (on its update
// lock while another process holds it, else for the read-back window) before
// it counts as not found. Units waiting in their loaders may be them.
void awaitCutOff(FleetView& view, const FleetSources& sources, const std::vector<FleetDevice>& earlier, int lockWait,
                 std::vector<FleetDevice>& devices, bool& reached) {
    // Finds the journal's devices left in Updating (the default serial excluded) that are not seen
    // outside a loader.
    auto missing = [&] {
        std::vector<const FleetDevice*> away;
        for (const FleetDevice& j : earlier)
            if (j.state == FleetState::Updating && j.serial != kDefaultSerialNumber &&
                std::none_of(devices.begin(), devices.end(),
                             [&](const FleetDevice& d) { return d.serial == j.serial && !d.inLoader; }))
                away.push_back(&j);
        size_t loaders = static_cast<size_t>(
            std::count_if(devices.begin(), devices.end(), [](const FleetDevice& d) { return d.inLoader; }));
        // If no more are missing than there are units in their loaders, each could be one of those
        // units, so nothing is waited for. Example: 2 missing with 3 loaders, no wait; 3 missing
        // with 1 loader, wait.
        if (away.size() <= loaders) away.clear(); // each may be a unit in its loader: MergeJournal decides
        return away;
    };
    const auto start = std::chrono::steady_clock::now();
    // The inventory is taken again each round, so the wait ends as soon as every missing device is
    // back.
    for (std::vector<const FleetDevice*> away = missing(); !away.empty(); away = missing()) {
        bool held = std::any_of(away.begin(), away.end(),
                                [&](const FleetDevice* j) { return DeviceUpdateLock::Busy(sources.store, j->serial); });
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Both limits count from the first check: lockWait while any missing device's lock is
        // held, otherwise kCutOffWaitSeconds.
        if (waited >= (held ? lockWait : kCutOffWaitSeconds)) break;
        view.Line("Waiting for " + away.front()->SerialText() +
                  (held ? ", which another process is updating" : ", cut off mid-update by the run resumed,") +
                  " to come back...");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // reached is refreshed with each inventory, so planning uses the server's latest answer.
        devices = TakeInventory(sources, &reached);
    }
}

int update(const Options& o, FleetSources sources, const std::string& root) {
    // With --json the report owns standard output, so the view writes to standard error.
    FILE* events = o.json ? stderr : stdout;
    // Lines are redrawn in place only when that stream is a terminal.
    FleetView view(events, isatty(fileno(events)) == 1);
    // Progress for a line's MES, as JSON lines: a file (appended), or a descriptor it gave.
    std::unique_ptr<FILE, int (*)(FILE*)> progress(nullptr, fclose);
    if (!o.progressJson.empty()) {
        if (o.progressJson.rfind("fd:", 0) == 0) {
            char* end = nullptr;
            long fd = strtol(o.progressJson.c_str() + 3, &end, 10);
            // The descriptor is duplicated to one at 3 or above with close-on-exec, so update
            // children do not inherit it and closing the copy leaves the caller's descriptor open;
            // trailing text or a value outside 0..65535 gives -1.
            int copy = *end == '\0' && fd >= 0 && fd <= 65535 ? fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 3) : -1;
            progress.reset(copy >= 0 ? fdopen(copy, "a") : nullptr);
            // When fdopen fails, the duplicate would stay open; it is closed here.
            if (copy >= 0 && !progress) close(copy);
        } else {
            // "a" appends; "e", a glibc mode letter, opens it close-on-exec.
            progress.reset(fopen(o.progressJson.c_str(), "ae"));
        }
        if (!progress) {
            fprintf(stderr, "orvane-fleet: cannot write progress to %s: %s\n", o.progressJson.c_str(),
                    strerror(errno ? errno : EBADF));
            return kExitNoStart;
        }
        view.SetEvents(progress.get());
    }
    FleetRun run;
    run.dryRun = o.dryRun;
    run.host = hostName();
    run.started = UtcNow();
    // Stamp, host name ("host" when unknown) and process id: two runs started in the same second
    // on one host still differ by process id.
    run.runId = stampOf(run.started) + "-" + (run.host.empty() ? "host" : run.host) + "-" + std::to_string(getpid());
    run.batch = o.batch;
    run.selection = o.selection;
    std::vector<FleetDevice> earlier;
    std::string journalText; // the journal resumed, as it was
    if (!o.resume.empty()) {
        std::string error;
        FleetRun before;
        // The file is read under the kJournalMost bound, then parsed into the earlier run and its
        // devices.
        if (!readSmallFile(o.resume, journalText, error) || !ReadReport(journalText, before, earlier, error)) {
            fprintf(stderr, "orvane-fleet: cannot resume from %s: %s\n", o.resume.c_str(), error.c_str());
            return kExitNoStart;
        }
        if (before.dryRun) {
            fprintf(stderr, "orvane-fleet: cannot resume from %s: it tells of a dry run\n", o.resume.c_str());
            return kExitNoStart;
        }
        // Another line host's journal tells of another fleet.
        if (!o.forceResume && !before.host.empty() && before.host != run.host) {
            fprintf(stderr,
                    "orvane-fleet: cannot resume from %s: it is the journal of host %s, not of this host (%s); "
                    "add --force-resume to resume it here all the same\n",
                    o.resume.c_str(), before.host.c_str(), run.host.c_str());
            return kExitNoStart;
        }
        // The earlier choice of build, devices and models carries over; parse already forbids new
        // ones with --resume.
        run.selection = before.selection;
        run.resumedFrom = o.resume;
    }
    // A journal continued in place keeps what it holds until the run has more to say.
    std::vector<FleetDevice> devices = earlier;
    // Without --report, the resumed journal itself is the report and is rewritten in place.
    Journal journal(o.report.empty() ? o.resume : o.report, run, devices);
    // Where the report and the logs go is known good before any device is touched.
    if (journal.Write() != 0) return kExitNoStart;
    if (!o.logDir.empty()) {
        // Writing and searching rights on the folder are both needed to create log files in it.
        if (aDirectory_Ensure(o.logDir.c_str(), 0755) != aErrNone || access(o.logDir.c_str(), W_OK | X_OK) != 0) {
            fprintf(stderr, "orvane-fleet: cannot write logs in %s: %s\n", o.logDir.c_str(), strerror(errno));
            return kExitNoStart;
        }
    }
    view.Line("Finding the fleet...");
    bool reached = false;
    devices = TakeInventory(sources, &reached);
    if (!o.resume.empty()) {
        // Devices cut off mid-update get time to come back before any is counted as absent.
        awaitCutOff(view, sources, earlier, o.lockWait, devices, reached);
        // Entries with the default serial are not counted; a device seen only in its loader counts
        // as absent.
        size_t named = 0, absent = 0;
        for (const FleetDevice& j : earlier) {
            if (j.serial == kDefaultSerialNumber) continue;
            named++;
            if (std::none_of(devices.begin(), devices.end(),
                             [&](const FleetDevice& d) { return d.serial == j.serial && !d.inLoader; }))
                absent++;
        }
        // A journal most of whose devices are not here tells of another fleet.
        if (!o.forceResume && named > 0 && absent * 2 > named) {
            fprintf(stderr,
                    "orvane-fleet: cannot resume from %s: %zu of its %zu devices are not found here (is it another "
                    "fleet's journal?); add --force-resume to resume it all the same\n",
                    o.resume.c_str(), absent, named);
            // The first Write already rewrote the resumed journal with this run's header; when it
            // is the report, its text as read is put back.
            if (o.report.empty()) WriteReport(o.resume, journalText); // the journal stays as it was
            return kExitNoStart;
        }
    }
    // A model asked for but unmatched makes the exit status 1 through exitStatusOf.
    std::vector<std::string> unmatched = UnmatchedModels(devices, run.selection);
    PlanFleet(devices, run.selection, reached, o.dryRun ? FleetPlanFor::DryRun : FleetPlanFor::Update);
    // Runs after PlanFleet, on the devices as just planned, with the earlier run's devices.
    if (!o.resume.empty()) MergeJournal(devices, earlier, run.selection);
    if (!unmatched.empty())
        view.Line("No device of model " + joined(unmatched) + " was found" +
                  (devices.empty() ? "." : " (models found: see orvane-fleet status)."));
    printPlan(view, devices);
    // Only without --build: then the target is the newest build, and the server must have answered
    // to know it.
    bool needsServer = run.selection.build == 0 &&
                       std::any_of(devices.begin(), devices.end(),
                                   [](const FleetDevice& d) { return d.state == FleetState::ServerUnreachable; });
    if (needsServer) {
        view.Line("The update server at " + sources.serverURL +
                  " did not answer: the newest builds are not known, nothing was updated.");
        return finish(run, devices, journal, o, view, kExitNoStart);
    }
    // A dry run ends after the plan; its Planned devices give exit 0 through exitStatusOf.
    if (o.dryRun) return finish(run, devices, journal, o, view, exitStatusOf(devices, !unmatched.empty()));

    // Pointers into devices: RunUpdates sets each device's state through them, and the report
    // written from devices shows it.
    std::vector<FleetDevice*> chosen;
    for (FleetDevice& d : devices)
        if (d.state == FleetState::Waiting) chosen.push_back(&d);
    // Every needed build reaches the store before any update child starts; devices whose download
    // failed are dropped from chosen.
    download(o, sources, chosen, view);
    // The download failures are in the report before the updates begin.
    if (journal.Write() != 0) return finish(run, devices, journal, o, view, kExitNoStart);
    bool complete = true;
    if (!chosen.empty()) {
        FleetRunSettings settings;
        settings.updater = updaterProgram();
        settings.self = selfProgram();
        settings.storeRoot = root;
        settings.sources = sources;
        // hardware_concurrency may return 0, hence at least one job.
        settings.jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
        settings.retries = o.retries;
        settings.trustFile = o.trustFile;
        settings.logDir = o.logDir;
        settings.runStamp = stampOf(run.started);
        settings.lockWaitSeconds = o.lockWait;
        // Each start and end of an update rewrites the report; a failed write tells RunUpdates to
        // stop.
        settings.changed = [&journal] { return journal.Write() == 0; };
        complete = RunUpdates(settings, chosen, view);
    }
    // RunUpdates returns false when the run stopped early; the devices it did not reach are in
    // NotDone.
    if (!complete) {
        std::string list;
        for (const FleetDevice& d : devices)
            if (d.state == FleetState::NotDone) list += " " + d.SerialText();
        if (!list.empty()) view.Line("Not done (the run was stopped):" + list);
    }
    return finish(run, devices, journal, o, view, exitStatusOf(devices, !unmatched.empty()));
}

} // namespace

int main(int argc, char** argv) {
    // A lost terminal or a closed pipe ends nothing here: the run goes on, and
    // its report and logs tell how it went.
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Checked before parse, which would refuse this first argument as an unknown command; the
    // runner starts its readings this way.
    if (argc > 1 && strcmp(argv[1], kFleetReadBackCommand) == 0) return FleetReadBackMain(argc, argv);
    Options o;
    std::string error = parse(argc, argv, o);
    if (!error.empty()) {
        // The message and the usage go to standard error, and the exit is 3.
        fprintf(stderr, "orvane-fleet: %s\n%s", error.c_str(), kUsage);
        return kExitNoStart;
    }
    // parse sets this for -h or --help as the command or anywhere among the options.
    if (o.command == "-h" || o.command == "--help") {
        fputs(kUsage, stdout);
        return kExitDone;
    }
    std::string root, store;
    if (!resolveStore(o, root, store)) return kExitNoStart;
    FleetSources sources;
    sources.store = store;
    sources.serverURL = o.serverURL;
    // parse allows only these two commands by now, so anything else is update.
    return o.command == "status" ? status(o, sources) : update(o, sources, root);
}
