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

// Nothing the journal says is taken on its word: every device it names is
// read again now. One that runs the journal's target counts as done (updated
// when the journal's run updated it); one that does not is planned again by
// the same rules as a fresh run (a unit newer than the target is left alone
// unless --allow-older was given); one not found now is not_found. Devices it
// left mid-update go first.
void MergeJournal(std::vector<FleetDevice>& devices, const std::vector<FleetDevice>& earlier,
                  const FleetSelection& selection) {
    // Named with --device and not found: the journal's record of it says more.
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&](const FleetDevice& d) {
                                     return d.state == FleetState::NotFound &&
                                            std::any_of(earlier.begin(), earlier.end(),
                                                        [&](const FleetDevice& j) { return j.serial == d.serial; });
                                 }),
                  devices.end());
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
        bool said = j.state == FleetState::Updated || j.state == FleetState::Current; // runs its target, it says
        auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const FleetDevice& d) { return d.serial == j.serial && !d.inLoader; });
        if (found == devices.end()) {
            FleetDevice d = j;
            d.buildAfter = 0;
            d.versionAfter.clear();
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
                markCutOff(d);
                d.SetState(FleetState::NotFound,
                           "not found as itself, and which unit waiting in its loader it is cannot be told (update "
                           "it by name: Updater -U -d DEADDEAD)",
                           "ambiguous");
            } else {
                if (j.state == FleetState::Updating) markCutOff(d);
                d.SetState(FleetState::NotFound,
                           std::string(said ? "the journal says it runs build " + std::to_string(j.target) + ", but it"
                                            : "it") +
                               " is not found now over USB, over TCP/IP or behind a router",
                           "connection");
            }
            devices.push_back(d);
            continue;
        }
        FleetDevice& d = *found;
        // What the journal's run went through, as this run reads the device now.
        d.attempts = j.attempts;
        d.seconds = j.seconds;
        if (j.state == FleetState::Updating) markCutOff(d);
        if (j.state == FleetState::NotChosen || !j.target) continue; // planned again as it is now
        if (d.state == FleetState::NotChosen || d.state == FleetState::Held || d.state == FleetState::InLoader)
            continue; // cannot be read, or not to be touched: as found now
        d.target = j.target;
        std::string target = "build " + std::to_string(j.target);
        if (d.build == j.target) {
            if (j.state == FleetState::Updated || (j.state == FleetState::Updating && !d.attempts.empty())) {
                // Its build before is the journal's; its build after, the one read now.
                d.buildAfter = d.build;
                d.versionAfter = d.version;
                if (j.build) {
                    d.build = j.build;
                    d.version = j.version;
                }
                if (!d.attempts.empty()) d.attempts.back().succeeded = true;
                d.SetState(FleetState::Updated,
                           "runs " + target +
                               (j.state == FleetState::Updating ? " (its update ended after the run stopped)"
                                                                : " (read again on resume)"));
            } else {
                d.SetState(FleetState::Current, "runs " + target);
            }
            continue;
        }
        std::string wrong =
            said ? "the journal says it runs " + target + ", but it runs build " + std::to_string(d.build) + "; " : "";
        if (d.build > j.target && !(selection.build && selection.allowOlder)) {
            d.SetState(FleetState::Newer,
                       wrong + "runs build " + std::to_string(d.build) + ", newer than " + target + ": not taken down");
            continue;
        }
        d.resumed = j.state == FleetState::Updating;
        d.SetState(FleetState::Waiting, d.resumed ? "left mid-update by the run it continues"
                                        : said    ? wrong + "it is updated again"
                                                  : "build " + std::to_string(d.build) + " to " + target);
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const FleetDevice& a, const FleetDevice& b) { return a.resumed && !b.resumed; });
}
