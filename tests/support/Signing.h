// The tests' maker key pair, made at run time in a temporary folder of the
// test process: every image the tests make is signed with it, and every
// program they start trusts it (UPDATER_TRUSTED_KEYS names its folder, in
// place of the system's key directories).
#ifndef TESTS_SUPPORT_SIGNING_H
#define TESTS_SUPPORT_SIGNING_H

#include <string>

std::string TestKeyDirectory(); // holds maker.pub and maker.key
std::string TestPublicKey();    // TestKeyDirectory()/maker.pub
std::string TestSecretKey();    // TestKeyDirectory()/maker.key

// Makes the programs started from now on trust the test key (unless the
// environment names key directories already).
void TrustTestKeys();
// Writes path.minisig, signed with the test key (or secretKey); false on failure.
bool SignTestImage(const std::string& path, const std::string& comment = "test build",
                   const std::string& secretKey = "");

#endif
