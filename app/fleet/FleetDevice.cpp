/*
 * FleetDevice: its route and serial as text.
 */
#include "FleetDevice.h"

#include <cstdio>

std::string FleetDevice::Route() const {
    if (router == 0) return transport;
    char text[48];
    snprintf(text, sizeof text, "%s via %08X@%u", transport.c_str(), router, busAddress);
    return text;
}

std::string FleetDevice::SerialText() const {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}
