/*
 * UpdateImages: update images and the flash they must leave.
 */
#include "UpdateImages.h"

#include <stdexcept>

#include "Signing.h"

#include <cstdio>

// Builds update images from an ImageSpec, writes and signs them, and works out on its own what a
// device's flash must hold after taking one. MakeUpdateImage lays out an info block, optional
// serial-offsets and loader blocks, then the firmware blocks. ExpectedFlash reads the offsets back
// from those blocks to personalise each firmware payload for a serial. CompareFlash checks a flash
// Memory against that result, and ReadSegments parses the simulator's segments file into the same
// map. Addresses, offsets and lengths are read big-endian throughout.
deze::Image MakeUpdateImage(const ImageSpec& spec) {
    deze::Image image;
    image.blocks.push_back(deze::InfoBlock(spec.build, spec.version, spec.serial, spec.model));
    if (spec.serialized) image.blocks.push_back(deze::SerialOffsetsBlock(0x20FC, 0x2010));
    if (spec.loaderSize)
        image.blocks.push_back(deze::AddressedBlock(deze::Loader, 0x20000000, deze::CodeLike(11, spec.loaderSize), 1));
    uint32_t address = 0;
    uint32_t seed = 21;
    // Each firmware block gets its own seed and a slot 0x40000 further on: the default {20000,
    // 4000} gives blocks at 0x0 and 0x40000 with seeds 21 and 22.
    for (size_t size : spec.firmware) {
        std::vector<uint8_t> payload = deze::CodeLike(seed++, size);
        image.blocks.push_back(deze::AddressedBlock(deze::Firmware, address, payload));
        address += 0x40000;
    }
    // The identity the simulated module takes on after REBOOT, when the first block holds its place.
    unsigned major = 0, minor = 0, patch = 0;
    // Parts that sscanf cannot read stay 0, so "2.11.0" gives 2, 11, 0; a build that is not a
    // number makes strtoul give 0.
    sscanf(spec.version.c_str(), "%u.%u.%u", &major, &minor, &patch);
    deze::PutIdentity(image, 0x100, uint8_t(major), uint8_t(minor), uint8_t(patch),
                      static_cast<uint32_t>(strtoul(spec.build.c_str(), nullptr, 10)));
    return image;
}

std::string WriteUpdateImage(const std::string& path, const ImageSpec& spec) {
    // The file must exist before SignTestImage can sign it; a failed signature throws rather than
    // returning an unsigned path.
    deze::WriteFile(path, deze::Compose(MakeUpdateImage(spec)));
    // A maker's image: signed with the test key, which the programs trust.
    if (!SignTestImage(path, "build " + spec.build)) throw std::runtime_error("cannot sign " + path);
    TrustTestKeys();
    return path;
}

Memory ExpectedFlash(const deze::Image& image, uint32_t serial) {
    uint32_t serialAt = 0, descriptorAt = 0;
    // When several SerialOffsets blocks hold 8 bytes or more, the last one wins; an offset of 0
    // counts as absent in the checks below.
    for (const deze::Block& block : image.blocks)
        if (block.type == deze::SerialOffsets && block.data.size() >= 8) {
            serialAt = (uint32_t(block.data[0]) << 24) | (uint32_t(block.data[1]) << 16) |
                       (uint32_t(block.data[2]) << 8) | block.data[3];
            descriptorAt = (uint32_t(block.data[4]) << 24) | (uint32_t(block.data[5]) << 16) |
                           (uint32_t(block.data[6]) << 8) | block.data[7];
        }
    char text[9];
    // For example, 0x0012AB3F becomes "0012AB3F": eight characters plus the terminating NUL.
    snprintf(text, sizeof text, "%08X", serial);
    Memory memory;
    for (const deze::Block& block : image.blocks) {
        // A firmware block's data starts with its 4-byte load address; a block shorter than that
        // is skipped.
        if (block.type != deze::Firmware || block.data.size() < 4) continue;
        uint32_t address = (uint32_t(block.data[0]) << 24) | (uint32_t(block.data[1]) << 16) |
                           (uint32_t(block.data[2]) << 8) | block.data[3];
        std::vector<uint8_t> payload(block.data.begin() + 4, block.data.end());
        uint64_t end = uint64_t(address) + payload.size();
        // The serial is written only when all 4 of its bytes fall inside this payload, least
        // significant byte first: 0x0012AB3F becomes 3F AB 12 00.
        if (serialAt && serialAt >= address && serialAt + 4 <= end)
            for (int i = 0; i < 4; ++i)
                payload[serialAt - address + i] = static_cast<uint8_t>(serial >> (8 * i));
        // The 8 text characters go to the even bytes of the 16-byte descriptor; the odd bytes keep
        // the payload's own values.
        if (descriptorAt && descriptorAt >= address && descriptorAt + 16 <= end)
            for (int i = 0; i < 8; ++i)
                payload[descriptorAt - address + 2 * i] = static_cast<uint8_t>(text[i]);
        // A later block at the same address replaces an earlier one.
        memory[address] = payload;
    }
    return memory;
}

std::string CompareFlash(const Memory& flash, const Memory& expected) {
    size_t flashBytes = 0, expectedBytes = 0;
    for (const auto& segment : flash)
        flashBytes += segment.second.size();
    for (const auto& stretch : expected) {
        expectedBytes += stretch.second.size();
        // Stepping back from upper_bound gives the last flash segment that starts at or before the
        // stretch; if there is none, the result is begin.
        auto segment = flash.upper_bound(stretch.first);
        if (segment == flash.begin()) return "nothing at " + std::to_string(stretch.first);
        --segment;
        uint64_t at = stretch.first - segment->first;
        // A stretch must lie within one segment, so one that spans two adjacent segments is
        // reported here.
        if (at + stretch.second.size() > segment->second.size())
            return "the flash ends inside the stretch at " + std::to_string(stretch.first);
        for (size_t i = 0; i < stretch.second.size(); ++i)
            if (segment->second[at + i] != stretch.second[i])
                return "byte " + std::to_string(stretch.first + i) + " differs";
    }
    // The totals catch flash bytes outside every expected stretch, such as an older image's
    // blocks.
    if (flashBytes != expectedBytes)
        return "the flash holds " + std::to_string(flashBytes) + " bytes, " + std::to_string(expectedBytes) +
               " expected";
    return "";
}

Memory ReadSegments(const std::string& path) {
    std::vector<uint8_t> bytes;
    Memory memory;
    if (!deze::ReadFile(path, bytes)) return memory;
    size_t at = 0;
    // Each record is an 8-byte header (address, then length) followed by length bytes. A missing
    // file gives an empty map, and a truncated record ends parsing while keeping the records
    // already read.
    while (at + 8 <= bytes.size()) {
        uint32_t address = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) |
                           (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        uint32_t length = (uint32_t(bytes[at + 4]) << 24) | (uint32_t(bytes[at + 5]) << 16) |
                          (uint32_t(bytes[at + 6]) << 8) | bytes[at + 7];
        at += 8;
        if (at + length > bytes.size()) break;
        memory[address].assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        at += length;
    }
    return memory;
}
