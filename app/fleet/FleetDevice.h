/*
 * FleetDevice: one device of the fleet, as orvane-fleet found it and as its
 * update ended.
 */
#ifndef APP_FLEET_FLEETDEVICE_H
#define APP_FLEET_FLEETDEVICE_H

#include <cstdint>
#include <string>

struct FleetDevice {
    // Found by the inventory:
    uint32_t serial = 0;       // the device's serial number
    std::string model;         // its model's name
    std::string transport;     // "USB" or "TCP"
    uint32_t router = 0;       // the router it sits behind, 0 when reached directly
    uint16_t busAddress = 0;   // its address on that router's bus
    std::string version;       // running firmware, "2.10.4"; empty when it could not be read
    uint32_t build = 0;        // running build, 0 when it could not be read
    uint32_t storeNewest = 0;  // newest build in the store for it, 0 none
    uint32_t serverNewest = 0; // newest build the update server offers it, 0 none or not asked
    bool serverAsked = false;  // whether the server answered for it
    std::string held;          // why it could not be read (held by another program), empty when it could
    bool locked = false;       // another process holds its update lock
    bool usbPortKnown = true;  // false: a device on USB whose port the host does not name

    // Chosen and run by the update:
    uint32_t target = 0;      // the build to install, 0 none
    std::string result;       // "updated", "failed", "not done" or "" (not chosen)
    std::string failure;      // the failure's text
    int attempts = 0;         // updates started for it
    double seconds = 0;       // time spent updating it
    std::string versionAfter; // running firmware afterwards, as read again
    uint32_t buildAfter = 0;  //   and its build

    // The newest build known for it (server, else store).
    uint32_t Newest() const { return serverNewest > storeNewest ? serverNewest : storeNewest; }
    bool NeedsUpdate() const { return held.empty() && build != 0 && Newest() > build; }
    // "USB", "TCP", or "USB via D272031D@10".
    std::string Route() const;
    std::string SerialText() const;
};

#endif
