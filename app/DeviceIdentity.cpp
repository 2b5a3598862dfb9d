/*
 * DeviceIdentity: finding the device an update started on, and only it.
 */
#include "DeviceIdentity.h"

#include <cstdio>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

std::vector<linkSpec> usbDevices() {
    std::vector<linkSpec> found;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* flag, void* reference) {
            static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
            *flag = true;
            return true;
        },
        &found, 0);
    return found;
}

std::string placeOf(const linkSpec& spec) {
    char text[aLINKSPEC_PLACE_SIZE];
    aLinkSpec_USBPlace(&spec, text, sizeof text);
    return text;
}

} // namespace

DeviceIdentity::DeviceIdentity(uint32_t serial) : m_serial(serial) {}

void DeviceIdentity::Remember(const Module& device) {
    if (device.getLinkSpecifier(&m_spec) != aErrNone) m_spec = linkSpec{};
    m_place = m_spec.type == USB ? placeOf(m_spec) : "";
    m_loadersBefore = 0;
    if (m_spec.type != USB) return;
    for (const linkSpec& other : usbDevices())
        if (other.serialNumber == kDefaultSerialNumber && (m_place.empty() || placeOf(other) != m_place))
            m_loadersBefore++;
    Log::log(DEBUG_Updater, "Device %08X is at USB place '%s'; %d other loader(s) on the bus.\n", m_serial,
             m_place.c_str(), m_loadersBefore);
}

DeviceIdentity::Found DeviceIdentity::ConnectUsb(Module& device) {
    std::vector<linkSpec> found = usbDevices();
    const linkSpec* own = nullptr;
    std::vector<const linkSpec*> loaders;
    for (const linkSpec& spec : found) {
        if (spec.serialNumber == m_serial) own = &spec;
        if (spec.serialNumber == kDefaultSerialNumber && m_serial != kDefaultSerialNumber) loaders.push_back(&spec);
    }
    const linkSpec* take = own;
    if (!take && !m_place.empty()) {
        for (const linkSpec* loader : loaders)
            if (placeOf(*loader) == m_place) take = loader;
    } else if (!take && !loaders.empty()) {
        // No port chain to go by: a loader is the device only when no other
        // loader was on the bus before LOAD and only one is there now.
        if (m_loadersBefore > 0 || loaders.size() > 1) {
            char text[400];
            snprintf(text, sizeof text,
                     "Cannot tell which DEADDEAD loader on USB is device %08X (the host does not name their USB "
                     "ports, and %d loader(s) are on the bus): unplug the other units in their loaders, or update "
                     "one of them by name, then run the update again",
                     m_serial, static_cast<int>(loaders.size()));
            m_reason = text;
            return Found::Ambiguous;
        }
        take = loaders.front();
    }
    if (!take) return Found::NotYet;
    if (device.connectFromSpec(*take) != aErrNone || !device.isConnected()) {
        device.disconnect();
        return Found::NotYet;
    }
    Log::log(DEBUG_Updater, "Device %08X found again as %08X at USB place '%s'.\n", m_serial, take->serialNumber,
             placeOf(*take).c_str());
    return Check(device);
}

DeviceIdentity::Found DeviceIdentity::Connect(Module& device) {
    device.disconnect();
    if (m_spec.type == USB || m_spec.type == INVALID) return ConnectUsb(device);
    // TCP/IP: the same address, and the device must say it is the one.
    if (device.connectFromSpec(m_spec) != aErrNone || !device.isConnected()) {
        device.disconnect();
        return Found::NotYet;
    }
    return Check(device);
}

DeviceIdentity::Found DeviceIdentity::Check(Module& device) {
    SystemClass system;
    system.init(&device, 0);
    uint32_t read = 0;
    aErr err = system.getSerialNumber(&read);
    if (err != aErrNone) {
        // A loader busy starting may not answer yet: not a verdict on who it is.
        device.disconnect();
        return Found::NotYet;
    }
    if (read == m_serial || read == kDefaultSerialNumber) return Found::Same;
    char text[300];
    snprintf(text, sizeof text,
             "The device found again answers as %08X, not as %08X or its loader: stopped, nothing more is written",
             read, m_serial);
    m_reason = text;
    device.disconnect();
    return Found::Other;
}
