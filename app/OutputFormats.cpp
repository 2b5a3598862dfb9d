/*
 * OutputFormats: formatting of command results.
 */
#include "OutputFormats.h"

#include <cstdio>

#include "UpdaterDisplayInterface.h"

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;

// Any type other than USB or TCPIP is labelled "Unknown".
const char* typeName(uint32_t type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

} // namespace

// Bytes below 0x20 (tab and newline too) and 0x7F become "?"; bytes of 0x80 and above are kept,
// because the test is on unsigned char.
std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

void cli::_display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type) {
    display.message(kInfo, "Discovered Devices: (%s)", typeName(type));
    if (list.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    // Only the TCP/IP table has the bracketed IP address column, so each kind has its own header
    // and row layout.
    if (type == USB)
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(
            kInfo,
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");

    for (const DeviceInfo& device : list) {
        const linkSpec& spec = device.spec;
        const std::string name = printable(device.deviceName);
        const char* model = aDefs_GetModelName(spec.model);
        if (spec.type == TCPIP) {
            const uint8_t* ip = reinterpret_cast<const uint8_t*>(&spec.t.ip.ipAddress);
            char address[20];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.module, spec.router, model, device.major, device.minor,
                            device.patch, device.build, address, name.c_str());
        } else if (device.error != aErrNone) {
            display.message(kInfo, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, device.error);
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.module, spec.router, model, device.major, device.minor,
                            device.patch, device.build, name.c_str());
        }
    }
}

void cli::_display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(kInfo, "Build List for device [%08X]:\n", serial);
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    // Each entry is printed as build, then version, in the order SortBuildsByVersion gives;
    // %-15.15s pads each field to 15 characters and cuts anything longer.
    for (const BuildEntry& entry : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(kInfo, "%-15.15s\t%-15.15s", printable(entry.first).c_str(), printable(entry.second).c_str());
}

void cli::_display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    // The words are printed in order 0 to 3, each as eight upper-case hex digits.
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                    fingerprint.words[3]);
}

void cli::_display_jwt(UpdaterDisplayInterface& display, const std::string& text) {
    display.message(kInfo, "%s", printable(text).c_str());
}
