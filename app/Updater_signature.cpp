/*
 * Updater: whether an image may be written to a device. Every path that
 * writes one (an update from the store or a file, a recovery, the i.MX live
 * loader) asks here first: the image must be signed by a key this host
 * trusts, or be unsigned with -UNSIGNED given.
 */
#include <memory>

#include "ImageSignature.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "path.h"

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;

} // namespace

bool Updater::_check_signature(const std::string& image, const std::string& signature, const std::string& name,
                               bool* isUnsigned) {
    if (isUnsigned) *isUnsigned = false;
    TrustedKeys keys;
    std::string error;
    if (!keys.Load(TrustedKeys::Directories(), m_trustFile, error)) {
        m_display.message(kError, "Refused: %s", error.c_str());
        return false;
    }
    SignatureCheck check = CheckImageSignature(image, signature, keys);
    if (check.Ok()) {
        Log::log(DEBUG_Updater, "%s\n", check.Message(name).c_str());
        return true;
    }
    if (check.result == SignatureCheck::Missing && m_allowUnsigned) {
        if (isUnsigned) *isUnsigned = true;
        m_display.message(kInfo, "Warning: %s is not signed; it is used because -UNSIGNED was given", name.c_str());
        return true;
    }
    m_display.message(kError, "%s", check.Message(name).c_str());
    return false;
}

bool Updater::Verify_Image(const std::string& path) {
    return _check_signature(path, SignaturePath(path), path, nullptr);
}

std::string Updater::_image_path(const std::string& file, uint32_t serial, uint32_t build) {
    if (!file.empty()) return file;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore("_image_path");
    if (!store) return "";
    char name[16];
    snprintf(name, sizeof name, "%08X", serial);
    return BuildPath(store->BasePath(), name, (std::to_string(build) + ".deze").c_str(), nullptr);
}

bool Updater::_is_build_asked(const DezeFile& image, const std::string& path, uint32_t build) {
    // The signature vouches for the bytes, not for the name they are stored
    // under: an old signed build renamed as a newer one is not that build.
    if (build == 0 || image.GetBuild() == build) return true;
    m_display.message(kError, "Refused: %s holds build %u, not build %u that was asked for", path.c_str(),
                      image.GetBuild(), build);
    return false;
}
