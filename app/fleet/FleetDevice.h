/*
 * FleetDevice: one device of the fleet, as orvane-fleet found it, planned it
 * and as its update ended, with the state the report gives it.
 */
#ifndef APP_FLEET_FLEETDEVICE_H
#define APP_FLEET_FLEETDEVICE_H

#include <cstdint>
#include <string>
#include <vector>

// What became of a device in a run. The names (FleetStateName) are the
// report's and never change meaning; new states may be added.
enum class FleetState {
    NotChosen,         // found, left out by --device or --model
    Current,           // runs the target already
    Newer,             // runs a newer build than the target: never taken down unless asked
    Planned,           // would be updated (--dry-run)
    Needed,            // needs an update (status)
    Waiting,           // chosen, not started yet (a journal of a run still going)
    Updating,          // its update started and has not ended (a journal of a run still going, or cut off)
    Updated,           // updated, and the build read back is the target
    Unconfirmed,       // the update ended well, but the device came back on another build or not at all
    Failed,            // its update failed (after its retries)
    NotDone,           // chosen, but the run stopped before its update started
    Held,              // another program holds it: could not be read
    Busy,              // another process was updating it, longer than the run waits
    InLoader,          // it runs its loader (an update stopped midway), and no journal names it
    ServerUnreachable, // its target could not be determined: the update server did not answer
    UnknownToServer,   // its target could not be determined: the update server does not know it
    NoBuild,           // no build for it, on the server or in the store
    NotFound,          // named with --device, not found
};

const char* FleetStateName(FleetState state);
bool FleetStateFromName(const std::string& name, FleetState& state);
// Whether a device in this state fails the run (chosen and neither updated nor current).
bool FleetStateFails(FleetState state);

// One update of the device (an Updater run), as the report gives it.
struct FleetAttempt {
    std::string started; // UTC, "2026-12-14T03:25:25Z"
    double seconds = 0;  // how long it ran
    bool succeeded = false;
    std::string category; // a failure's kind (FleetErrors), empty when it succeeded
    int code = 0;         // a failure's code: Updater's exit status, 128 + a signal, an aErr, -1 not known
    std::string error;    // a failure's text, as the operator reads it
    std::string log;      // the file holding its whole output (--log-dir), empty without one
};

struct FleetDevice {
    // Found by the inventory:
    uint32_t serial = 0;       // the device's serial number
    std::string model;         // its model's name
    std::string transport;     // "USB" or "TCP"
    uint32_t router = 0;       // the router it sits behind, 0 when reached directly
    uint16_t busAddress = 0;   // its address on that router's bus
    uint32_t ipAddress = 0;    // a TCP/IP device reached directly: its address (network order), else 0
    uint16_t ipPort = 0;       //   and port
    std::string version;       // running firmware, "2.10.4"; empty when it could not be read
    uint32_t build = 0;        // running build, 0 when it could not be read
    uint32_t storeNewest = 0;  // newest build in the store for it, 0 none
    uint32_t serverNewest = 0; // newest build the update server offers it, 0 none or not asked
    bool serverAsked = false;  // whether the server answered for it (it knows the device)
    std::string held;          // why it could not be read, empty when it could
    bool locked = false;       // another process holds its update lock
    bool usbPortKnown = true;  // false: a device on USB whose port the host does not name
    std::string usbPlace;      // a device on USB: where it is plugged in ("1-1.2"), when the host names it
    bool inLoader = false;     // it answers as a live loader (an update stopped midway)

    // Planned and run by the update:
    FleetState state = FleetState::NotChosen;
    std::string why;                    // the plan's or the outcome's reason, in words
    std::string category;               // a failing state's kind (FleetErrors), empty otherwise
    uint32_t target = 0;                // the build to install, 0 none
    std::vector<FleetAttempt> attempts; // updates started for it, oldest first
    double seconds = 0;                 // time spent updating it
    std::string versionAfter;           // running firmware afterwards, as read again
    uint32_t buildAfter = 0;            //   and its build
    bool resumed = false;               // left mid-update by the run a journal tells of

    // The newest build known for it (server, else store).
    uint32_t Newest() const { return serverNewest > storeNewest ? serverNewest : storeNewest; }
    // "USB", "TCP", or "USB via D272031D@10".
    std::string Route() const;
    std::string SerialText() const;
    // The state with its reason and, for a failing one, its category (FleetErrors).
    void SetState(FleetState to, const std::string& reason, const std::string& kind = "") {
        state = to;
        why = reason;
        category = kind;
    }
};

#endif
