// The tests' maker key pair (tests/data/keys/maker.pub and maker.key): every
// image the tests make is signed with it, and every program they start
// trusts it (UPDATER_TRUSTED_KEYS names its directory, in place of the
// system's key directories).
#ifndef TESTS_SUPPORT_SIGNING_H
#define TESTS_SUPPORT_SIGNING_H

#include <string>

extern const char* const kTestKeyDirectory; // holds maker.pub and maker.key
std::string TestPublicKey();                // kTestKeyDirectory/maker.pub
std::string TestSecretKey();                // kTestKeyDirectory/maker.key

// Makes the programs started from now on trust the test key (unless the
// environment names key directories already).
void TrustTestKeys();
// Writes path.minisig, signed with the test key (or secretKey); false on failure.
bool SignTestImage(const std::string& path, const std::string& comment = "test build",
                   const std::string& secretKey = "");

#endif
