/*
 * MinisignSigner: a maker's side of image signatures, as deze-tool signs:
 * key pairs in minisign's formats (the secret key unencrypted, as
 * "minisign -G -W" writes it; a password-protected key is for minisign
 * itself) and signatures that "minisign -V" and Updater verify. Prehashed
 * (BLAKE2b-512 of the file, algorithm "ED"), as minisign signs by default.
 * The cryptography is libsodium's.
 */
#ifndef SIM_MINISIGNSIGNER_H
#define SIM_MINISIGNSIGNER_H

#include <string>

namespace deze {

// Writes a new key pair: publicPath (minisign public key) and secretPath
// (unencrypted minisign secret key, mode 0600). False with a reason.
bool MinisignKeygen(const std::string& publicPath, const std::string& secretPath, std::string& error);

// Signs the file at path with the secret key file: writes path.minisig with
// trustedComment. False with a reason (an encrypted key is refused).
bool MinisignSign(const std::string& path, const std::string& secretPath, const std::string& trustedComment,
                  std::string& error);

} // namespace deze

#endif
