/*
 * DezeImage: composing and reading DEZE images for tests, simulators and
 * demos. The tool never shares code with the updater's own reader, so a
 * misread of the file layout cannot hide in both.
 *
 * Layout: "deze", format major, format minor, then one zlib stream whose
 * content is: block count (u32 BE), blocks (type|flags<<5, length u32 BE,
 * data), checksum (u32 BE). The checksum is the 32-bit sum of every body
 * byte before it; the updater records it and never checks it.
 */
#ifndef SIM_DEZEIMAGE_H
#define SIM_DEZEIMAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deze {

enum BlockType : uint8_t { Loader = 0, Firmware = 1, SerialOffsets = 2, Info = 4, EntryAddress = 5 };

struct Block {
    uint8_t type = 0;          // low five bits on the wire
    uint8_t flags = 0;         // high three bits on the wire
    std::vector<uint8_t> data; // for loader and firmware blocks: address word, then payload
};

struct Image {
    std::string signature = "deze";
    uint8_t major = 1;
    uint8_t minor = 1;
    std::vector<Block> blocks;
    std::optional<uint32_t> statedCount; // block count written; default: the real count
    std::optional<uint32_t> checksum;    // default: the byte sum
    std::vector<uint8_t> trailing;       // bytes after the checksum (for broken fixtures)
    int level = -1;                      // zlib level, -1 for zlib's default
};

// Block builders.
Block AddressedBlock(BlockType type, uint32_t address, const std::vector<uint8_t>& payload, uint8_t flags = 0);
Block InfoBlock(const std::string& build, const std::string& version, const std::string& serial,
                const std::string& model);
Block SerialOffsetsBlock(uint32_t serialAddress, uint32_t descriptorAddress);
Block EntryAddressBlock(uint32_t address);

// Writes the identity record a simulated module takes on after REBOOT ("OVFW",
// major, minor, patch, 0, build little-endian, 4 zero bytes) into every firmware
// block that holds the 16 bytes at address; false when none does.
bool PutIdentity(Image& image, uint32_t address, uint8_t major, uint8_t minor, uint8_t patch, uint32_t build);

// Writes an i.MX image vector table at address (tag D1, length 0x20, version
// 0x41; entry, no DCD, boot data right behind it, self = address, no CSF) and its
// boot data (the holding block's start and length, no plugin) into the loader
// block that holds those 44 bytes: a boot ROM jumps only to such a table. False
// when no loader block holds them.
bool PutIvt(Image& image, uint32_t address, uint32_t entry);

// The body (before compression) and the whole file.
std::vector<uint8_t> ComposeBody(const Image& image);
std::vector<uint8_t> Compose(const Image& image);
uint32_t ByteSum(const std::vector<uint8_t>& bytes, size_t count);

// Reads a file back; false with a reason when it is not a well-formed image.
bool Parse(const std::vector<uint8_t>& file, Image& image, std::string& error);

// Encodes the firmware payloads with a four-word key: the inverse of the
// updater's decoding (each byte XOR key stream XOR the previous plain byte,
// restarting per block).
void EncodeFirmware(Image& image, const uint32_t key[4]);

// Payload generators.
std::vector<uint8_t> Fill(uint8_t value, size_t size);
std::vector<uint8_t> Random(uint32_t seed, size_t size);
// Firmware-like bytes: stretches of varied instructions between long runs of erased flash (0xFF).
std::vector<uint8_t> CodeLike(uint32_t seed, size_t size);

// Manifest: one directive per line, "#" comments. See the README.
bool ParseManifest(const std::string& text, const std::string& baseDirectory, Image& image, std::string& error);

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace deze

#endif
