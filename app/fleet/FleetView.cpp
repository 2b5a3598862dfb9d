/*
 * FleetView: live lines on a terminal, plain lines elsewhere.
 */
#include "FleetView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FleetReport.h"

namespace {

// Used by Columns when no fixed width was given and the terminal query fails or reports zero
// columns, as it does when the output is a pipe or a file.
const size_t kDefaultColumns = 80; // when the terminal does not say

} // namespace

// Counts characters, not bytes: a byte of the form 10xxxxxx continues a UTF-8 sequence and is
// skipped uncounted. Example: with columns 1, "éa" (bytes C3 A9 61) counts the lead byte, skips
// A9, then at 'a' finds one character shown and returns the first two bytes, "é". With columns 0,
// any nonempty text becomes empty.
std::string CutToColumns(const std::string& text, size_t columns) {
    size_t shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue; // continues the character before
        // The check comes before counting the character at i, so the cut falls just before a lead
        // byte and the previous character keeps all its continuation bytes.
        if (shown == columns) return text.substr(0, i);
        ++shown;
    }
    return text;
}

FleetView::FleetView(FILE* out, bool live, int columns)
    : m_out(out), m_live(live), m_columns(columns), m_start(std::chrono::steady_clock::now()) {}

namespace {

// Minutes are not carried into hours: 3725 seconds prints as "62:05".
std::string clock(long seconds) {
    char text[32];
    snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

// Flushed per line so a reader of the events file sees each event as it happens.
void FleetView::Event(const std::string& json) {
    if (!m_events) return;
    fprintf(m_events, "%s\n", json.c_str());
    fflush(m_events);
}

namespace {

// Without a device the object holds only the time and the event name, as totals and line events
// use; target_build is left out while the target is 0.
nlohmann::json event(const char* name, const FleetDevice* device) {
    nlohmann::json e = {{"time", UtcNow()}, {"event", name}};
    if (device) {
        e["serial"] = device->SerialText();
        e["state"] = FleetStateName(device->state);
        if (device->target) e["target_build"] = device->target;
    }
    return e;
}

} // namespace

std::string FleetView::Summary() const {
    // Measured on the steady clock from the view's construction, so a change of the wall clock
    // does not alter the elapsed time.
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count());
    std::string text = std::to_string(m_done) + "/" + std::to_string(m_total) + " done, " + std::to_string(m_failed) +
                       " failed, " + std::to_string(m_runningCount) + " running, " + clock(elapsed);
    // The pace so far, for what is left.
    if (m_done > 0 && m_done < m_total) text += ", about " + clock(elapsed * (m_total - m_done) / m_done) + " left";
    return text;
}

// The totals are stored even when unchanged; an event and a drawing follow only on a change. Plain
// output prints the summary only when done grew, so a change in failed or running alone adds no
// line.
void FleetView::Totals(int done, int failed, int running, int total) {
    bool more = done != m_done;
    bool changed = more || failed != m_failed || running != m_runningCount || total != m_total;
    m_done = done;
    m_failed = failed;
    m_runningCount = running;
    m_total = total;
    if (!changed) return;
    nlohmann::json e = event("totals", nullptr);
    e["done"] = done;
    e["failed"] = failed;
    e["running"] = running;
    e["total"] = total;
    Event(e.dump());
    if (m_live) {
        Redraw();
    } else if (more) {
        fprintf(m_out, "%s\n", Summary().c_str());
        fflush(m_out);
    }
}

size_t FleetView::Columns() const {
    if (m_columns > 0) return static_cast<size_t>(m_columns);
    winsize size{};
    // Asked at each drawing, so a resized terminal gets its new width at the next Redraw.
    if (ioctl(fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

void FleetView::Permanent(const std::string& text) {
    // The permanent line takes the place of the live block, which is then drawn again below it:
    // finished lines pile up above, live lines stay at the bottom.
    if (m_live && m_drawn) fprintf(m_out, "\033[%zuA\033[J", m_drawn); // up over the live lines, clear below
    m_drawn = 0;
    fprintf(m_out, "%s\n", text.c_str());
    if (m_live) Redraw();
    fflush(m_out);
}

void FleetView::Redraw() {
    // m_drawn is the number of lines the last drawing wrote; moving up that many and clearing
    // below removes exactly them, which holds only because no drawn line wraps.
    if (m_drawn) fprintf(m_out, "\033[%zuA\033[J", m_drawn);
    m_drawn = 0;
    // One column short of the width: a line that fills it would leave the
    // cursor waiting at its end, and the next one would start a row too late.
    size_t width = Columns();
    width = width > 1 ? width - 1 : 1;
    // No summary line until Totals has given a total above 0.
    if (m_total > 0) {
        fprintf(m_out, "%s\n", CutToColumns(Summary(), width).c_str());
        ++m_drawn;
    }
    // m_running is ordered by serial number, so live lines appear in serial order, not in the
    // order updates started.
    for (const auto& entry : m_running) {
        const Running& run = entry.second;
        // The percent first: what a narrow terminal cuts is the stage's end, never it.
        char percent[16] = "    ";
        if (run.percent >= 0) snprintf(percent, sizeof percent, "%3d%%", run.percent);
        // Started sets the name together with the running entry, so every running device has one
        // here.
        std::string line = std::string(percent) + "  " + m_names[entry.first] + "  " + run.stage;
        fprintf(m_out, "%s\n", CutToColumns(line, width).c_str());
        ++m_drawn;
    }
    fflush(m_out);
}

void FleetView::Started(const FleetDevice& device, int attempt) {
    m_names[device.serial] = device.SerialText() + " " + device.model;
    // Percent -1 shows four blanks in place of a percent until a transfer reports one.
    m_running[device.serial] = Running{"starting", -1};
    nlohmann::json e = event("started", &device);
    e["attempt"] = attempt;
    Event(e.dump());
    std::string text = device.SerialText() + ": update to build " + std::to_string(device.target) + " started";
    if (attempt > 1) text += " (attempt " + std::to_string(attempt) + ")";
    Permanent(text);
}

void FleetView::Progress(const FleetDevice& device, const std::string& stage, int percent) {
    auto it = m_running.find(device.serial);
    // Progress for a device that is not running here (not yet started, finished, or waiting) is
    // dropped.
    if (it == m_running.end()) return;
    Running& run = it->second;
    // Events are written only when stage or percent changed; the replace handler puts a substitute
    // for invalid UTF-8 in the stage text instead of letting dump throw.
    if (m_events && (run.stage != stage || run.percent != percent)) {
        nlohmann::json e = event("progress", &device);
        e["stage"] = stage;
        if (percent >= 0) e["percent"] = percent;
        Event(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (m_live) {
        if (run.stage == stage && run.percent == percent) return;
        run.stage = stage;
        run.percent = percent;
        Redraw();
        return;
    }
    // Plain lines: each stage once, then each quarter of a transfer reached in it.
    int quarter = percent < 0 ? -1 : percent / 25 * 25;
    if (stage != run.stage) {
        run.stage = stage;
        run.percent = quarter; // what a transfer had reached before this line came
        fprintf(m_out, "%s: %s\n", device.SerialText().c_str(), stage.c_str());
    } else if (quarter > run.percent && quarter > 0) {
        run.percent = quarter;
        fprintf(m_out, "%s: %s %d%%\n", device.SerialText().c_str(), stage.c_str(), quarter);
    } else if (quarter < run.percent) {
        run.percent = quarter; // a new transfer in the same stage
    }
    fflush(m_out);
}

void FleetView::Waiting(const FleetDevice& device) {
    // Taken off the live lines; a later Started puts it back.
    m_running.erase(device.serial);
    Event(event("waiting", &device).dump());
    Permanent(device.SerialText() + ": being updated by another process; waiting for it");
}

void FleetView::Finished(const FleetDevice& device, bool updated, const std::string& failure, bool again) {
    m_running.erase(device.serial);
    nlohmann::json e = event("finished", &device);
    e["updated"] = updated;
    if (!updated) e["reason"] = failure;
    e["tried_again"] = again;
    Event(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    char seconds[32];
    // The update's duration as the device records it, with one decimal.
    snprintf(seconds, sizeof seconds, "%.1f s", device.seconds);
    if (updated)
        Permanent(device.SerialText() + ": updated to build " + std::to_string(device.target) + " (" + seconds + ")");
    else
        Permanent(device.SerialText() + ": failed: " + (failure.empty() ? "the update failed" : failure) +
                  (again ? " (tried again later)" : ""));
}

// The same text goes to the events file as a "line" event and to the output as a permanent line.
void FleetView::Line(const std::string& text) {
    nlohmann::json e = event("line", nullptr);
    e["text"] = text;
    Event(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Permanent(text);
}
