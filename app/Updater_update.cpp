/*
 * Updater: installing firmware on a running device. Chooses the image (the
 * file named, the build asked for, or the newest one the store holds),
 * personalises it, connects directly or through a router, checks image
 * against device, sends the loader and then the firmware, and records the
 * transfer in the device's settings. Nothing is recorded unless the device
 * took the firmware and rebooted.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "BuildNumber.h"
#include "DisableEther.h"
#include "Log.h"
#include "Module.h"
#include "Parameters.h"
#include "Transfer.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "DeviceIdentity.h"
#include "DeviceUpdateLock.h"
#include "LoaderLock.h"
#include "UpdaterStore.h"
#include "UpdateServerRequest.h"
#include "aStreamUSB.h"
#include "discover.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;
const int kReconnectAttempts = 15;
// A device that drops its link as its loader starts may do so a moment after
// it answered LOAD: this long is waited for the drop before the firmware stage
// goes on over the link as it is.
const uint64_t kLoaderDropMs = 250;

bool _dropped_after_load(Module& device) {
    uint64_t start = aTime_GetMSTicks();
    while (device.isConnected()) {
        if (aTime_GetMSTicks() - start >= kLoaderDropMs) return false;
        aTime_MSSleep(10);
    }
    return true;
}

// After LOAD a directly attached device drops its link while the loader
// starts; this finds it again, and only it (see DeviceIdentity), refreshing
// the USB context every third attempt. True when connected to the device;
// false when it was not found, or what was found cannot be taken for it
// (identity.Reason() then says why).
bool _await_loader(Module& device, DeviceIdentity& identity) {
    device.disconnect();
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        if (identity.OverUsb() && attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Orvane_libusb_exit();
        }
        switch (identity.Connect(device)) {
        case DeviceIdentity::Found::Same:
            return true;
        case DeviceIdentity::Found::Other:
            return false;
        case DeviceIdentity::Found::NotYet:
            break;
        }
        if (attempt < kReconnectAttempts) aTime_MSSleep(1000);
    }
    return false;
}

// How many USB devices answer as DEADDEAD.
bool _count_usb(const linkSpec* spec, bool* found, void* reference) {
    if (spec->serialNumber == kDefaultSerialNumber) {
        ++*static_cast<int*>(reference);
        *found = true;
    }
    return true;
}

// How long an update waits for another's loader to be found again.
const int kLoaderLockWaitMs = 120000;

// Routes a router's bus to this host, and releases it when it goes.
class BusRouting {
  public:
    explicit BusRouting(Module& router) {
        m_system.init(&router, 0);
        aErr err = m_system.routeToMe(1);
        if (err != aErrNone) Log::log(DEBUG_Updater, "Could not route the router's bus to this host (%d).\n", err);
    }
    ~BusRouting() { m_system.routeToMe(0); }
    BusRouting(const BusRouting&) = delete;
    BusRouting& operator=(const BusRouting&) = delete;

  private:
    SystemClass m_system; // the router's system entity
};

// Keeps the device's chip identifier in its settings before LOAD: should the
// update stop in the loader, a later run can tell that loader by it.
void _record_chip_id(UpdaterStore& store, uint32_t serial, const DeviceIdentity& identity) {
    if (!identity.HasChipId() || serial == kDefaultSerialNumber) return;
    std::string words = ChipIdText(identity.ChipId());
    try {
        UpdaterStoreItem entry = store.AddDevice(serial);
        if (entry.Settings().GetString(KEY_CHIP_ID, "") == words) return;
        entry.Settings().Add(KEY_CHIP_ID, words);
        entry.Settings().Save(nullptr);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Could not record the chip identifier: %s\n", e.what());
    }
}

} // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& file, uint8_t moduleAddress,
                              uint32_t router, bool override) {
    if (serial == 0) {
        m_display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore("Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem item;
    if (store->HasDevice(serial)) store->FindDevice(serial, item);
    // Two updates of one device never run at once, whichever programs started
    // them. The lock's folder alone is no entry of the device.
    DeviceUpdateLock lock(store->BasePath(), serial);
    if (!lock.Held() && lock.OpenError()) {
        m_display.message(kError, "Cannot open the update lock %s of device %08X: %s%s", lock.Path().c_str(), serial,
                          strerror(lock.OpenError()),
                          lock.OpenError() == ELOOP ? " (a symbolic link stands in its place; remove it)" : "");
        return false;
    }
    if (!lock.Held()) {
        m_display.message(kError, "Device %08X is being updated by another process", serial);
        return false;
    }
    uint64_t start = aTime_GetMSTicks();

    if (file.empty()) {
        if (build == 0) {
            std::string latest, firmware;
            UpdateServerRequest::QueryBuild(serial, latest, firmware, m_serverURL.c_str());
            if (!toBuild(latest, build)) {
                Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
                build = 0;
            }
            if (build != 0) {
                // Only a build the store already holds is installed here.
                std::string name = std::to_string(build) + ".deze";
                bool held = false;
                try {
                    held = item.IsValid() && (item.ReadDezeFile(name.c_str()), true);
                } catch (const std::runtime_error&) {
                    held = false;
                }
                if (!held) {
                    m_display.message(kInfo,
                                      "New firmware is available.  Updater will proceed if valid firmware is found "
                                      "locally.");
                    build = 0;
                }
            }
        }
        if (build == 0) {
            build = static_cast<uint32_t>(item.Settings().GetInt(KEY_LATEST_DOWNLOAD, 0));
            if (build != 0) m_display.message(kInfo, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = static_cast<uint32_t>(item.Settings().GetInt(KEY_LATEST_TRANSFER, 0));
            if (build != 0) m_display.message(kInfo, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            m_display.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    // Only what a trusted maker signed (or, with -UNSIGNED, an unsigned image)
    // is read and written, and only the build asked for.
    std::string imagePath = _image_path(file, serial, build);
    if (file.empty())
        m_display.message(kInfo, "Updating firmware with build: %u", build);
    else
        m_display.message(kInfo, "Updating from Dezefile: %s", file.c_str());
    DezeFile image;
    if (!_load_signed_image(imagePath, !file.empty(), image)) return false;
    if (!_is_build_asked(image, imagePath, build)) return false;
    // An image that cannot be sent is refused before anything reaches the device, override or not.
    if (!flow::_image_is_transferable(image)) {
        m_display.message(kError, "Dezefile failed validation");
        return false;
    }
    if (image.IsSerialized()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in deze.\n");
            m_display.message(kError, "Could not write the serial number into the image");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // Declared before the device: the router and its routing outlive the device's use of them.
    Module link(0, 0);
    std::unique_ptr<BusRouting> routing;
    Module device(moduleAddress, 0);
    aErr err = flow::_disableEther(device, m_display);
    uint32_t answersAs = serial; // the serial number the connected device reports
    // The update follows the device it starts on, through its loader, and no other.
    DeviceIdentity identity(serial);
    uint32_t recordedChipId[4];
    if (item.IsValid() && ParseChipId(item.Settings().GetString(KEY_CHIP_ID, ""), recordedChipId))
        identity.KnowChipId(recordedChipId);
    if (err == aErrNone && router == 0) {
        int loaders = 0;
        if (serial == kDefaultSerialNumber) aDiscovery_EnumerateModules(USB, _count_usb, &loaders, 0);
        if (loaders > 1) {
            // A unit in its loader named on purpose: only when it is the one there.
            m_display.message(kError,
                              "%d units wait in their loaders as %08X on USB: cannot tell which one to write. Unplug "
                              "the others, then run the update again",
                              loaders, kDefaultSerialNumber);
            return false;
        }
        err = device.connect(USB, serial);
        if (err == aErrNotFound) err = device.connect(TCPIP, serial);
        // An update that stopped after LOAD may have left the device in its
        // loader, answering as DEADDEAD: a loader is taken for it only when it
        // says it is this device (its serial number, or the chip identifier
        // the store recorded from it), and the update starts again there.
        if (err == aErrNotFound && serial != kDefaultSerialNumber) {
            if (identity.FindParked(device) == DeviceIdentity::Found::Same) {
                err = aErrNone;
                answersAs = kDefaultSerialNumber; // or its own, which the check takes too
                m_display.message(kInfo, "Device %08X answers as its loader (%08X): updating it there", serial,
                                  kDefaultSerialNumber);
            } else if (!identity.Reason().empty()) {
                m_display.message(kError, "Device %08X is not on the bus. %s", serial,
                                  identity.HasChipId() ? identity.Reason().c_str()
                                                       : "Units wait in their loaders as DEADDEAD, and none says it is "
                                                         "this device (no chip identifier of it is on record): nothing "
                                                         "was written. If one is the unit you mean, update it on "
                                                         "purpose with -d DEADDEAD");
                return false;
            }
        }
        // Found under its serial number, but what answers may be a loader left
        // behind that does not know it (DEADDEAD): taken only when it is tied to the device.
        uint32_t read = 0;
        SystemClass system;
        system.init(&device, 0);
        if (err == aErrNone && answersAs == serial && serial != kDefaultSerialNumber &&
            system.getSerialNumber(&read) == aErrNone && read == kDefaultSerialNumber) {
            if (identity.Confirm(device) != DeviceIdentity::Found::Same) {
                m_display.message(kError, "%s", identity.Reason().c_str());
                return false;
            }
            answersAs = kDefaultSerialNumber;
            m_display.message(kInfo, "Device %08X answers as its loader (%08X): updating it there", serial,
                              kDefaultSerialNumber);
        }
        if (err != aErrNone) m_display.message(kError, "Failed to connect to module [%08X]", serial);
    } else if (err == aErrNone) {
        if (moduleAddress == 0) {
            std::vector<DeviceInfo> devices = Discover_OVNetwork_Devices(router, 0);
            if (devices.empty()) {
                m_display.message(kError, "Unable to find modules on Network");
                return false;
            }
            uint16_t address = 0;
            for (const DeviceInfo& found : devices)
                if (found.spec.serialNumber == serial) address = found.busAddress;
            if (address == 0) {
                m_display.message(kError,
                                  "Module address required for indirect firmware update, could not find serial "
                                  "number [0x%08X] on network",
                                  serial);
                return false;
            }
            device.setModuleAddress(static_cast<uint8_t>(address));
        }
        err = flow::_disableEther(link, m_display);
        if (err == aErrNone) {
            err = link.connect(USB, router);
            if (err == aErrNotFound) err = link.connect(TCPIP, router);
        }
        if (err != aErrNone) {
            m_display.message(kError, "Failed to connect to link module [%08X]", router);
            return false;
        }
        // The router passes its bus modules' packets to this host only while its
        // bus is routed here: for the whole update, as for the search.
        routing.reset(new BusRouting(link));
        err = device.connectThroughLinkModule(link);
        if (err != aErrNone) m_display.message(kError, "Failed to connect to module [%08X]", serial);
    }
    if (err == aErrNone && !override && !flow::_validate_dezefile(m_display, image, device, serial, answersAs)) {
        m_display.message(kError, "Dezefile failed validation");
        return false;
    }
    // Without a build or a file named, a device is never taken back to an older build.
    if (err == aErrNone && !m_explicitBuild) {
        uint32_t running = 0;
        if (device.getBuild(&running) == aErrNone && running > image.GetBuild()) {
            m_display.message(kInfo,
                              "Device %08X runs build %u, newer than build %u: nothing was written (name an older "
                              "build with -b, or a file with -f, to install it)",
                              serial, running, image.GetBuild());
            m_nothingToDo = true;
            return false;
        }
    }
    LoaderLock loaderLock;
    if (err == aErrNone && router == 0) {
        identity.Remember(device);
        _record_chip_id(*store, serial, identity);
        // A loader without a place is told from another only by what it says:
        // no other update's loader comes up while this one's is looked for.
        if (identity.Unplaced() && !loaderLock.Take(kLoaderLockWaitMs)) {
            m_display.message(kError, "Device %08X: %s; nothing was written. Run the update again once it is done",
                              serial, loaderLock.Error().c_str());
            return false;
        }
    }
    if (err == aErrNone) err = flow::_transfer_loader(m_display, device, image);
    if (err == aErrNone && router == 0 && _dropped_after_load(device) && !_await_loader(device, identity) &&
        !identity.Reason().empty())
        err = aErrNotFound;
    loaderLock.Release();
    flow::Reconnect reconnect = [&device, &identity] { return _await_loader(device, identity); };
    if (err == aErrNone)
        err = flow::_transfer_firmware(m_display, device, image, router != 0, m_ueiBytesLoad,
                                       router == 0 ? reconnect : nullptr);
    if (!identity.Reason().empty()) m_display.message(kError, "%s", identity.Reason().c_str());
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }

    // The entry as it is now: the flow may have made it, and others may have written to it.
    UpdaterStoreItem recorded;
    if (store->HasDevice(serial) && store->FindDevice(serial, recorded)) {
        std::string name = file.empty() ? std::to_string(build) + ".deze" : file;
        KeyValueStore& settings = recorded.Settings();
        settings.Add(KEY_LATEST_TRANSFER, name);
        settings.Add(KEY_LAST_TRANSFER_DATE, KeyValueStore::TimeStamp());
        settings.Save(nullptr);
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    m_display.message(kInfo, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
