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
#include <functional>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "DezeFile.h"
#include "Fingerprint.h"
#include "ImageSignature.h"
#include "UpdateServerRequest.h"

class UpdaterDisplayInterface;
class UpdaterStore;

class Updater {
  public:
    Updater(const char* serverURL, const char* storeDirectory, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool load) { m_ueiBytesLoad = load; }
    // -UNSIGNED: an image without a signature may be written (with a warning naming it).
    void Set_Allow_Unsigned(bool allow) { m_allowUnsigned = allow; }
    // -TRUST: a minisign public key file trusted for this run, beside the key directories.
    void Set_Trust_File(const std::string& path) { m_trustFile = path; }
    // A build was named (-b) or a file (-f): an update may then install an older build.
    void Set_Explicit_Build(bool explicitBuild) { m_explicitBuild = explicitBuild; }
    // After Update_Firmware answered false: true when nothing was to be done
    // (the device runs a newer build than the one found), not a failure.
    bool Nothing_To_Do() const { return m_nothingToDo; }

    // The build number downloaded, 0 on failure (every failure is reported on the display).
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool no_cal);
    // The build the server names for a bootloader's fingerprint, downloaded for its device.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);
    // leaveAlone: devices it names (by serial number) are listed but not
    // opened (their error is aErrBusy): another process is updating them.
    std::vector<DeviceInfo> Discover_Devices(uint32_t type, const std::function<bool(uint32_t)>& leaveAlone = nullptr);
    std::vector<DeviceInfo> Discover_OVNetwork_Devices(uint32_t router, uint32_t type);
    // Reads one device's identity (build, version): directly by its serial
    // number (USB, else TCP/IP), or through its router at its bus address.
    // The error is in info.error (aErrNotFound when it does not answer).
    // known: a TCP/IP device's address and port, asked there alone (no
    // discovery, which holds this host's one discovery for seconds while a
    // device that reboots does not answer); it must answer with the serial.
    DeviceInfo Read_Device(uint32_t serial, uint32_t router, uint16_t busAddress, const linkSpec* known = nullptr);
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
    // Loads the image at path for a device: read once, its signature checked over
    // those bytes (ownFile: named with -f, so -UNSIGNED may admit it unsigned),
    // those bytes parsed. Says why not on the display.
    bool _load_signed_image(const std::string& path, bool ownFile, DezeFile& image);
    // A download's image and signature, still temporary files; name is what the messages call it.
    bool _check_download(const std::string& image, const std::string& signature, const std::string& name);
    bool _accept(const SignatureCheck& check, const std::string& name, bool unsignedAllowed);
    bool _trusted_keys(TrustedKeys& keys);
    // The path of the image an update or recovery installs: file, or BUILD.deze in the device's store folder.
    std::string _image_path(const std::string& file, uint32_t serial, uint32_t build);
    // Whether the image's info block holds the build asked for (0: none asked); says why not.
    bool _is_build_asked(const DezeFile& image, const std::string& path, uint32_t build);
    bool _get_fingerprint_imx(const std::string& port, uint32_t serial, const std::string& file,
                              Fingerprint& fingerprint, bool reset);
    // The store at the store directory, or null after an error line naming the requester.
    std::unique_ptr<UpdaterStore> _createUpdaterStore(const char* requester);

    std::string m_serverURL;            // the -u value
    std::string m_storeDirectory;       // the store root
    UpdaterDisplayInterface& m_display; // where every message goes; not owned
    bool m_ueiBytesLoad = false;        // firmware transfer uses byte-array UEIs
    uint32_t m_chipFamily = 0;          // 1 i.MX, 2 LPC: what the last fingerprint found
    bool m_allowUnsigned = false;       // -UNSIGNED
    std::string m_trustFile;            // -TRUST
    bool m_explicitBuild = false;       // -b or -f given
    bool m_nothingToDo = false;         // the last update found the device newer
};

#endif
