/*
 * OutputFormats: the device table, the build list, the fingerprint and the
 * JWT as the command line prints them, one message per line.
 */
#ifndef APP_OUTPUTFORMATS_H
#define APP_OUTPUTFORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdateServerRequest.h"

class UpdaterDisplayInterface;

namespace cli {

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type);
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);

} // namespace cli

// Device and server texts shown on a terminal: control characters become "?".
std::string printable(const std::string& text);

#endif
