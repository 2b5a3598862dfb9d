/*
 * main: parses the command line, resolves the store directory and runs the
 * requested commands in their fixed order: "-N", then "-G", then at most one
 * of "-D", "-U", "-B", "-L", "-J". Exit status 0 on success, 1 on failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "AtomicWrite.h"
#include "CLI_Display.h"
#include "CommandLine.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "OutputFormats.h"
#include "Parameters.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "path.h"

using namespace cli;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;

// Resolves and creates the store directory; false (message shown) when it cannot.
bool resolveStore(UpdaterDisplayInterface& display, Parameters& p, std::string& store) {
    std::string root = p.storeRoot;
    if (root.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            display.message(kError, "Could not determine the home directory; name a store directory with -i");
            return false;
        }
        p.homeDirectory = home;
        root = BuildPath(home, ".tavrin", nullptr);
    }
    store = BuildPath(root.c_str(), "updater", nullptr);
    // The store names every device its user updates: nobody else may list it.
    if (aDirectory_Ensure(store.c_str(), 0700) != aErrNone) {
        display.message(kError, "Could not find updater directory at %s", store.c_str());
        return false;
    }
    // One an older version made readable by others is closed (it is this user's own).
    // One others may write to is left as it is: the store refuses it, as things may have been planted.
    struct stat info;
    if (lstat(store.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) != 0 && (info.st_mode & 022) == 0 && chmod(store.c_str(), info.st_mode & 0700) != 0)
        Log::log(DEBUG_APP, "Could not close %s to other users: %s\n", store.c_str(), strerror(errno));
    return true;
}

// Commands that need a device serial number print their message and the short usage.
int missingSerial(UpdaterDisplayInterface& display, const char* text) {
    display.message(kError, "%s", text);
    _display_usage(false, false);
    return 1;
}

// "-B" and "-L": a list of builds, from the server or from the store. A list
// that could not be had prints as empty and fails the run.
int listBuilds(UpdaterDisplayInterface& display, Updater& updater, bool (Updater::*list)(uint32_t, BuildMap&),
               uint32_t serial, const char* missing) {
    if (serial == 0) return missingSerial(display, missing);
    BuildMap builds;
    bool ok = (updater.*list)(serial, builds);
    _display_builds(display, builds, serial);
    return ok ? 0 : 1;
}

int run(CLI_Display& display, int argc, char** argv) {
    Parameters p;
    if (_get_params(display, argc, argv, p) != 0) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return 1;
    }
    _display_app_version(display);
    if (p.commands.IsSet(CMD_HELP) || !p.commands.IsSet(CMD_ANY_COMMAND)) {
        _display_notice(display);
        _display_usage(p.logPackagesGiven, p.helpRequested);
        return 0;
    }

    std::string store;
    if (!resolveStore(display, p, store)) return 1;
    Updater updater(p.serverURL.c_str(), store.c_str(), display);
    updater.Set_Allow_Unsigned(p.allowUnsigned);
    updater.Set_Trust_File(p.trustFile);
    updater.Set_Explicit_Build(p.buildGiven || !p.firmwareFile.empty());
    int result = 0;

    if (p.commands.IsSet(CMD_FINGERPRINT)) {
        if (p.serialPort.empty()) {
            display.message(kError, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        // With -d the live loader image of that device is used ("-N -d X -f FILE").
        uint32_t serial = p.serial != 0 ? p.serial : kDefaultSerialNumber;
        if (updater.Get_Fingerprint(fingerprint, p.serialPort, serial, p.firmwareFile, p.baudRate, true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(kError, "Got no response from chip");
            result = 1;
        }
    }

    if (p.commands.IsSet(CMD_GET)) {
        if (p.serial == 0) {
            display.message(kError, "-G must specify a specific device via -d");
            display.message(kError, "--help for usage information");
            return 1;
        }
        display.message(kInfo, "Retrieving firmware for device with serial number %08X", p.serial);
        if (p.build.empty()) {
            display.message(kInfo, "No build specified");
            display.message(kInfo, "Using Latest build");
        } else {
            display.message(kInfo, "Retrieving firmware build %s", p.build.c_str());
        }
        uint32_t build = updater.Download_Firmware(p.serial, p.build, p.override, false);
        if (build != 0) {
            p.build = std::to_string(build); // a following -U installs exactly this build
            result = 0;
        } else {
            result = 1;
        }
    }

    if (p.commands.IsSet(CMD_DISCOVER)) {
        uint32_t type = (p.transportGiven && p.transport != kTransportRecover) ? p.transport : 0;
        std::vector<DeviceInfo> devices;
        if (p.router != 0) {
            display.message(kInfo, "Searching for Orvane Network devices connected to %08X", p.router);
            devices = updater.Discover_OVNetwork_Devices(p.router, type);
        } else {
            display.message(kInfo, "Searching for Orvane devices");
            if (type == 0) type = USB;
            devices = updater.Discover_Devices(type);
        }
        _display_device_list(display, devices, type);
        return 0;
    }

    if (p.commands.IsSet(CMD_UPDATE)) {
        const char* end = nullptr;
        uint32_t build = _get_int_arg(p.build.c_str(), &end);
        updater.Set_UEIBytes_Load(p.ueiBytesLoad);
        bool ok;
        if (p.transport == kTransportRecover) {
            if (p.serialPort.empty()) {
                display.message(kError, "Must specify the serial port used for connecting");
                return 1;
            }
            ok = updater.Recover_Firmware(p.serialPort, build, p.baudRate, p.serial, p.firmwareFile, p.override);
        } else {
            if (p.serial == 0) {
                display.message(kError, "Must specify the specific device to be updated");
                return 1;
            }
            ok = updater.Update_Firmware(p.serial, build, p.firmwareFile, p.moduleAddress, p.router, p.override);
        }
        // 2: nothing to do (the device runs a newer build than the one found).
        return ok ? 0 : updater.Nothing_To_Do() ? 2 : 1;
    }

    if (p.commands.IsSet(CMD_LIST_BUILDS))
        return listBuilds(display, updater, &Updater::Get_BuildList, p.serial,
                          "Error must supply a serial number for the List Builds command");

    if (p.commands.IsSet(CMD_LIST_LOCAL))
        return listBuilds(display, updater, &Updater::Get_BuildListLocal, p.serial,
                          "Error must supply a serial number for the List Local Builds command");

    if (p.commands.IsSet(CMD_JWT)) {
        if (p.serial == 0) return missingSerial(display, "Error must supply a serial number for the Get JWT command");
        std::string jwt;
        bool ok = updater.Get_JWT(p.serial, jwt);
        _display_jwt(display, jwt);
        return ok ? 0 : 1;
    }

    return result;
}

} // namespace

int main(int argc, char** argv) {
    Log::SetOutput(stderr);
    CLI_Display display;
    HTTPRequest::GlobalInit(); // before any thread starts
    // An interrupted download or settings write leaves no temporary file behind.
    RemoveTemporaryFilesOnSignals();
    // Nothing may end the run through std::terminate: an escaping exception is
    // one error line and exit status 1.
    try {
        return run(display, argc, argv);
    } catch (const std::bad_alloc&) {
        display.error_message("Updater: out of memory");
    } catch (const std::exception& e) {
        std::string line = std::string("Updater: ") + e.what();
        display.error_message(line.c_str());
    } catch (...) {
        display.error_message("Updater: unexpected failure");
    }
    return 1;
}
