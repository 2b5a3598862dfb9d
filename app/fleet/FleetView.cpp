/*
 * FleetView: live lines on a terminal, plain lines elsewhere.
 */
#include "FleetView.h"

FleetView::FleetView(FILE* out, bool live) : m_out(out), m_live(live) {}

void FleetView::Permanent(const std::string& text) {
    if (m_live && m_drawn) fprintf(m_out, "\033[%zuA\033[J", m_drawn); // up over the live lines, clear below
    m_drawn = 0;
    fprintf(m_out, "%s\n", text.c_str());
    if (m_live) Redraw();
    fflush(m_out);
}

void FleetView::Redraw() {
    if (m_drawn) fprintf(m_out, "\033[%zuA\033[J", m_drawn);
    m_drawn = 0;
    for (const auto& entry : m_running) {
        const Running& run = entry.second;
        std::string line = "  " + m_names[entry.first] + "  " + run.stage;
        if (run.percent >= 0) line += " " + std::to_string(run.percent) + "%";
        if (line.size() > 100) line.resize(100);
        fprintf(m_out, "%s\n", line.c_str());
        ++m_drawn;
    }
    fflush(m_out);
}

void FleetView::Started(const FleetDevice& device, int attempt) {
    m_names[device.serial] = device.SerialText() + " " + device.model;
    m_running[device.serial] = Running{"starting", -1};
    std::string text = device.SerialText() + ": update to build " + std::to_string(device.target) + " started";
    if (attempt > 1) text += " (attempt " + std::to_string(attempt) + ")";
    Permanent(text);
}

void FleetView::Progress(const FleetDevice& device, const std::string& stage, int percent) {
    auto it = m_running.find(device.serial);
    if (it == m_running.end()) return;
    Running& run = it->second;
    if (m_live) {
        if (run.stage == stage && run.percent == percent) return;
        run.stage = stage;
        run.percent = percent;
        Redraw();
        return;
    }
    // Plain lines: a new stage, and each quarter of a transfer.
    if (stage != run.stage) {
        run.stage = stage;
        run.percent = -1;
        fprintf(m_out, "%s: %s\n", device.SerialText().c_str(), stage.c_str());
    }
    int tenth = percent < 0 ? -1 : percent / 25 * 25;
    if (tenth > run.percent) {
        run.percent = tenth;
        fprintf(m_out, "%s: %s %d%%\n", device.SerialText().c_str(), stage.c_str(), tenth);
    }
    fflush(m_out);
}

void FleetView::Waiting(const FleetDevice& device) {
    m_running.erase(device.serial);
    Permanent(device.SerialText() + ": being updated by another process; waiting for it");
}

void FleetView::Finished(const FleetDevice& device, bool updated, const std::string& failure, bool again) {
    m_running.erase(device.serial);
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f s", device.seconds);
    if (updated)
        Permanent(device.SerialText() + ": updated to build " + std::to_string(device.target) + " (" + seconds + ")");
    else
        Permanent(device.SerialText() + ": failed: " + (failure.empty() ? "the update failed" : failure) +
                  (again ? " (tried again later)" : ""));
}

void FleetView::Line(const std::string& text) {
    Permanent(text);
}
