/*
 * FleetDevice: its route and serial as text, and the states' names.
 */
#include "FleetDevice.h"

#include <cstdio>

namespace {

// One row per state: its report name and whether a device left in it makes the run fail.
struct StateName {
    FleetState state;
    const char* name;
    bool fails;
};

// Each FleetState value appears exactly once and every name is distinct, so FleetStateFromName
// inverts FleetStateName. Only NotChosen, Current, Newer, Planned, Needed and Updated have fails
// false. A state added to the enum needs a row here.
const StateName kStates[] = {
    {FleetState::NotChosen, "not_chosen", false},
    {FleetState::Current, "current", false},
    {FleetState::Newer, "newer", false},
    {FleetState::Planned, "planned", false},
    {FleetState::Needed, "needed", false},
    {FleetState::Waiting, "waiting", true},
    {FleetState::Updating, "updating", true},
    {FleetState::Updated, "updated", false},
    {FleetState::Unconfirmed, "unconfirmed", true},
    {FleetState::Failed, "failed", true},
    {FleetState::NotDone, "not_done", true},
    {FleetState::Held, "held", true},
    {FleetState::Busy, "busy", true},
    {FleetState::InLoader, "in_loader", true},
    {FleetState::ServerUnreachable, "server_unreachable", true},
    {FleetState::UnknownToServer, "unknown_to_server", true},
    {FleetState::NoBuild, "no_build", true},
    {FleetState::NotFound, "not_found", true},
};

} // namespace

const char* FleetStateName(FleetState state) {
    for (const StateName& entry : kStates)
        if (entry.state == state) return entry.name;
    // A state with no row reads as "failed", matching FleetStateFails, which also treats it as
    // failing.
    return "failed";
}

// The match is exact and case-sensitive. On false, state is left as the caller had it.
bool FleetStateFromName(const std::string& name, FleetState& state) {
    for (const StateName& entry : kStates)
        if (name == entry.name) {
            state = entry.state;
            return true;
        }
    return false;
}

bool FleetStateFails(FleetState state) {
    for (const StateName& entry : kStates)
        if (entry.state == state) return entry.fails;
    // A state missing from the table counts as failing the run.
    return true;
}

std::string FleetDevice::Route() const {
    // A device reached directly shows only its transport, "USB" or "TCP".
    if (router == 0) return transport;
    char text[48];
    // For example, transport "TCP", router 0x1A2B and busAddress 3 give "TCP via 00001A2B@3".
    // snprintf cuts anything past 47 characters instead of overrunning the buffer.
    snprintf(text, sizeof text, "%s via %08X@%u", transport.c_str(), router, busAddress);
    return text;
}

std::string FleetDevice::SerialText() const {
    char text[16];
    // The serial is zero-padded to eight uppercase hex digits, so 0xABC gives "00000ABC". Sixteen
    // bytes hold that and the terminator.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}
