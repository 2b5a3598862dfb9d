/*
 * FleetRunner: runs the updates of the chosen devices, at most N at a time.
 *
 * Each device's update is an Updater child process ("Updater -U -d SERIAL
 * -b BUILD [-r ROUTER] -i ROOT -u URL"), so each has exactly Updater's flow,
 * messages and store records, and its own USB context (an update refreshes
 * the process-wide USB context while it waits for a device to come back,
 * which would cut the transfers of others in the same process). Children run
 * in a session of their own, with nothing to read from the terminal: a
 * Ctrl+C or a lost terminal reaches only the runner. A Ctrl+C stops starting
 * new updates and lets the running ones end (a second one passes SIGINT on
 * to them); a lost terminal (SIGHUP) changes nothing, the run goes on to its
 * end and its journal says how it went. Were the runner itself killed, the
 * running updates still end (they ignore a closed output), and --resume
 * finds their outcome.
 *
 * An update counts only once the device has been read again and runs the
 * target build; a device that came back on another build, or not at all,
 * is Unconfirmed. Readings run as children too (this program with
 * kFleetReadBackCommand), so the runner itself never opens a device and
 * has no thread but its own. A router serves one host at a time, so the devices behind
 * one router (and the router itself) are updated one after another. A failed
 * update is tried again, after the others, up to the retries asked for. A
 * device that another process is updating (its update lock is held) is
 * waited for, at most lockWaitSeconds, without counting an attempt; once it
 * is free it is read again, and left alone when it already runs the target.
 */
#ifndef APP_FLEET_FLEETRUNNER_H
#define APP_FLEET_FLEETRUNNER_H

#include <functional>
#include <string>
#include <vector>

#include "FleetDevice.h"
#include "FleetInventory.h"

class FleetView;

// The command line of a reading (not for operators): this program with
//   --read-back SERIAL TRANSPORT ROUTER BUS_ADDRESS IP:PORT EXPECTED WAIT_MS STORE URL
// reads the device (waiting up to WAIT_MS for it to run EXPECTED) and
// prints "read BUILD VERSION", or nothing when it did not answer.
const char kFleetReadBackCommand[] = "--read-back";
int FleetReadBackMain(int argc, char** argv);

struct FleetRunSettings {
    std::string updater;           // the Updater program
    std::string self;              // this program, for readings
    std::string storeRoot;         // its -i (the root, not ROOT/updater)
    FleetSources sources;          // the store (ROOT/updater, where the devices' locks are) and the server
    int jobs = 1;                  // updates at once
    int retries = 1;               // tries again after a failure
    std::string trustFile;         // pass -TRUST FILE on, when given
    std::string logDir;            // a log file per device and attempt goes here; empty: none
    std::string runStamp;          // names this run's log files ("20261214T032525Z")
    int lockWaitSeconds = 600;     // how long a device another process updates is waited for
    int readBackMs = 60000;        // how long an updated device has to come back on its new build
    std::function<bool()> changed; // a device's update started or ended: false when the journal could not be kept
};

// Runs the updates of the devices (state Waiting, in order); sets each one's
// final state, attempts and read-back. False when the run stopped early
// (Ctrl+C, or the journal could not be written).
bool RunUpdates(const FleetRunSettings& settings, std::vector<FleetDevice*>& chosen, FleetView& view);

#endif
