/*
 * FleetPlan: states and targets before the run.
 */
#include "FleetPlan.h"

#include <algorithm>

#include "FleetErrors.h"

namespace {

bool chosen(const FleetDevice& d, const FleetSelection& s) {
    return (s.devices.empty() || s.devices.count(d.serial)) && (s.models.empty() || s.models.count(d.model));
}

void set(FleetDevice& d, FleetState state, const std::string& why, const std::string& category = "") {
    d.state = state;
    d.why = why;
    d.category = category;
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
            set(d, FleetState::NotChosen, "not chosen (--device, --model)");
            continue;
        }
        if (d.inLoader) {
            set(d, FleetState::InLoader,
                "runs its loader: an update stopped midway (finish it with --resume JOURNAL, or update it with "
                "Updater -U -d SERIAL)",
                "connection");
            continue;
        }
        if (!d.held.empty()) {
            set(d, FleetState::Held, "could not be read: " + d.held + " (another program may hold it)", "connection");
            continue;
        }
        if (selection.build) {
            d.target = selection.build;
        } else if (!serverReached) {
            set(d, FleetState::ServerUnreachable, "the update server did not answer: the newest build is not known",
                "server");
            continue;
        } else if (!d.serverKnows) {
            set(d, FleetState::UnknownToServer, "the update server does not know this device", "server");
            continue;
        } else if (d.Newest() == 0) {
            set(d, FleetState::NoBuild, "no build for it, on the update server or in the store", "server");
            continue;
        } else {
            d.target = d.Newest();
        }
        if (d.build != 0 && d.build == d.target) {
            set(d, FleetState::Current, "runs " + buildText(d.target));
            continue;
        }
        if (d.build > d.target && !(selection.build && selection.allowOlder)) {
            set(d, FleetState::Newer,
                "runs " + buildText(d.build) + ", newer than " + buildText(d.target) +
                    (selection.build ? ": not taken down (add --allow-older to install the older build)"
                                     : ": not taken down"));
            continue;
        }
        std::string why =
            d.build == 0 ? "its build could not be read" : buildText(d.build) + " to " + buildText(d.target);
        if (d.build > d.target) why += " (older, allowed by --allow-older)";
        set(d,
            purpose == FleetPlanFor::DryRun   ? FleetState::Planned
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
        set(d, FleetState::NotFound, "not found over USB, over TCP/IP or behind a router", "connection");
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
