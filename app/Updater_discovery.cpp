/*
 * Updater: finding devices. Discover_Devices lists what USB and TCP/IP
 * discovery report and opens each device once to read its identity;
 * Discover_OVNetwork_Devices routes a router module's I2C bus to this host,
 * probes every even bus address and reads each answering module through the
 * router's link. Discovery only reads, and disconnects everything it opened.
 */
#include <arpa/inet.h>

#include <cstring>

#include "DisableEther.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aVersion.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

using Tavrin::Orvane::I2CClass;
using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

// The interface given to discovery: no particular one.
const uint32_t kLoopback = aDISCOVERY_LOOPBACK;

// Discovery callback: appends a DeviceInfo holding only the reported spec to the vector passed as
// reference. Returning true lets enumeration go on, so every reported module is collected.
bool _discovered_device(const linkSpec* spec, bool* found, void* reference) {
    DeviceInfo device;
    device.spec = *spec;
    static_cast<std::vector<DeviceInfo>*>(reference)->push_back(device);
    *found = true;
    return true;
}

// Shared between _discover_link_type and its callback through the reference pointer.
struct LinkSearch {
    uint32_t serial; // the router looked for
    uint32_t type;   // how it was found, 0 until then
};

// Callback that stops enumeration by returning false at the first module whose serial matches, and
// records that module's link type. Other modules are passed over with true.
bool _discovered_link(const linkSpec* spec, bool* found, void* reference) {
    LinkSearch* search = static_cast<LinkSearch*>(reference);
    *found = true;
    if (spec->serialNumber != search->serial) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    search->type = spec->type;
    return false;
}

// USB is scanned first, and TCP/IP only if USB did not report the router. A result of 0 means
// neither scan found it.
uint32_t _discover_link_type(uint32_t routerSerial) {
    LinkSearch search{routerSerial, 0};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, kLoopback);
    if (search.type == 0) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kLoopback);
    return search.type;
}

// Asks the module for capability sub-index 0xFF and accepts only a reply that echoes those two
// bytes and is exactly 6 bytes long. The build is the integer read from byte 2 on. Any send,
// receive or length failure yields 0 rather than an error.
uint32_t _get_build_number(Module& module) {
    Tavrin::Orvane::Link* link = module.getLink();
    const uint8_t sub = 0xFF;
    if (!link || link->sendPacket(module.getModuleAddress(), cmdCAPABILITY, 1, &sub) != aErrNone) return 0;
    const uint8_t match[2] = {cmdCAPABILITY, 0xFF};
    uint8_t length = sizeof match;
    uint8_t data[aPACKET_MAX_DATA];
    if (link->receivePacket(module.getModuleAddress(), match, &length, data, sizeof data) != aErrNone || length != 6)
        return 0;
    return aUEI_RetrieveInt(data + 2);
}

// Stops at the first failing query, so the fields after it keep their previous values. Module and
// router addresses are overwritten with what the device itself reports, replacing the values from
// discovery.
aErr _get_version(Module& module, DeviceInfo& device) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    device.major = aVersion_ParseMajor(packed);
    device.minor = aVersion_ParseMinor(packed);
    device.patch = aVersion_ParsePatch(packed);
    uint8_t value = 0;
    if ((err = system.getModule(&value)) != aErrNone) return err;
    device.spec.module = value;
    if ((err = system.getRouter(&value)) != aErrNone) return err;
    device.spec.router = value;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& device) {
    // Devices below version 2.10.4 are not asked for a name. That counts as success, and
    // deviceName stays as it was. Needs _get_version to have filled major, minor and patch first.
    if (!aVersion_IsAtLeastCompare(device.major, device.minor, static_cast<uint8_t>(device.patch), 2, 10, 4))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[32];
    size_t length = 0;
    aErr err = system.getName(name, sizeof name, &length);
    if (err == aErrNone) device.deviceName.assign(reinterpret_cast<char*>(name), length);
    return err;
}

// Whether the module on this link is the one with this serial number: another
// may sit at the address asked (aErrNotFound), or the question fail.
aErr answersAs(Module& module, uint32_t serial) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t answered = 0;
    aErr err = system.getSerialNumber(&answered);
    // A successful read that returns another serial becomes aErrNotFound. A failed read passes its
    // own error through.
    return err == aErrNone && answered != serial ? aErrNotFound : err;
}

} // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t type, const std::function<bool(uint32_t)>& leaveAlone) {
    std::vector<DeviceInfo> devices;
    // Type 0 means search both USB and TCP/IP; any other value searches only that kind.
    std::vector<uint32_t> types = type == 0 ? std::vector<uint32_t>{USB, TCPIP} : std::vector<uint32_t>{type};
    for (uint32_t kind : types)
        aDiscovery_EnumerateModules(static_cast<linkType>(kind), _discovered_device, &devices, kLoopback);
    for (DeviceInfo& device : devices) {
        device.modelName = aDefs_GetModelName(device.spec.model);
        // Devices the caller wants left alone are listed as aErrBusy and never opened.
        if (leaveAlone && leaveAlone(device.spec.serialNumber)) {
            device.error = aErrBusy;
            continue;
        }
        Module module(2, 0);
        // If this step fails, the device is still returned, but it is not connected or read.
        if (flow::_disableEther(module, m_display) != aErrNone) continue;
        device.error = module.connectFromSpec(device.spec);
        if (device.error == aErrNone) {
            // Build, version and name are read in that order. The name depends on the version just
            // read, and a version error skips the name.
            device.build = _get_build_number(module);
            device.error = _get_version(module, device);
            if (device.error == aErrNone) device.error = _get_device_name(module, device);
        }
        // Reached after every connect attempt, successful or not, so no device stays open.
        module.disconnect();
    }
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_OVNetwork_Devices(uint32_t routerSerial, uint32_t type) {
    std::vector<DeviceInfo> devices;
    // With no type given, the router's link type is found by scanning. That type is copied into
    // every returned spec.
    if (type == 0) type = _discover_link_type(routerSerial);
    linkSpec* found = aDiscovery_FindModule(static_cast<linkType>(type), routerSerial, kLoopback);
    if (!found) return devices;
    // The found spec is copied before aLinkSpec_Destroy releases it.
    linkSpec routerSpec = *found;
    aLinkSpec_Destroy(&found);
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(2, 0);
    if (flow::_disableEther(router, m_display) != aErrNone) return devices;
    aErr err = router.connectFromSpec(routerSpec);
    if (err != aErrNone) {
        m_display.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec", err);
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // Routing the bus to this host must come before the probing below. On failure the router is
    // disconnected and nothing is probed.
    err = routerSystem.routeToMe(1);
    if (err != aErrNone) {
        m_display.message(UpdaterDisplayInterface::Error, "Error %d on route to me", err);
        router.disconnect();
        return devices;
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(3);
    const uint8_t probe[2] = {0, 0};
    // Probes the even addresses from 2 to 252, 126 in all, skipping the router's own. An address
    // counts as occupied when a two-byte write of zeros to it succeeds.
    for (uint32_t address = 2; address <= 252; address += 2) {
        if (address == router.getModuleAddress()) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        if (bus.write(static_cast<uint8_t>(address), 2, probe) != aErrNone) continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module routed(static_cast<uint8_t>(address), false, 0);
        // Its result is not checked here.
        flow::_disableEther(routed, m_display);
        if (routed.connectThroughLinkModule(router) != aErrNone) continue;
        SystemClass system;
        system.init(&routed, 0);
        uint32_t serial = 0;
        // A module that cannot report its serial is left out of the list.
        if (system.getSerialNumber(&serial) != aErrNone) {
            routed.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        DeviceInfo device;
        device.spec.type = type;
        device.spec.serialNumber = serial;
        // The record carries the router's address, serial and transport bytes plus the bus
        // address. This is what Read_Device needs to reach the module again through the router.
        device.spec.router = router.getModuleAddress();
        device.spec.routerSerialNumber = routerSerial;
        memcpy(device.spec.t.raw, routerSpec.t.raw, sizeof device.spec.t.raw);
        device.busAddress = static_cast<uint16_t>(address);
        device.build = _get_build_number(routed);
        device.error = _get_version(routed, device);
        uint8_t model = 0;
        // A model error replaces any error from _get_version. In either case the device is still
        // listed.
        aErr modelErr = system.getModel(&model);
        if (modelErr == aErrNone) {
            device.spec.model = model;
            device.modelName = aDefs_GetModelName(model);
        } else {
            device.error = modelErr;
        }
        routed.disconnect();
        devices.push_back(device);
    }
    // Undoes the routing requested at the start, before the router is released.
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}

// Router 0 means the device is reached directly: over TCP/IP from a known spec when one is given,
// otherwise by serial over USB and then TCP/IP. With a nonzero router, the router is connected
// instead and the device is reached at busAddress through it.
DeviceInfo Updater::Read_Device(uint32_t serial, uint32_t router, uint16_t busAddress, const linkSpec* known) {
    DeviceInfo device;
    device.spec.serialNumber = serial;
    Module link(2, 0);
    if ((device.error = flow::_disableEther(link, m_display)) != aErrNone) return device;
    if (known && router == 0) {
        linkSpec spec = *known;
        // The known spec's transport is reused, but type and serial are forced so the connection
        // targets this device over TCP/IP.
        spec.type = TCPIP;
        spec.serialNumber = serial;
        // Another device may have taken the address meanwhile.
        bool there = link.connectFromSpec(spec) == aErrNone && answersAs(link, serial) == aErrNone;
        device.error = there ? aErrNone : aErrNotFound;
        if (!there) {
            link.disconnect();
            return device;
        }
    } else {
        device.error = link.connect(USB, router ? router : serial);
        // TCP/IP is tried only when USB reports aErrNotFound; any other USB error is returned as
        // is.
        if (device.error == aErrNotFound) device.error = link.connect(TCPIP, router ? router : serial);
    }
    if (device.error != aErrNone) return device;
    if (router == 0) {
        device.build = _get_build_number(link);
        device.error = _get_version(link, device);
        link.disconnect();
        return device;
    }
    SystemClass routerSystem;
    routerSystem.init(&link, 0);
    device.error = routerSystem.routeToMe(1);
    if (device.error == aErrNone) {
        Module routed(static_cast<uint8_t>(busAddress), false, 0);
        flow::_disableEther(routed, m_display);
        device.error = routed.connectThroughLinkModule(link);
        // Confirms that the module at busAddress still has the expected serial before reading it.
        if (device.error == aErrNone) device.error = answersAs(routed, serial);
        if (device.error == aErrNone) {
            device.build = _get_build_number(routed);
            device.error = _get_version(routed, device);
        }
        routed.disconnect();
        // Routing is undone only if it succeeded. The link itself is always disconnected below.
        routerSystem.routeToMe(0);
    }
    link.disconnect();
    return device;
}
