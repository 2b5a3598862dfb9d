/*
 * Updater: the object through which the command line carries out every
 * command. It knows the server URL and the store directory and reports
 * through the display; each operation opens what it needs and releases it
 * before returning.
 */
#ifndef APP_UPDATER_H
#define APP_UPDATER_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "DezeFile.h"
#include "Fingerprint.h"
#include "UpdateServerRequest.h"

class UpdaterDisplayInterface;
class UpdaterStore;

class Updater {
  public:
    Updater(const char* serverURL, const char* storeDirectory, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool load) { m_ueiBytesLoad = load; }

    // The build number downloaded, 0 on failure (every failure is reported on the display).
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool no_cal);
    // The build the server names for a bootloader's fingerprint, downloaded for its device.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);
    // The image an update or recovery installs: the file named, or BUILD.deze from the
    // device's store directory (downloaded first when allowed). Throws std::runtime_error.
    DezeFile load_deze(const char* action, const std::string& path, uint32_t serial, uint32_t build,
                       bool allowDownload);
    std::vector<DeviceInfo> Discover_Devices(uint32_t type);
    std::vector<DeviceInfo> Discover_OVNetwork_Devices(uint32_t router, uint32_t type);
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& file, uint8_t module, uint32_t router,
                         bool override);
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& file, bool override);
    // alternate: a rate an earlier run may have left an LPC ROM at (it is looked for there too).
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial, const std::string& file,
                         uint32_t baud, bool reset, uint32_t alternate = 0);
    // The list operations say whether they succeeded, so the command line can
    // tell "nothing there" from "could not ask".
    bool Get_BuildList(uint32_t serial, BuildMap& builds);
    bool Get_BuildListLocal(uint32_t serial, BuildMap& builds);
    bool Get_JWT(uint32_t serial, std::string& jwt);

  private:
    static const uint32_t kChipIMX = 1; // chip families, set by Get_Fingerprint
    static const uint32_t kChipLPC = 2;

    bool _valid_build(uint32_t serial, uint32_t build);
    bool _get_fingerprint_imx(const std::string& port, uint32_t serial, const std::string& file,
                              Fingerprint& fingerprint, bool reset);
    // The store at the store directory, or null after an error line naming the requester.
    std::unique_ptr<UpdaterStore> _createUpdaterStore(const char* requester);

    std::string m_serverURL;            // the -u value
    std::string m_storeDirectory;       // the store root
    UpdaterDisplayInterface& m_display; // where every message goes; not owned
    bool m_ueiBytesLoad = false;        // firmware transfer uses byte-array UEIs
    uint32_t m_chipFamily = 0;          // 1 i.MX, 2 LPC: what the last fingerprint found
};

#endif
