// The tests' maker key pair: signing and trusting.
#include "Signing.h"

#include <cstdlib>

#include "MinisignSigner.h"

const char* const kTestKeyDirectory = TEST_KEY_DIR;

std::string TestPublicKey() {
    return std::string(kTestKeyDirectory) + "/maker.pub";
}

std::string TestSecretKey() {
    return std::string(kTestKeyDirectory) + "/maker.key";
}

void TrustTestKeys() {
    setenv("UPDATER_TRUSTED_KEYS", kTestKeyDirectory, 0);
}

bool SignTestImage(const std::string& path, const std::string& comment, const std::string& secretKey) {
    std::string error;
    return deze::MinisignSign(path, secretKey.empty() ? TestSecretKey() : secretKey, comment, error);
}
