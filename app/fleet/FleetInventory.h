/*
 * FleetInventory: every device this host reaches, over USB, over TCP/IP and
 * behind each router found, with its running firmware, the newest build in
 * the store and (when asked and reachable) the newest on the update server.
 * It reads through Updater's own discovery, in this process.
 */
#ifndef APP_FLEET_FLEETINVENTORY_H
#define APP_FLEET_FLEETINVENTORY_H

#include <string>
#include <vector>

#include "FleetDevice.h"
#include "UpdaterDisplayInterface.h"

// A display that keeps quiet: what Updater's operations say while the fleet
// takes stock is not the fleet's output. Error lines are kept for the log.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { m_lastError = text; }
    const std::string& LastError() const { return m_lastError; }

  private:
    std::string m_lastError; // the last error line
};

struct FleetSources {
    std::string store;     // the store directory (ROOT/updater)
    std::string serverURL; // the update server
    bool askServer = true; // ask the server for its builds
};

// Devices in a stable order: directly reached ones by serial number, each
// router followed by the devices behind it. serverReached: whether the update
// server answered (each device's serverAsked says the rest).
std::vector<FleetDevice> TakeInventory(const FleetSources& sources, bool* serverReached);

// The running firmware of one device, read again after its update: waits
// (bounded by waitMs) for a device still rebooting, until it runs expected
// or has answered steadily on another build (5 s on the same one). False
// when it never answered.
bool ReadBack(const FleetSources& sources, const FleetDevice& device, uint32_t expected, int waitMs, uint32_t& build,
              std::string& version);

#endif
