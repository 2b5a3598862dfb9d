/*
 * Updater: the server-facing operations. Downloading a build into the store
 * (the transfer runs on a worker thread while the spinner turns), listing the
 * builds the server offers and the builds the store holds, fetching a
 * device's JWT, and loading the image an update will install.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "AtomicWrite.h"
#include "ImageSignature.h"
#include "BuildNumber.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "path.h"

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;

// The largest image a download takes; tests may only lower it.
size_t _image_bound() {
    const char* text = getenv("UPDATER_TEST_MAX_IMAGE_BYTES");
    if (!text) return kMaxImageBytes;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return end != text && *end == '\0' && value > 0 && value < kMaxImageBytes ? static_cast<size_t>(value)
                                                                              : kMaxImageBytes;
}

} // namespace

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(const char* requester) {
    try {
        return std::make_unique<UpdaterStore>(m_storeDirectory.c_str());
    } catch (const std::runtime_error& e) {
        m_display.message(kError, "Failed to Create UpdaterStore in: %s - Exception: %s", requester, e.what());
        return nullptr;
    }
}

bool Updater::_valid_build(uint32_t serial, uint32_t build) {
    BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, m_serverURL.c_str())) return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (!toBuild(entry.first, listed)) {
            // An entry that is not a number can never be the build asked for.
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        if (listed == build) return true;
    }
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& buildText, bool override, bool no_cal) {
    uint32_t build = 0;
    if (!buildText.empty() && !toBuild(buildText, build)) {
        m_display.message(kError, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serial == 0) {
        m_display.message(kError, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = m_serverURL.c_str();
    if (!UpdateServerRequest::ping(url)) {
        m_display.message(kError, "Server request failed for %s", url);
        return 0;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore("Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem device;
    if (!store->FindDevice(serial, device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error&) {
            m_display.message(kError, "Could not create directory for storing DEZE file");
            return 0;
        }
    }
    std::string latest, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url)) {
        m_display.message(kError, "No build information for device");
        return 0;
    }
    if (build == 0 && !toBuild(latest, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        build = 0;
    }
    if (build == 0) {
        // Without a build there is nothing to ask for: 0.deze is no image.
        m_display.message(kError, "No build information for device");
        return 0;
    }
    m_display.message(kInfo, "Retrieving build %u", build);
    if (override) {
        m_display.message(kInfo, "Override specified, skipping validation of build %u", build);
    } else {
        m_display.message(kInfo, "Validating build %u with server", build);
        if (!_valid_build(serial, build)) {
            m_display.message(kError, "No valid build %u", build);
            return 0;
        }
        m_display.message(kInfo, "Build %u is valid", build);
    }

    // The build's signature comes first: an image is stored only with the
    // signature that vouches for it.
    std::string bld = std::to_string(build);
    std::string fileName = bld + ".deze";
    std::string imagePath = BuildPath(device.Base().c_str(), device.Name().c_str(), fileName.c_str(), nullptr);
    std::string signatureText;
    bool signedBuild =
        UpdateServerRequest::GetSignature(serial, firmware.c_str(), bld.c_str(), signatureText, url, no_cal);
    if (!signedBuild) {
        // -UNSIGNED admits an image of one's own (-U -f FILE), never what a server sends.
        m_display.message(kError,
                          "Refused: the server has no signature for build %u; nothing was stored (-UNSIGNED admits "
                          "only an image of your own, named with -U -f FILE)",
                          build);
        return 0;
    }

    // The transfer runs on a worker while this thread turns the spinner. The
    // image is decoded and written as its text arrives, so it is never held
    // whole; the file replaces an older one only once the image is complete
    // and its signature checked. A reply larger than any image is cut off.
    AtomicFile file(imagePath);
    if (file.Error()) {
        m_display.message(kError, "Failed to write file with %d", aErrNotFound);
        return 0;
    }
    Base64Decoder decoder;
    size_t length = 0, bound = _image_bound();
    bool writeFailed = false, oversized = false;
    auto write = [&](const unsigned char* bytes, size_t count) {
        if (length + count > bound) {
            oversized = true;
            return false;
        }
        length += count;
        writeFailed = !file.Write(bytes, count);
        return !writeFailed;
    };
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    std::thread worker([&, serial, firmware, bld, no_cal, url = m_serverURL] {
        done.set_value(UpdateServerRequest::GetBuild(
            serial, firmware.c_str(), bld.c_str(),
            [&](const char* text, size_t count) { return decoder.Feed(text, count, write); }, url.c_str(), no_cal));
    });
    m_display.update_spinner(true, "Downloading");
    while (finished.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
        m_display.update_spinner(true, "Downloading");
    m_display.update_spinner(false, "Downloading");
    bool ok = finished.get();
    worker.join();

    if (oversized) {
        m_display.message(kError,
                          "Refused: the server's reply for build %u is larger than any image (%zu bytes); nothing "
                          "was stored",
                          build, bound);
        return 0;
    }
    if (writeFailed) {
        m_display.message(kError, "Failed to write file with %d", aErrIO);
        return 0;
    }
    if (!ok) m_display.message(kError, "Download failed");
    if (!ok || !decoder.Finish() || length == 0) {
        m_display.message(kError, "Failed to retrieve a valid DEZE file");
        return 0;
    }
    // Checked where it lies, before it is committed: both files go in, or neither.
    std::string signaturePath = SignaturePath(imagePath);
    AtomicFile signatureFile(signaturePath);
    if (!file.Flush() || !signatureFile.Write(signatureText.data(), signatureText.size()) || !signatureFile.Flush()) {
        m_display.message(kError, "Failed to write file with %d", aErrIO);
        return 0;
    }
    if (!_check_download(file.TemporaryPath(), signatureFile.TemporaryPath(), "build " + bld)) return 0;
    if (signatureFile.Commit() != 0) {
        m_display.message(kError, "Failed to write file with %d", aErrIO);
        return 0;
    }
    if (file.Commit() != 0) {
        unlink(signaturePath.c_str());
        m_display.message(kError, "Failed to write file with %d", aErrIO);
        return 0;
    }
    KeyValueStore& settings = device.Settings();
    settings.Add(KEY_LATEST_DOWNLOAD, fileName);
    settings.Add(KEY_LAST_DOWNLOAD_DATE, KeyValueStore::TimeStamp());
    settings.Save(nullptr);
    return build;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText, bool override) {
    uint32_t build = 0;
    if (!toBuild(buildText, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
        build = 0;
    }
    uint32_t serial = 0, recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recoveryBuild, m_serverURL.c_str())) {
        m_display.message(kError, "Failed to retrieve recovery information from Tavrin update server");
        return 0;
    }
    if (build == 0) build = recoveryBuild;
    return Download_Firmware(serial, std::to_string(build), override, false);
}

bool Updater::Get_BuildList(uint32_t serial, BuildMap& builds) {
    builds.clear();
    if (!UpdateServerRequest::ping(m_serverURL.c_str())) {
        m_display.message(kError, "Server request failed for %s", m_serverURL.c_str());
        return false;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, m_serverURL.c_str())) {
        m_display.message(kError, "Failed to retrieve builds for %08X", serial);
        return false;
    }
    return true;
}

bool Updater::Get_JWT(uint32_t serial, std::string& jwt) {
    jwt.clear();
    if (!UpdateServerRequest::ping(m_serverURL.c_str())) {
        m_display.message(kError, "Server request failed for %s", m_serverURL.c_str());
        return false;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, jwt, m_serverURL.c_str())) {
        m_display.message(kError, "Failed to retrieve jwt for %08X", serial);
        return false;
    }
    return true;
}

bool Updater::Get_BuildListLocal(uint32_t serial, BuildMap& builds) {
    builds.clear();
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore("Get_BuildListLocal");
    if (!store) return false;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string& name = item.Name();
        // A build's signature is not a build of its own.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".minisig") == 0) continue;
        std::string key = name.substr(0, name.find(".deze"));
        std::string version;
        if (item.IsValid()) {
            std::string path = item.Base() + "/" + name;
            bool read = false;
            if (DezeFile::VerifyFile(path.c_str())) {
                try {
                    version = DezeFile(path.c_str()).GetVersion();
                    read = true;
                } catch (const std::exception&) {
                    // A good header on a broken body, or one too large to hold:
                    // listed without a version, and the others are still listed.
                }
            }
            if (!read)
                Log::log(DEBUG_Updater, "Could NOT file VERSION in dezefile: %s\n", path.c_str());
            else if (!version.empty())
                Log::log(DEBUG_Updater, "Found VERSION in dezefile: %s - Version: \n", path.c_str());
        }
        builds.emplace(key, version);
    }
    return true;
}
