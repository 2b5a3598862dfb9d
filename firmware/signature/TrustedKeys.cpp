/*
 * TrustedKeys: reading the key directories and a key file.
 */
#include "TrustedKeys.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Log.h"

const char* const TrustedKeys::kPackageDirectory = "/usr/share/updater/trusted-keys";
const char* const TrustedKeys::kAdminDirectory = "/etc/updater/trusted-keys";

namespace {

const size_t kMaxKeyFile = 4096; // a key file is two short lines

// Up to kMaxKeyFile + 1 bytes are read. Getting the extra byte means the file is over 4096 bytes,
// and it is refused. A shorter file sets only eof and fail, not bad, so it is still read.
bool readSmall(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    char buffer[kMaxKeyFile + 1];
    in.read(buffer, sizeof buffer);
    if (in.bad() || static_cast<size_t>(in.gcount()) > kMaxKeyFile) return false;
    text.assign(buffer, static_cast<size_t>(in.gcount()));
    return true;
}

} // namespace

std::vector<std::string> TrustedKeys::Directories() {
    // Empty entries are skipped, so "a::b:" gives "a" and "b". A variable set to "" gives no
    // directories at all, not the two defaults.
    const char* set = getenv("UPDATER_TRUSTED_KEYS");
    if (!set) return {kPackageDirectory, kAdminDirectory};
    std::vector<std::string> out;
    std::string all = set;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool TrustedKeys::Load(const std::vector<std::string>& directories, const std::string& extraFile, std::string& error) {
    // Each Load starts with no keys. Pointers from an earlier Find point into m_keys, so they do
    // not outlive a later Load.
    m_keys.clear();
    for (const std::string& directory : directories) {
        DIR* dir = opendir(directory.c_str());
        if (!dir) continue; // no such directory: no keys from it
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // A name qualifies only if it has at least one character before ".pub", so a file
            // named ".pub" alone is ignored.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0) names.push_back(name);
        }
        closedir(dir);
        // readdir yields no fixed order. Sorting makes the load order, and with it which of two
        // keys with the same id Find returns, the same on every run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = directory + "/" + name, text, why;
            MinisignPublicKey key;
            // A bad file in a directory is logged and skipped, while a bad extraFile below fails
            // the whole Load.
            if (!readSmall(path, text) || !Minisign_ParsePublicKey(text, key, why)) {
                Log::log(DEBUG_Updater, "Skipping %s: not a minisign public key (%s)\n", path.c_str(), why.c_str());
                continue;
            }
            key.source = path;
            m_keys.push_back(key);
        }
    }
    if (!extraFile.empty()) {
        std::string text, why;
        MinisignPublicKey key;
        if (!readSmall(extraFile, text)) {
            error = "cannot read the key file " + extraFile;
            return false;
        }
        if (!Minisign_ParsePublicKey(text, key, why)) {
            error = extraFile + " is not a minisign public key (" + why + ")";
            return false;
        }
        key.source = extraFile;
        m_keys.push_back(key);
    }
    return true;
}

// This returns the first match in the order read. With the default directories, a package key wins
// over an administrator key with the same id.
const MinisignPublicKey* TrustedKeys::Find(const uint8_t id[8]) const {
    for (const MinisignPublicKey& key : m_keys)
        if (memcmp(key.id, id, 8) == 0) return &key;
    return nullptr;
}
