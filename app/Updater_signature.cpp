/*
 * Updater: whether an image may be written to a device. Every path that
 * writes one (an update from the store or a file, a recovery, the i.MX live
 * loader) loads it here: read once into memory, its signature checked over
 * those bytes, which are then parsed and sent. It must be signed by a key this
 * host trusts; only an image the operator named with -f may be unsigned, with
 * -UNSIGNED given. A download is checked here too, never taken unsigned.
 */
#include <memory>

#include <stdexcept>
#include <vector>

#include "ImageFile.h"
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

bool Updater::_accept(const SignatureCheck& check, const std::string& name, bool unsignedAllowed) {
    if (check.Ok()) {
        Log::log(DEBUG_Updater, "%s\n", check.Message(name).c_str());
        return true;
    }
    if (check.result == SignatureCheck::Missing && unsignedAllowed && m_allowUnsigned) {
        m_display.message(kInfo, "Warning: %s is not signed; it is used because -UNSIGNED was given", name.c_str());
        return true;
    }
    m_display.message(kError, "%s", check.Message(name).c_str());
    return false;
}

bool Updater::_trusted_keys(TrustedKeys& keys) {
    std::string error;
    if (keys.Load(TrustedKeys::Directories(), m_trustFile, error)) return true;
    m_display.message(kError, "Refused: %s", error.c_str());
    return false;
}

bool Updater::_check_download(const std::string& image, const std::string& signature, const std::string& name) {
    TrustedKeys keys;
    // What a server sends is never taken unsigned: -UNSIGNED is for an image of one's own.
    return _trusted_keys(keys) && _accept(CheckImageSignature(image, signature, keys), name, false);
}

bool Updater::_load_signed_image(const std::string& path, bool ownFile, DezeFile& image) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadImageFile(path, bytes, error)) {
        m_display.message(kError, "Refused: %s", error.c_str());
        return false;
    }
    TrustedKeys keys;
    if (!_trusted_keys(keys) || !_accept(CheckImageSignature(bytes, SignaturePath(path), keys), path, ownFile))
        return false;
    if (!DezeFile::VerifyBytes(bytes.data(), bytes.size())) {
        m_display.message(kError, "Failed to load deze file: %s is not a DEZE image", path.c_str());
        return false;
    }
    try {
        image = DezeFile::FromBytes(bytes.data(), bytes.size(), path.c_str());
    } catch (const std::runtime_error&) {
        m_display.message(kError, "Failed to load deze file");
        return false;
    }
    return true;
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
