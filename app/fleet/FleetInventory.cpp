/*
 * FleetInventory: discovery of the fleet and the builds known for each device.
 */
#include "FleetInventory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "DeviceUpdateLock.h"
#include "FleetErrors.h"
#include "Parameters.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aDefs.h"
#include "aStreamUSB.h"
#include "aTime.h"

namespace {

const uint8_t kRouterModel = 15; // RouterR1: modules sit on its I2C bus

std::string versionText(const DeviceInfo& info) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", info.major, info.minor, info.patch);
    return text;
}

uint32_t newestOf(const BuildMap& builds) {
    uint32_t newest = 0;
    for (const auto& entry : builds) {
        char* end = nullptr;
        unsigned long build = strtoul(entry.first.c_str(), &end, 10);
        if (end && *end == '\0' && build <= 0xFFFFFFFFul) newest = std::max(newest, static_cast<uint32_t>(build));
    }
    return newest;
}

FleetDevice deviceOf(const DeviceInfo& info, uint32_t router) {
    FleetDevice device;
    device.serial = info.spec.serialNumber;
    device.model = info.modelName.empty() ? aDefs_GetModelName(static_cast<uint8_t>(info.spec.model)) : info.modelName;
    device.transport = info.spec.type == USB ? "USB" : "TCP";
    device.router = router;
    device.busAddress = info.busAddress;
    if (info.spec.type == TCPIP && router == 0) {
        device.ipAddress = info.spec.t.ip.ipAddress;
        device.ipPort = static_cast<uint16_t>(info.spec.t.ip.ipPort);
    }
    // A loader on USB is told from another unit's only by its port.
    device.usbPortKnown = info.spec.type != USB || router != 0 || info.spec.t.usb.depth > 0;
    if (info.spec.type == USB && router == 0) {
        char place[aLINKSPEC_PLACE_SIZE];
        aLinkSpec_USBPlace(&info.spec, place, sizeof place);
        device.usbPlace = place;
    }
    device.inLoader = info.spec.serialNumber == kDefaultSerialNumber;
    if (info.error == aErrNone) {
        device.version = versionText(info);
        device.build = info.build;
    } else if (info.error == aErrBusy) {
        device.locked = true; // read once it is free
    } else {
        device.held = PlainError(info.error);
    }
    return device;
}

// Every device reached, routers followed by what sits behind them. A device
// another process is updating is listed, not opened.
std::vector<FleetDevice> discover(Updater& updater, const std::string& store) {
    std::vector<DeviceInfo> direct =
        updater.Discover_Devices(0, [&store](uint32_t serial) { return DeviceUpdateLock::Busy(store, serial); });
    std::sort(direct.begin(), direct.end(),
              [](const DeviceInfo& a, const DeviceInfo& b) { return a.spec.serialNumber < b.spec.serialNumber; });
    std::vector<FleetDevice> devices;
    for (const DeviceInfo& info : direct) {
        devices.push_back(deviceOf(info, 0));
        if (info.error != aErrNone || info.spec.model != kRouterModel) continue;
        std::vector<DeviceInfo> behind = updater.Discover_OVNetwork_Devices(info.spec.serialNumber, info.spec.type);
        std::sort(behind.begin(), behind.end(),
                  [](const DeviceInfo& a, const DeviceInfo& b) { return a.busAddress < b.busAddress; });
        for (const DeviceInfo& routed : behind)
            devices.push_back(deviceOf(routed, info.spec.serialNumber));
    }
    return devices;
}

} // namespace

std::vector<FleetDevice> TakeInventory(const FleetSources& sources, bool* serverReached) {
    QuietDisplay quiet;
    Updater updater(sources.serverURL.c_str(), sources.store.c_str(), quiet);
    std::vector<FleetDevice> devices = discover(updater, sources.store);
    // Asked once: a server that does not answer is not asked for each device.
    bool reached = sources.askServer && UpdateServerRequest::ping(sources.serverURL.c_str());
    if (serverReached) *serverReached = reached;
    for (FleetDevice& device : devices) {
        BuildMap local;
        if (updater.Get_BuildListLocal(device.serial, local)) device.storeNewest = newestOf(local);
        BuildMap offered;
        if (reached && !device.inLoader &&
            UpdateServerRequest::GetBuildList(device.serial, offered, sources.serverURL.c_str())) {
            device.serverAsked = true;
            device.serverNewest = newestOf(offered);
        }
        device.locked = device.locked || DeviceUpdateLock::Busy(sources.store, device.serial);
    }
    // A device another program had open a moment ago (another run's inventory,
    // a tool reading it) is asked again, a bounded number of times, before it
    // is called held.
    const int kReadAgain = 6;
    const uint32_t kPauseMs = 500;
    for (int round = 0; round < kReadAgain; ++round) {
        bool again = false;
        for (FleetDevice& device : devices) {
            if (device.held.empty() || device.inLoader) continue;
            if (DeviceUpdateLock::Busy(sources.store, device.serial)) {
                // Another process is updating it now: read once it is free.
                device.held.clear();
                device.locked = true;
                continue;
            }
            DeviceInfo info = updater.Read_Device(device.serial, device.router, device.busAddress);
            if (info.error == aErrNone) {
                device.held.clear();
                device.version = versionText(info);
                device.build = info.build;
            } else {
                again = true;
            }
        }
        if (!again) break;
        aTime_MSSleep(kPauseMs);
    }
    return devices;
}

bool ReadBack(const FleetSources& sources, const FleetDevice& device, uint32_t expected, int waitMs, uint32_t& build,
              std::string& version) {
    QuietDisplay quiet;
    Updater updater(sources.serverURL.c_str(), sources.store.c_str(), quiet);
    // A device that has just updated reboots into its new firmware and is
    // away for a while: it is asked again, until it runs the build expected
    // or the time is up.
    // A TCP/IP device is asked at its address: a discovery would hold this
    // host's one discovery for seconds each time the device does not answer
    // yet, and the next device's update would wait for it. Only once it has
    // been away longer than a reboot takes is it looked for again (it may
    // have come back at another address).
    const uint32_t kPauseMs = 500;
    const uint64_t kAtItsAddressMs = 15000;
    uint64_t start = aTime_GetMSTicks(), end = start + static_cast<uint64_t>(waitMs);
    linkSpec known{};
    known.t.ip.ipAddress = device.ipAddress;
    known.t.ip.ipPort = device.ipPort;
    // A device that answers on another build, the same one, for this long
    // has booted back into it (a boot check that fell back): no use waiting on.
    const uint64_t kSteadyMs = 5000;
    bool answered = false;
    uint64_t otherSince = 0; // since when it has answered on the same other build, 0: not
    for (;;) {
        bool atAddress = device.ipAddress != 0 && aTime_GetMSTicks() - start < kAtItsAddressMs;
        DeviceInfo info =
            updater.Read_Device(device.serial, device.router, device.busAddress, atAddress ? &known : nullptr);
        if (info.error == aErrNone) {
            uint32_t before = build;
            answered = true;
            build = info.build;
            version = versionText(info);
            if (build == expected) return true;
            if (otherSince == 0 || build != before) otherSince = aTime_GetMSTicks();
            if (aTime_GetMSTicks() - otherSince >= kSteadyMs) return true;
        } else {
            otherSince = 0;
        }
        if (aTime_GetMSTicks() >= end) return answered;
        aTime_MSSleep(kPauseMs);
        // A device that left the bus and came back is seen only by a fresh USB context.
        if (device.transport != "TCP" && device.router == 0) Orvane_libusb_exit();
    }
}
