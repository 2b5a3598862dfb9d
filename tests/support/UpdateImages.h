/*
 * UpdateImages: images for update tests and what a device's flash must hold
 * after it took one. The personalisation is worked out here from the file
 * layout (serial number little-endian at its offset, its text in every other
 * byte of the descriptor), not with the updater's own code.
 */
#ifndef TESTS_UPDATEIMAGES_H
#define TESTS_UPDATEIMAGES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DezeImage.h"

// Memory as the simulator reports it: start address -> bytes.
typedef std::map<uint32_t, std::vector<uint8_t>> Memory;

struct ImageSpec {
    std::string model = "HubLite2x4";
    std::string build = "99528558";
    std::string version = "2.11.0";
    std::string serial = "00000000";              // the identity block's serial number
    bool serialized = true;                       // serial offsets at 0x20FC, descriptor at 0x2010
    size_t loaderSize = 2048;                     // one loader block at 0x20000000
    std::vector<size_t> firmware = {20000, 4000}; // firmware blocks at 0x0, 0x40000, 0x80000, ...
};

deze::Image MakeUpdateImage(const ImageSpec& spec);
// Writes the image and returns its path.
// Writes the image and its signature (path.minisig, the test key's).
std::string WriteUpdateImage(const std::string& path, const ImageSpec& spec);
// The firmware blocks' payloads as a device must hold them after an update for serial.
Memory ExpectedFlash(const deze::Image& image, uint32_t serial);
// Every expected stretch is in the flash, byte for byte, and nothing else is ("" when so).
std::string CompareFlash(const Memory& flash, const Memory& expected);
// A segments file as the simulator's control socket writes it.
Memory ReadSegments(const std::string& path);

#endif
