// The tests' maker key pair, made at run time in a temporary folder of this
// process (no secret key is kept in the tree): signing and trusting.
#include "Signing.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "MinisignSigner.h"

namespace {

struct TestKeys {
    std::string dir; // holds maker.pub and maker.key while the process runs
    TestKeys() {
        char pattern[] = "/tmp/updater-test-keys-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the test key folder");
        dir = pattern;
        std::string error;
        if (!deze::MinisignKeygen(dir + "/maker.pub", dir + "/maker.key", error)) throw std::runtime_error(error);
    }
    ~TestKeys() {
        unlink((dir + "/maker.pub").c_str());
        unlink((dir + "/maker.key").c_str());
        rmdir(dir.c_str());
    }
};

const TestKeys& keys() {
    static TestKeys made;
    return made;
}

} // namespace

std::string TestKeyDirectory() {
    return keys().dir;
}

std::string TestPublicKey() {
    return TestKeyDirectory() + "/maker.pub";
}

std::string TestSecretKey() {
    return TestKeyDirectory() + "/maker.key";
}

void TrustTestKeys() {
    setenv("UPDATER_TRUSTED_KEYS", TestKeyDirectory().c_str(), 0);
}

bool SignTestImage(const std::string& path, const std::string& comment, const std::string& secretKey) {
    std::string error;
    return deze::MinisignSign(path, secretKey.empty() ? TestSecretKey() : secretKey, comment, error);
}
