/*
 * FleetPlan: which devices a run takes, the build each is to run, and the
 * state of each that is left alone, before anything is written.
 *
 * A device is chosen by --device and --model (every device without them).
 * Its target is the build named (--build), else the newest known for it (the
 * server's, else the store's), which needs the server's answer: without it
 * the target cannot be determined and the device is not current. A device is
 * never taken to an older build unless the build is named and older builds
 * are allowed (--allow-older).
 */
#ifndef APP_FLEET_FLEETPLAN_H
#define APP_FLEET_FLEETPLAN_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FleetDevice.h"

struct FleetSelection {
    uint32_t build = 0;           // --build, 0: the newest known
    bool allowOlder = false;      // --allow-older
    std::set<uint32_t> devices;   // --device, empty: all
    std::set<std::string> models; // --model, empty: all
};

// What the plan makes of a device that needs its update: Planned (--dry-run),
// Waiting (the update runs), or Needed (status).
enum class FleetPlanFor { Update, DryRun, Status };

// Sets each device's state, target and reason. serverReached: the update
// server answered this run. Returns the serial numbers asked for with
// --device that were not found (recorded as NotFound devices, appended).
void PlanFleet(std::vector<FleetDevice>& devices, const FleetSelection& selection, bool serverReached,
               FleetPlanFor purpose);

// A run resumed from a journal (earlier: its devices), devices as found and
// planned now: every device the journal names is judged by what it runs now.
// One that runs the journal's target is done (updated, when the journal's run
// updated it); one that does not is planned for the target again by the
// fresh plan's rules (never taken down without --allow-older in selection);
// one not found now is not_found. Attempts carry over; one the journal's run
// was cut off in is interrupted. Devices it left mid-update are put first.
void MergeJournal(std::vector<FleetDevice>& devices, const std::vector<FleetDevice>& earlier,
                  const FleetSelection& selection);

// Models asked for with --model that no device found has.
std::vector<std::string> UnmatchedModels(const std::vector<FleetDevice>& devices, const FleetSelection& selection);

#endif
