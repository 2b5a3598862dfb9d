// Feeds arbitrary bytes to the DEZE loader and exercises every reader and edit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "DezeFile.h"

// Any runtime_error thrown while loading or editing ends this input quietly. Any other exception,
// or a bad memory access, is what the fuzzer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        DezeFile image = DezeFile::FromBytes(data, size, "fuzz");
        image.GetBuild();
        image.GetVersion();
        image.GetSerialNumber();
        image.ValidateModel("HubLite2x4");
        image.ReplaceSerialNumber(0x1234ABCD);
        image.ReplaceVectorChecksum();
        const uint32_t key[4] = {1, 2, 3, 4};
        image.DecodeFirmwareBlocks(key);
        const uint8_t pattern[] = {0xFF, 0xFF};
        image.ValidateData(pattern, sizeof pattern);
        // Every type value from 0 to 31 is tried. Each block found is touched at every 97th byte,
        // so a length that reaches past the block's data shows up as a bad read.
        for (uint8_t type = 0; type < 32; ++type)
            for (const DezeBlock& block : image.FindBlocks(static_cast<BLOCK_TYPE>(type)))
                for (uint32_t i = 0; i < block.length; i += 97)
                    (void)block.data[i];
    } catch (const std::runtime_error&) {
    }
    return 0;
}
