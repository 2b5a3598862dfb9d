/*
 * FleetView: what orvane-fleet shows while it updates. On a terminal, one
 * live line per running update (its stage and percent), redrawn in place,
 * and a line per finished one above them; elsewhere, plain lines, one per
 * event (a start, a new stage, each quarter of a transfer, an end).
 */
#ifndef APP_FLEET_FLEETVIEW_H
#define APP_FLEET_FLEETVIEW_H

#include <cstdio>
#include <map>
#include <string>

#include "FleetDevice.h"

class FleetView {
  public:
    FleetView(FILE* out, bool live);

    void Started(const FleetDevice& device, int attempt);
    // stage: the update's last information line; percent: -1 outside a transfer.
    void Progress(const FleetDevice& device, const std::string& stage, int percent);
    void Waiting(const FleetDevice& device);
    void Finished(const FleetDevice& device, bool updated, const std::string& failure, bool again);
    void Line(const std::string& text);

  private:
    struct Running {
        std::string stage; // last stage shown
        int percent = -1;  // last percent shown (plain lines: the last tenth)
    };
    void Redraw();
    void Permanent(const std::string& text);

    FILE* m_out;                             // where it all goes
    bool m_live;                             // redraw live lines (a terminal)
    std::map<uint32_t, Running> m_running;   // by serial number
    std::map<uint32_t, std::string> m_names; // "0012AB3F HubLite2x4", by serial number
    size_t m_drawn = 0;                      // live lines on the screen now
};

#endif
