// Feeds arbitrary text to the settings reader (through a file, as in use),
// then saves it and reads it back: what was saved must read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KeyValueStore.h"

namespace {

std::string directory() {
    static std::string path = [] {
        char pattern[] = "/tmp/settings-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input = directory() + "/in";
    FILE* file = fopen(input.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    KeyValueStore store(input.c_str());
    store.GetInt("LATEST_DOWNLOAD", 0);
    store.GetHex("H", 0);
    store.GetString("LATEST_TRANSFER", "");
    std::string output = directory() + "/out";
    if (store.Save(output.c_str())) {
        KeyValueStore again(output.c_str());
        if (again.Entries() != store.Entries()) abort();
    }
    unlink(output.c_str());
    return 0;
}
