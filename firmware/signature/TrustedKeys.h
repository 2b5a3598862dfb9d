/*
 * TrustedKeys: the makers' public keys a run trusts. Every minisign public
 * key file ("*.pub") in the package's directory and in the administrator's,
 * and a key file named for one run. Several keys may be trusted at once (a
 * maker rotates keys). UPDATER_TRUSTED_KEYS (directories separated by ":")
 * replaces the two directories, for packagers and tests.
 */
#ifndef FIRMWARE_TRUSTEDKEYS_H
#define FIRMWARE_TRUSTEDKEYS_H

#include <string>
#include <vector>

#include "Minisign.h"

class TrustedKeys {
  public:
    static const char* const kPackageDirectory; // /usr/share/updater/trusted-keys
    static const char* const kAdminDirectory;   // /etc/updater/trusted-keys

    // The directories read: UPDATER_TRUSTED_KEYS's when set, else the two above.
    static std::vector<std::string> Directories();

    // Reads every key file of the directories (a missing directory holds none;
    // a file that is no key is skipped) and extraFile when not empty, which
    // must be a key: false with the reason otherwise.
    bool Load(const std::vector<std::string>& directories, const std::string& extraFile, std::string& error);
    // The trusted key with that id, or null.
    const MinisignPublicKey* Find(const uint8_t id[8]) const;
    size_t Size() const { return m_keys.size(); }

  private:
    std::vector<MinisignPublicKey> m_keys; // in the order read
};

#endif
