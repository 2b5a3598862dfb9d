/*
 * FleetPlan: states and targets before the run.
 */
#include "FleetPlan.h"

#include <algorithm>

#include "FleetErrors.h"
#include "Parameters.h"

namespace {

bool chosen(const FleetDevice& d, const FleetSelection& s) {
    return (s.devices.empty() || s.devices.count(d.serial)) && (s.models.empty() || s.models.count(d.model));
}

std::string buildText(uint32_t build) {
    return "build " + std::to_string(build);
}

} // namespace

void PlanFleet(std::vector<FleetDevice>& devices, const FleetSelection& selection, bool serverReached,
               FleetPlanFor purpose) {
    for (FleetDevice& d : devices) {
        d.target = 0;
        if (!chosen(d, selection)) {
            d.SetState(FleetState::NotChosen, "not chosen (--device, --model)");
            continue;
        }
        if (d.inLoader) {
            d.SetState(FleetState::InLoader,
                       "runs its loader: an update stopped midway (finish it with --resume JOURNAL, or update it with "
                       "Updater -U -d SERIAL)",
                       "connection");
            continue;
        }
        if (!d.held.empty()) {
            d.SetState(FleetState::Held, "could not be read: " + d.held + " (another program may hold it)",
                       "connection");
            continue;
        }
        if (selection.build) {
            d.target = selection.build;
        } else if (!serverReached) {
            d.SetState(FleetState::ServerUnreachable, "the update server did not answer: the newest build is not known",
                       "server");
            continue;
        } else if (!d.serverAsked) {
            d.SetState(FleetState::UnknownToServer, "the update server does not know this device", "server");
            continue;
        } else if (d.Newest() == 0) {
            d.SetState(FleetState::NoBuild, "no build for it, on the update server or in the store", "server");
            continue;
        } else {
            d.target = d.Newest();
        }
        if (d.build != 0 && d.build == d.target) {
            d.SetState(FleetState::Current, "runs " + buildText(d.target));
            continue;
        }
        if (d.build > d.target && !(selection.build && selection.allowOlder)) {
            d.SetState(FleetState::Newer,
                       "runs " + buildText(d.build) + ", newer than " + buildText(d.target) +
                           (selection.build ? ": not taken down (add --allow-older to install the older build)"
                                            : ": not taken down"));
            continue;
        }
        std::string why =
            d.build == 0 ? "its build could not be read" : buildText(d.build) + " to " + buildText(d.target);
        if (d.build > d.target) why += " (older, allowed by --allow-older)";
        d.SetState(purpose == FleetPlanFor::DryRun   ? FleetState::Planned
                   : purpose == FleetPlanFor::Status ? FleetState::Needed
                                                     : FleetState::Waiting,
                   why);
        if (d.locked) d.why += "; another process is updating it now";
    }
    for (uint32_t serial : selection.devices) {
        bool found =
            std::any_of(devices.begin(), devices.end(), [&](const FleetDevice& d) { return d.serial == serial; });
        if (found) continue;
        FleetDevice d;
        d.serial = serial;
        d.SetState(FleetState::NotFound, "not found over USB, over TCP/IP or behind a router", "connection");
        devices.push_back(d);
    }
}

std::vector<std::string> UnmatchedModels(const std::vector<FleetDevice>& devices, const FleetSelection& selection) {
    std::vector<std::string> unmatched;
    for (const std::string& model : selection.models)
        if (std::none_of(devices.begin(), devices.end(), [&](const FleetDevice& d) { return d.model == model; }))
            unmatched.push_back(model);
    return unmatched;
}

namespace {

// An attempt the journal's run was cut off in: interrupted, unless it turns out to have ended well.
void markCutOff(FleetDevice& d) {
    if (d.attempts.empty()) return;
    d.attempts.back().category = "interrupted";
    d.attempts.back().code = -1;
    d.attempts.back().error = "the run stopped while this update ran";
}

} // namespace

// The earlier run's record stands where its device is done; its target and
// attempts carry over where it is not. Devices it left mid-update go first.
void MergeJournal(std::vector<FleetDevice>& devices, const std::vector<FleetDevice>& earlier) {
    auto onBus = [&](uint32_t serial) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const FleetDevice& d) { return d.serial == serial && !d.inLoader; });
    };
    // A unit in its loader is taken for a device the journal left mid-update
    // only when nothing else could be it: one loader, one such device missing.
    size_t loaders = static_cast<size_t>(
        std::count_if(devices.begin(), devices.end(), [](const FleetDevice& d) { return d.inLoader; }));
    size_t cutOffMissing = static_cast<size_t>(std::count_if(earlier.begin(), earlier.end(), [&](const FleetDevice& j) {
        return j.state == FleetState::Updating && j.transport == "USB" && !onBus(j.serial);
    }));
    bool loaderIsKnown = loaders == 1 && cutOffMissing == 1;
    for (const FleetDevice& j : earlier) {
        if (j.serial == kDefaultSerialNumber) continue; // a loader: as the inventory finds it now
        auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const FleetDevice& d) { return d.serial == j.serial && !d.inLoader; });
        bool done = j.state == FleetState::Updated || j.state == FleetState::Current || j.state == FleetState::Newer ||
                    j.state == FleetState::NotChosen;
        if (done) {
            if (found != devices.end())
                *found = j;
            else
                devices.push_back(j);
            continue;
        }
        if (found == devices.end()) {
            FleetDevice d = j;
            if (j.state == FleetState::Updating && j.transport == "USB" && loaderIsKnown && j.target) {
                // Not on the bus as itself: the update that stopped left it in its
                // loader, which Updater takes for it.
                loaderIsKnown = false;
                auto loader =
                    std::find_if(devices.begin(), devices.end(), [](const FleetDevice& x) { return x.inLoader; });
                devices.erase(loader);
                d.resumed = true;
                d.SetState(FleetState::Waiting, "left in its loader by the run it continues");
                markCutOff(d);
            } else if (j.state == FleetState::Updating && loaders > 0) {
                d.SetState(FleetState::NotFound,
                           "not found as itself, and which unit waiting in its loader it is cannot be told (update "
                           "it by name: Updater -U -d DEADDEAD)",
                           "ambiguous");
            } else {
                d.SetState(FleetState::NotFound, "not found over USB, over TCP/IP or behind a router", "connection");
            }
            devices.push_back(d);
            continue;
        }
        FleetDevice& d = *found;
        d.attempts = j.attempts;
        d.seconds = j.seconds;
        if (j.state == FleetState::Updating) markCutOff(d);
        if (!j.target) continue; // the earlier run had no target for it: planned again as it is now
        d.target = j.target;
        if (d.held.empty() && d.build == j.target) {
            if (j.state == FleetState::Updating && !d.attempts.empty()) {
                d.attempts.back().succeeded = true;
                d.SetState(FleetState::Updated,
                           "runs build " + std::to_string(j.target) + " (its update ended after the run stopped)");
            } else {
                d.SetState(FleetState::Current, "runs build " + std::to_string(j.target));
            }
            d.buildAfter = d.build;
            d.versionAfter = d.version;
            continue;
        }
        if (d.state == FleetState::Waiting || (j.state == FleetState::Updating && d.held.empty())) {
            d.resumed = j.state == FleetState::Updating;
            d.SetState(FleetState::Waiting, d.resumed ? "left mid-update by the run it continues" : d.why);
        }
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const FleetDevice& a, const FleetDevice& b) { return a.resumed && !b.resumed; });
}
