/*
 * DeviceInfo: one discovered device, as the device table shows it.
 */
#ifndef APP_DEVICEINFO_H
#define APP_DEVICEINFO_H

#include <cstdint>
#include <string>

#include "aDefs.h"
#include "aError.h"

struct DeviceInfo {
    linkSpec spec{};         // how the device is reached; a routed device carries its router's transport part
    uint16_t busAddress = 0; // address on the router's bus; 0 for a device found directly
    uint32_t build = 0;      // firmware build, 0 when the query failed
    uint8_t major = 0;       // firmware version
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;  // product name of spec.model
    std::string deviceName; // stored name, read from firmware 2.10.4 on
    aErr error = aErrNone;  // code of the first query that failed
};

#endif
