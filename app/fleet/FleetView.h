/*
 * FleetView: what orvane-fleet shows while it updates. On a terminal, one
 * live line per running update (its stage and percent), redrawn in place,
 * and a line per finished one above them; live lines are cut to the
 * terminal's width as it is at each drawing, so none wraps and a redraw
 * leaves nothing behind; the percent comes first, so a narrow terminal
 * still shows it. Above them a summary line: devices done of all, failed,
 * running, time so far and about how long is left. Elsewhere, plain lines,
 * one per event (a start, a new stage, each quarter of a transfer, an end),
 * and the summary each time a device is done.
 */
#ifndef APP_FLEET_FLEETVIEW_H
#define APP_FLEET_FLEETVIEW_H

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "FleetDevice.h"

class FleetView {
  public:
    // live: redraw lines in place (a terminal). columns: the width to cut
    // live lines to, 0: the terminal's own (asked at each drawing).
    FleetView(FILE* out, bool live, int columns = 0);

    void Started(const FleetDevice& device, int attempt);
    // stage: the update's last information line; percent: -1 outside a transfer.
    void Progress(const FleetDevice& device, const std::string& stage, int percent);
    void Waiting(const FleetDevice& device);
    void Finished(const FleetDevice& device, bool updated, const std::string& failure, bool again);
    void Line(const std::string& text);
    // The run's totals: devices done (ended, however), failed, running, of all chosen.
    void Totals(int done, int failed, int running, int total);
    // "12/34 done, 1 failed, 8 running, 0:45, about 1:10 left"
    std::string Summary() const;
    // Also one JSON object per line, per event, to events (for a line's MES):
    // {"time", "event": "started" | "progress" | "waiting" | "finished" | "totals" | "line", ...}.
    void SetEvents(FILE* events) { m_events = events; }

  private:
    struct Running {
        std::string stage; // last stage shown
        int percent = -1;  // last percent shown (plain lines: the last quarter)
    };
    void Redraw();
    void Permanent(const std::string& text);
    size_t Columns() const;

    FILE* m_out;                                                   // where it all goes
    bool m_live;                                                   // redraw live lines (a terminal)
    int m_columns;                                                 // fixed width, 0: the terminal's
    std::map<uint32_t, Running> m_running;                         // by serial number
    std::map<uint32_t, std::string> m_names;                       // "0012AB3F HubLite2x4", by serial number
    size_t m_drawn = 0;                                            // live lines on the screen now
    int m_done = 0, m_failed = 0, m_runningCount = 0, m_total = 0; // the run's totals (Totals)
    std::chrono::steady_clock::time_point m_start;                 // when the view was made
    FILE* m_events = nullptr;                                      // JSON lines of the events, or none
    void Event(const std::string& json);                           // one line to m_events
};

// The text cut to at most columns characters (UTF-8 sequences kept whole).
std::string CutToColumns(const std::string& text, size_t columns);

#endif
