/*
 * FleetReport: the status table, and the report as JSON, written and read.
 */
#include "FleetReport.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>

#include "AtomicWrite.h"

#ifndef UPDATER_VERSION
// Written as the report's tool_version when the build defines no UPDATER_VERSION.
#define UPDATER_VERSION "unknown"
#endif

using json = nlohmann::ordered_json;

namespace {

// A build of 0 means it is not known and shows as "-" in the table; 1234 shows as "1234".
std::string buildText(uint32_t build) {
    return build ? std::to_string(build) : "-";
}

// Eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B". serialOf reads this form
// back, so router and selection serials make the round trip.
std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A state as the table says it.
std::string stateWords(const FleetDevice& d) {
    // A lock elsewhere changes only what Needed and Current say. Every other state is shown as it
    // is.
    if (d.locked && (d.state == FleetState::Needed || d.state == FleetState::Current)) return "being updated";
    switch (d.state) {
    case FleetState::Needed:
        return "needed";
    case FleetState::Current:
        return "current";
    case FleetState::Newer:
        return "newer than the server's";
    case FleetState::Held:
        return "held: " + d.held;
    case FleetState::InLoader:
        return "in its loader";
    case FleetState::ServerUnreachable:
        return "unknown: server not reached";
    case FleetState::UnknownToServer:
        return "unknown to the server";
    case FleetState::NoBuild:
        return "no build";
    default:
        // States without table words of their own, such as Planned, Waiting or Updated, show under
        // their report name.
        return FleetStateName(d.state);
    }
}

// Empty text is left out of the object. textOf gives back an empty string for a missing key, so
// the round trip keeps the value.
void putText(json& object, const char* key, const std::string& value) {
    if (!value.empty()) object[key] = value;
}

// Zero is left out, and numberOf gives back 0 for a missing key. A field that is 0 therefore means
// unknown or unset in both directions.
void putNumber(json& object, const char* key, uint32_t value) {
    if (value) object[key] = value;
}

// running: the device's last attempt while its update has not ended (a journal mid-run).
json attemptJson(const FleetAttempt& a, bool running) {
    json o = json::object();
    putText(o, "started", a.started);
    // Rounds to milliseconds. The +0.5 before the cast rounds a non-negative value to nearest:
    // 1.23456 s gives 1234.56 + 0.5, truncated to 1235, then 1.235.
    o["seconds"] = static_cast<double>(static_cast<long long>(a.seconds * 1000 + 0.5)) / 1000;
    o["result"] = running ? "running" : a.succeeded ? "succeeded" : "failed";
    // Category, code and error are written only for a finished attempt that failed. The code is
    // written even when it is 0.
    if (!a.succeeded && !running) {
        putText(o, "category", a.category);
        o["code"] = a.code;
        putText(o, "error", a.error);
    }
    putText(o, "log", a.log);
    return o;
}

json deviceJson(const FleetDevice& d) {
    json o = json::object();
    o["serial"] = d.SerialText();
    putText(o, "model", d.model);
    putText(o, "transport", d.transport);
    // Where the unit is, so that the right one is pulled off the line.
    if (d.router) {
        o["router"] = hex(d.router);
        o["bus_address"] = d.busAddress;
    }
    putText(o, "usb_place", d.usbPlace);
    // ipAddress is used as s_addr as it stands, here and in ReadReport, and is written as
    // "a.b.c.d:port". ReadReport splits the text at the first ':'.
    if (d.ipAddress) {
        char address[INET_ADDRSTRLEN] = "";
        in_addr ip{};
        ip.s_addr = d.ipAddress;
        inet_ntop(AF_INET, &ip, address, sizeof address);
        o["ip"] = std::string(address) + ":" + std::to_string(d.ipPort);
    }
    putText(o, "version_before", d.version);
    putNumber(o, "build_before", d.build);
    putNumber(o, "target_build", d.target);
    putText(o, "version_after", d.versionAfter);
    putNumber(o, "build_after", d.buildAfter);
    o["state"] = FleetStateName(d.state);
    putText(o, "reason", d.why);
    // The category is kept only for states that FleetStateFails counts as failed.
    if (FleetStateFails(d.state)) putText(o, "category", d.category);
    bool pending = d.state == FleetState::Needed || d.state == FleetState::Planned || d.state == FleetState::Waiting;
    // Only a pending device is marked as being updated elsewhere. A finished state says more than
    // the lock does.
    if (d.locked && pending) o["being_updated_elsewhere"] = true;
    json attempts = json::array();
    for (size_t i = 0; i < d.attempts.size(); ++i) {
        const FleetAttempt& a = d.attempts[i];
        // The attempt an update runs in now has no result yet (it is read back before it counts).
        bool running =
            d.state == FleetState::Updating && i + 1 == d.attempts.size() && !a.succeeded && a.category.empty();
        attempts.push_back(attemptJson(a, running));
    }
    o["attempts"] = attempts;
    o["seconds"] = static_cast<double>(static_cast<long long>(d.seconds * 1000 + 0.5)) / 1000;
    return o;
}

// Reading: a field of the expected type, or the default.
std::string textOf(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts only an unsigned JSON integer. Negative, fractional or text values, and anything above
// 32 bits, give 0.
uint32_t numberOf(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return 0;
    uint64_t value = it->get<uint64_t>();
    return value <= 0xFFFFFFFFu ? static_cast<uint32_t>(value) : 0;
}

// Any JSON number from 0 up to 1e9 seconds is kept. Anything else, or a missing key, reads as 0.
double secondsOf(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    double value = it->get<double>();
    return value >= 0 && value < 1e9 ? value : 0;
}

bool serialOf(const std::string& text, uint32_t& serial) {
    // A serial is exactly eight hex digits in either case. A zero value is refused, so the
    // caller's serial is left unusable and false is returned.
    if (text.size() != 8 || text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
    serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return serial != 0;
}

} // namespace

// UTC time to the second in the form YYYY-MM-DDTHH:MM:SSZ. gmtime_r keeps the conversion off
// shared static storage.
std::string UtcNow() {
    time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void PrintStatus(FILE* out, const std::vector<FleetDevice>& devices, bool serverReached) {
    // The widths pad but never cut, so a long model or route pushes the later columns right. The
    // header and rows share one format so the columns line up.
    fprintf(out, "%-8s  %-12s  %-20s  %-8s  %-9s  %-9s  %-9s  %s\n", "Serial", "Model", "Route", "Version", "Build",
            "Store", "Server", "Update");
    for (const FleetDevice& d : devices)
        fprintf(out, "%-8s  %-12s  %-20s  %-8s  %-9s  %-9s  %-9s  %s\n", d.SerialText().c_str(), d.model.c_str(),
                d.Route().c_str(), d.version.empty() ? "-" : d.version.c_str(), buildText(d.build).c_str(),
                buildText(d.storeNewest).c_str(), d.serverAsked ? buildText(d.serverNewest).c_str() : "?",
                stateWords(d).c_str());
    if (devices.empty()) fprintf(out, "(no devices found)\n");
    if (!serverReached) fprintf(out, "(the update server was not reached: \"?\" in its column)\n");
}

// Counts by linear search, one entry per state in the order first seen.
std::vector<std::pair<FleetState, int>> CountStates(const std::vector<FleetDevice>& devices) {
    std::vector<std::pair<FleetState, int>> counts;
    for (const FleetDevice& d : devices) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const std::pair<FleetState, int>& c) { return c.first == d.state; });
        if (it == counts.end())
            counts.push_back({d.state, 1});
        else
            it->second++;
    }
    // Each state appears once, so the pair sort orders by the enum's order and the summary lists
    // states in a fixed order.
    std::sort(counts.begin(), counts.end());
    return counts;
}

std::string ReportJson(const FleetRun& run, const std::vector<FleetDevice>& devices) {
    json report = json::object();
    report["schema"] = "orvane-fleet-report";
    report["schema_version"] = kFleetSchemaVersion;
    report["tool"] = "orvane-fleet";
    report["tool_version"] = UPDATER_VERSION;
    report["command"] = run.command;
    report["dry_run"] = run.dryRun;
    putText(report, "run_id", run.runId);
    putText(report, "batch", run.batch);
    putText(report, "host", run.host);
    putText(report, "started", run.started);
    putText(report, "ended", run.ended);
    // A report counts as complete only once the run has an end time.
    report["complete"] = !run.ended.empty();
    putText(report, "resumed_from", run.resumedFrom);
    json selection = json::object();
    // A named build is written as a number and the newest as "latest". numberOf reads "latest"
    // back as 0, which FleetSelection treats as the newest known.
    if (run.selection.build)
        selection["build"] = run.selection.build;
    else
        selection["build"] = "latest";
    selection["allow_older"] = run.selection.allowOlder;
    json serials = json::array(), models = json::array();
    for (uint32_t serial : run.selection.devices)
        serials.push_back(hex(serial));
    for (const std::string& model : run.selection.models)
        models.push_back(model);
    selection["devices"] = serials;
    selection["models"] = models;
    report["selection"] = selection;
    json states = json::object();
    for (const auto& count : CountStates(devices))
        states[FleetStateName(count.first)] = count.second;
    json summary = json::object();
    summary["devices"] = devices.size();
    summary["states"] = states;
    // A negative exit status is treated as not yet known and is left out.
    if (run.exitStatus >= 0) summary["exit_status"] = run.exitStatus;
    report["summary"] = summary;
    json list = json::array();
    for (const FleetDevice& d : devices)
        list.push_back(deviceJson(d));
    report["devices"] = list;
    // Text from devices and programs may hold bytes that are not UTF-8: replaced, never thrown.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Returns AtomicWrite's result. The writer reports success only when fwrite took every byte of the
// text.
int WriteReport(const std::string& path, const std::string& json) {
    // A report is for others to read too (a line's MES, a colleague).
    return AtomicWrite(
        path, [&](FILE* file) { return fwrite(json.data(), 1, json.size(), file) == json.size(); }, 0644);
}

bool ReadReport(const std::string& text, FleetRun& run, std::vector<FleetDevice>& devices, std::string& error) {
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    json report = json::parse(text, nullptr, false);
    // The comma expression stores the message, then returns false.
    if (report.is_discarded() || !report.is_object()) return error = "not JSON", false;
    if (textOf(report, "schema") != "orvane-fleet-report") return error = "not a report of orvane-fleet", false;
    auto version = report.find("schema_version");
    // Version 1 differs only in having no "running" result: it is read as it is.
    if (version == report.end() || !version->is_number_integer() || version->get<int64_t>() < 1 ||
        version->get<int64_t>() > kFleetSchemaVersion)
        return error = "a report of another schema version", false;
    // Reset first, so any field the report lacks keeps its default. An error after this point
    // leaves run partly filled.
    run = FleetRun();
    run.command = textOf(report, "command");
    // Only an update run's report is taken, for example for a resume.
    if (run.command != "update") return error = "not the report of an update", false;
    run.host = textOf(report, "host");
    run.runId = textOf(report, "run_id");
    run.batch = textOf(report, "batch");
    run.started = textOf(report, "started");
    run.ended = textOf(report, "ended");
    auto dry = report.find("dry_run");
    run.dryRun = dry != report.end() && dry->is_boolean() && dry->get<bool>();
    auto selection = report.find("selection");
    if (selection != report.end() && selection->is_object()) {
        run.selection.build = numberOf(*selection, "build");
        auto older = selection->find("allow_older");
        run.selection.allowOlder = older != selection->end() && older->is_boolean() && older->get<bool>();
        auto serials = selection->find("devices");
        if (serials != selection->end() && serials->is_array())
            for (const json& s : *serials) {
                uint32_t serial = 0;
                // A malformed serial in the selection is dropped without error, unlike a device
                // entry, where one bad serial fails the whole read.
                if (s.is_string() && serialOf(s.get<std::string>(), serial)) run.selection.devices.insert(serial);
            }
        auto models = selection->find("models");
        if (models != selection->end() && models->is_array())
            for (const json& m : *models)
                if (m.is_string()) run.selection.models.insert(m.get<std::string>());
    }
    auto list = report.find("devices");
    if (list == report.end() || !list->is_array()) return error = "no devices in it", false;
    // devices is cleared only here. An error in a later entry returns with the earlier entries
    // already appended.
    devices.clear();
    for (const json& o : *list) {
        if (!o.is_object()) return error = "a device entry that is not an object", false;
        FleetDevice d;
        if (!serialOf(textOf(o, "serial"), d.serial)) return error = "a device without a serial number", false;
        if (!FleetStateFromName(textOf(o, "state"), d.state))
            return error = "device " + d.SerialText() + " has an unknown state", false;
        d.model = textOf(o, "model");
        d.transport = textOf(o, "transport");
        d.usbPlace = textOf(o, "usb_place");
        std::string ip = textOf(o, "ip");
        in_addr address{};
        // Both the address and the port are used only when the text has a ':' and a valid IPv4
        // address before it. Otherwise both stay 0.
        if (ip.find(':') != std::string::npos &&
            inet_pton(AF_INET, ip.substr(0, ip.find(':')).c_str(), &address) == 1) {
            d.ipAddress = address.s_addr;
            d.ipPort = static_cast<uint16_t>(strtoul(ip.c_str() + ip.find(':') + 1, nullptr, 10));
        }
        uint32_t router = 0;
        if (serialOf(textOf(o, "router"), router)) d.router = router;
        uint32_t bus = numberOf(o, "bus_address");
        // A bus address above 16 bits is read as 0, the same as none.
        d.busAddress = bus <= 0xFFFF ? static_cast<uint16_t>(bus) : 0;
        d.version = textOf(o, "version_before");
        d.build = numberOf(o, "build_before");
        d.target = numberOf(o, "target_build");
        d.versionAfter = textOf(o, "version_after");
        d.buildAfter = numberOf(o, "build_after");
        d.why = textOf(o, "reason");
        d.category = textOf(o, "category");
        d.seconds = secondsOf(o, "seconds");
        auto attempts = o.find("attempts");
        if (attempts != o.end() && attempts->is_array())
            for (const json& a : *attempts) {
                // An attempt that is not an object is skipped, not an error.
                if (!a.is_object()) continue;
                FleetAttempt attempt;
                attempt.started = textOf(a, "started");
                attempt.seconds = secondsOf(a, "seconds");
                // Only "succeeded" counts as a success. "failed", "running" or a missing result
                // all read as not succeeded.
                attempt.succeeded = textOf(a, "result") == "succeeded";
                attempt.category = textOf(a, "category");
                auto code = a.find("code");
                if (code != a.end() && code->is_number_integer()) {
                    int64_t value = code->get<int64_t>();
                    // A code outside ±100000 is read as 0. A missing or non-integer code keeps
                    // FleetAttempt's default.
                    attempt.code = value >= -100000 && value <= 100000 ? static_cast<int>(value) : 0;
                }
                attempt.error = textOf(a, "error");
                attempt.log = textOf(a, "log");
                d.attempts.push_back(attempt);
            }
        devices.push_back(d);
    }
    return true;
}
