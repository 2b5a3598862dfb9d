#include "support/KeyHome.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace {

struct Home {
    std::string path;
    Home() {
        char pattern[] = "/tmp/orvane2-test-keys-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the test key home");
        path = std::string(pattern) + "/keys";
        setenv("ORVANE2_KEYS", path.c_str(), 1);
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
    }
};

} // namespace

const std::string& TestKeyHome() {
    static Home home;
    return home.path;
}
