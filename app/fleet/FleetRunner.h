/*
 * FleetRunner: runs the updates of the chosen devices, at most N at a time.
 *
 * Each device's update is an Updater child process ("Updater -U -d SERIAL
 * -b BUILD [-r ROUTER] -i ROOT -u URL"), so each has exactly Updater's flow,
 * messages and store records, and its own USB context (an update refreshes
 * the process-wide USB context while it waits for a device to come back,
 * which would cut the transfers of others in the same process). Children run
 * in a process group of their own: a Ctrl+C at the terminal reaches only the
 * runner, which then starts nothing new and lets the running updates end;
 * a second Ctrl+C passes SIGINT on to them.
 *
 * A router serves one host at a time, so the devices behind one router (and
 * the router itself) are updated one after another. A failed update is tried
 * again, after the others, up to the retries asked for. An update that finds the device being updated by another
 * process waits (without counting an attempt) until that lock is free.
 */
#ifndef APP_FLEET_FLEETRUNNER_H
#define APP_FLEET_FLEETRUNNER_H

#include <string>
#include <vector>

#include "FleetDevice.h"

class FleetView;

struct FleetRunSettings {
    std::string updater;        // the Updater program
    std::string storeRoot;      // its -i (the root, not ROOT/updater)
    std::string store;          // ROOT/updater, where the devices' locks are
    std::string serverURL;      // its -u
    int jobs = 1;               // updates at once
    int retries = 1;            // tries again after a failure
    bool allowUnsigned = false; // pass -UNSIGNED on (only when the operator gave it)
    std::string trustFile;      // pass -TRUST FILE on, when given
};

// Runs the updates of the devices whose target is set; fills their result,
// failure, attempts and seconds. False when a Ctrl+C stopped it early.
bool RunUpdates(const FleetRunSettings& settings, std::vector<FleetDevice*>& chosen, FleetView& view);

#endif
