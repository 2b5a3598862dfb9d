/*
 * orvane-fleet: a whole fleet's status and updates in one command.
 *   orvane-fleet status [-i DIRECTORY] [-u URL]
 *   orvane-fleet update [--jobs N] [--build B | --latest] [--device SERIAL ...]
 *                       [--model NAME ...] [--retries K] [--report FILE] [--json]
 *                       [-i DIRECTORY] [-u URL]
 * Exit status: 0 when every chosen device ended updated (status: when the
 * devices could be listed), 1 otherwise, 2 on a bad command line.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FleetInventory.h"
#include "FleetReport.h"
#include "FleetRunner.h"
#include "FleetView.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "path.h"

namespace {

const char kUsage[] = "Usage: orvane-fleet status [-i DIRECTORY] [-u URL]\n"
                      "       orvane-fleet update [--jobs N] [--build B | --latest] [--device SERIAL ...]\n"
                      "                           [--model NAME ...] [--retries K] [--report FILE] [--json]\n"
                      "                           [--unsigned] [--trust FILE] [-i DIRECTORY] [-u URL]\n"
                      "\n"
                      "  status     lists every device over USB, over TCP/IP and behind each router:\n"
                      "             its firmware, the newest build in the store and on the update\n"
                      "             server, and whether it needs an update.\n"
                      "  update     updates the chosen devices (by default every device that needs\n"
                      "             it), at most N at a time, each exactly as Updater updates one.\n"
                      "\n"
                      "  -i DIRECTORY     the store, as Updater's -i [Default: ~/.tavrin]\n"
                      "  -u URL           the update server, as Updater's -u\n"
                      "  --jobs N         updates at once [Default: the number of processors]\n"
                      "  --build B        install build B\n"
                      "  --latest         install the newest build (the server's, else the store's) [Default]\n"
                      "  --device SERIAL  only this device (repeatable)\n"
                      "  --model NAME     only devices of this model (repeatable)\n"
                      "  --retries K      tries again after a failure, after the others [Default: 1]\n"
                      "  --report FILE    writes the outcome as JSON (replaced whole)\n"
                      "  --json           prints the outcome as JSON on standard output\n"
                      "  --unsigned       allows images no maker signed (passed on to each update)\n"
                      "  --trust FILE     trusts this minisign public key too (passed on to each update)\n";

struct Options {
    std::string command;
    std::string storeRoot;
    std::string serverURL = kDefaultServerURL;
    int jobs = 0;
    uint32_t build = 0;
    std::set<uint32_t> devices;
    std::set<std::string> models;
    int retries = 1;
    std::string report;
    bool json = false;
    bool allowUnsigned = false; // --unsigned, passed on as -UNSIGNED
    std::string trustFile;      // --trust, passed on as -TRUST
};

bool number(const char* text, unsigned long most, int base, unsigned long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoul(text, &end, base);
    return *end == '\0' && errno == 0 && value <= most && text[0] != '-';
}

// Parses the command line; an empty message means it is good.
std::string parse(int argc, char** argv, Options& o) {
    if (argc < 2) return "a command is needed";
    o.command = argv[1];
    if (o.command == "-h" || o.command == "--help") return "";
    if (o.command != "status" && o.command != "update") return "unknown command '" + o.command + "'";
    bool update = o.command == "update", latest = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (arg == "-h" || arg == "--help") {
            o.command = "--help";
            return "";
        } else if (arg == "-i" && value) {
            o.storeRoot = value;
        } else if (arg == "-u" && value) {
            o.serverURL = value;
        } else if (update && arg == "--jobs" && value) {
            if (!number(value, 256, 10, n) || n == 0) return "--jobs takes a number from 1 to 256";
            o.jobs = static_cast<int>(n);
        } else if (update && arg == "--build" && value) {
            if (!number(value, 0xFFFFFFFFul, 10, n) || n == 0) return "--build takes a build number";
            o.build = static_cast<uint32_t>(n);
        } else if (update && arg == "--latest") {
            latest = true;
            continue;
        } else if (update && arg == "--device" && value) {
            if (!number(value, 0xFFFFFFFFul, 16, n) || n == 0)
                return std::string("--device takes a serial number in hexadecimal, not '") + value + "'";
            o.devices.insert(static_cast<uint32_t>(n));
        } else if (update && arg == "--model" && value) {
            o.models.insert(value);
        } else if (update && arg == "--retries" && value) {
            if (!number(value, 100, 10, n)) return "--retries takes a number from 0 to 100";
            o.retries = static_cast<int>(n);
        } else if (update && arg == "--report" && value) {
            o.report = value;
        } else if (update && arg == "--json") {
            o.json = true;
            continue;
        } else if (update && arg == "--unsigned") {
            o.allowUnsigned = true;
            continue;
        } else if (update && arg == "--trust" && value) {
            o.trustFile = value;
        } else {
            return "unknown or incomplete option '" + arg + "'";
        }
        ++i; // the option's value
    }
    if (latest && o.build) return "--build and --latest exclude each other";
    return "";
}

// The store root as Updater resolves it (-i, else ~/.tavrin) and its updater folder.
bool resolveStore(const Options& o, std::string& root, std::string& store) {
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
    if (aDirectory_Ensure(store.c_str(), 0755) != aErrNone) {
        fprintf(stderr, "orvane-fleet: could not find updater directory at %s\n", store.c_str());
        return false;
    }
    return true;
}

// Updater beside this program (the same build or installation).
std::string updaterProgram() {
    if (const char* given = getenv("ORVANE_FLEET_UPDATER")) return given;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "Updater";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "Updater";
}

bool anyServerAnswer(const std::vector<FleetDevice>& devices) {
    for (const FleetDevice& d : devices)
        if (d.serverAsked) return true;
    return devices.empty();
}

int status(const Options& o, const FleetSources& sources) {
    std::vector<FleetDevice> devices = TakeInventory(sources);
    (void)o;
    PrintStatus(stdout, devices, anyServerAnswer(devices));
    return 0;
}

int update(const Options& o, const FleetSources& sources, const std::string& root) {
    FILE* events = o.json ? stderr : stdout;
    FleetView view(events, isatty(fileno(events)) == 1);
    view.Line("Finding the fleet...");
    std::vector<FleetDevice> devices = TakeInventory(sources);
    std::vector<FleetDevice> missing;
    for (uint32_t serial : o.devices) {
        bool found =
            std::any_of(devices.begin(), devices.end(), [&](const FleetDevice& d) { return d.serial == serial; });
        if (found) continue;
        FleetDevice d;
        d.serial = serial;
        d.result = "failed";
        d.failure = "not found";
        missing.push_back(d);
        view.Line(d.SerialText() + ": not found");
    }
    // The chosen devices and their targets.
    std::vector<FleetDevice*> chosen;
    std::vector<const FleetDevice*> reported;
    bool filtered = !o.devices.empty() || !o.models.empty();
    for (FleetDevice& d : devices) {
        if (!o.devices.empty() && !o.devices.count(d.serial)) continue;
        if (!o.models.empty() && !o.models.count(d.model)) continue;
        if (!d.held.empty()) {
            if (!filtered) continue;
            d.result = "failed";
            d.failure = "held by another program (" + d.held + ")";
            reported.push_back(&d);
            view.Line(d.SerialText() + ": " + d.failure);
            continue;
        }
        uint32_t target = o.build ? o.build : d.Newest();
        if (target == 0 || target == d.build) {
            if (filtered) view.Line(d.SerialText() + ": already runs build " + std::to_string(d.build));
            continue;
        }
        d.target = target;
        chosen.push_back(&d);
        reported.push_back(&d);
    }
    // Each needed build downloaded once, before any update starts.
    {
        QuietDisplay quiet;
        Updater updater(sources.serverURL.c_str(), sources.store.c_str(), quiet);
        updater.Set_Allow_Unsigned(o.allowUnsigned);
        updater.Set_Trust_File(o.trustFile);
        for (auto it = chosen.begin(); it != chosen.end();) {
            FleetDevice& d = **it;
            BuildMap local;
            updater.Get_BuildListLocal(d.serial, local);
            if (local.count(std::to_string(d.target))) {
                ++it;
                continue;
            }
            view.Line(d.SerialText() + ": downloading build " + std::to_string(d.target));
            if (updater.Download_Firmware(d.serial, std::to_string(d.target), false, false) == d.target) {
                ++it;
                continue;
            }
            d.result = "failed";
            d.failure = "could not download build " + std::to_string(d.target) +
                        (quiet.LastError().empty() ? "" : ": " + quiet.LastError());
            view.Line(d.SerialText() + ": " + d.failure);
            it = chosen.erase(it);
        }
    }
    bool complete = true;
    if (chosen.empty()) {
        view.Line("Nothing to update.");
    } else {
        FleetRunSettings settings;
        settings.updater = updaterProgram();
        settings.storeRoot = root;
        settings.store = sources.store;
        settings.serverURL = sources.serverURL;
        settings.jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
        settings.retries = o.retries;
        settings.allowUnsigned = o.allowUnsigned;
        settings.trustFile = o.trustFile;
        complete = RunUpdates(settings, chosen, view);
        ReadFirmwareAgain(sources, devices);
    }
    int updated = 0, failed = 0, notDone = 0;
    for (const FleetDevice* d : reported)
        (d->result == "updated" ? updated : d->result == "not done" ? notDone : failed)++;
    failed += static_cast<int>(missing.size());
    for (const FleetDevice& d : missing)
        reported.push_back(&d);
    std::string summary = std::to_string(updated) + " updated, " + std::to_string(failed) + " failed";
    if (notDone) summary += ", " + std::to_string(notDone) + " not done";
    view.Line(summary + ".");
    if (!complete) {
        std::string list;
        for (const FleetDevice* d : reported)
            if (d->result == "not done") list += " " + d->SerialText();
        if (!list.empty()) view.Line("Not done (stopped by Ctrl+C):" + list);
    }
    std::string json = ReportJson(reported);
    if (o.json) fputs(json.c_str(), stdout);
    if (!o.report.empty()) {
        int error = WriteReport(o.report, json);
        if (error != 0) {
            fprintf(stderr, "orvane-fleet: could not write the report %s: %s\n", o.report.c_str(), strerror(error));
            return 1;
        }
    }
    return updated == static_cast<int>(reported.size()) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error = parse(argc, argv, o);
    if (!error.empty()) {
        fprintf(stderr, "orvane-fleet: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (o.command == "-h" || o.command == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    std::string root, store;
    if (!resolveStore(o, root, store)) return 1;
    FleetSources sources;
    sources.store = store;
    sources.serverURL = o.serverURL;
    return o.command == "status" ? status(o, sources) : update(o, sources, root);
}
