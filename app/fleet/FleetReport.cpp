/*
 * FleetReport: the status table and the JSON report.
 */
#include "FleetReport.h"

#include "AtomicWrite.h"

namespace {

std::string buildText(uint32_t build) {
    return build ? std::to_string(build) : "-";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string numberOrNull(uint32_t value) {
    return value ? std::to_string(value) : "null";
}

} // namespace

void PrintStatus(FILE* out, const std::vector<FleetDevice>& devices, bool serverReached) {
    fprintf(out, "%-8s  %-12s  %-20s  %-8s  %-9s  %-9s  %-9s  %s\n", "Serial", "Model", "Route", "Version", "Build",
            "Store", "Server", "Update");
    for (const FleetDevice& d : devices) {
        std::string state;
        if (!d.held.empty())
            state = "held by another program (" + d.held + ")";
        else if (d.locked)
            state = "being updated";
        else
            state = d.NeedsUpdate() ? "needed" : "current";
        fprintf(out, "%-8s  %-12s  %-20s  %-8s  %-9s  %-9s  %-9s  %s\n", d.SerialText().c_str(), d.model.c_str(),
                d.Route().c_str(), d.version.empty() ? "-" : d.version.c_str(), buildText(d.build).c_str(),
                buildText(d.storeNewest).c_str(), d.serverAsked ? buildText(d.serverNewest).c_str() : "?",
                state.c_str());
    }
    if (devices.empty()) fprintf(out, "(no devices found)\n");
    if (!serverReached) fprintf(out, "(the update server was not reached: \"?\" in its column)\n");
}

std::string ReportJson(const std::vector<const FleetDevice*>& devices) {
    std::string json = "{\"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        const FleetDevice& d = *devices[i];
        json += i ? ",\n  " : "\n  ";
        json += "{\"serial\": " + quoted(d.SerialText()) + ", \"model\": " + quoted(d.model) +
                ", \"route\": " + quoted(d.Route()) + ", \"version_before\": " + quoted(d.version) +
                ", \"build_before\": " + numberOrNull(d.build) + ", \"target_build\": " + numberOrNull(d.target) +
                ", \"version_after\": " + quoted(d.versionAfter) + ", \"build_after\": " + numberOrNull(d.buildAfter) +
                ", \"result\": " + quoted(d.result) + ", \"failure\": " + quoted(d.failure) +
                ", \"attempts\": " + std::to_string(d.attempts);
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.3f", d.seconds);
        json += std::string(", \"seconds\": ") + seconds + "}";
    }
    json += devices.empty() ? "]}\n" : "\n]}\n";
    return json;
}

int WriteReport(const std::string& path, const std::string& json) {
    // A report is for others to read too (a line's MES, a colleague).
    return AtomicWrite(
        path, [&](FILE* file) { return fwrite(json.data(), 1, json.size(), file) == json.size(); }, 0644);
}
