/*
 * DezeFile: one DEZE firmware image, loaded whole into memory.
 *
 * A DEZE file is a six-byte header ("deze", format major, format minor) and
 * one zlib stream. The inflated body holds a block count, the blocks (type
 * and flags byte, big-endian length, data) and a checksum word. Loader and
 * firmware blocks start with their big-endian load address. The image owns
 * its body; every block points into it, so moving an image keeps the blocks
 * valid and copying is not allowed. Edits (serial number, vector checksum,
 * decoding) change the body in memory only; the file never changes.
 */
#ifndef FIRMWARE_DEZEFILE_H
#define FIRMWARE_DEZEFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#define DEZE_FILE_SIGNATURE "deze"
#define DEZE_FILE_VERSION_MAJOR 1
#define DEZE_FILE_VERSION_MINOR 1
#define DEZE_FILE_VERSION ((DEZE_FILE_VERSION_MAJOR << 8) | DEZE_FILE_VERSION_MINOR)
#define DEZE_FILE_TYPE_MASK 0x1F
#define DEZE_FILE_FLAG_MASK 0xE0
#define DEZE_FILE_HEADER_SIZE 6
// The largest body an image may inflate to; anything beyond is refused.
#define DEZE_FILE_MAX_BODY (256u * 1024u * 1024u)

enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_OFFSETS = 2,
    BLOCK_INFO = 4,
    BLOCK_ENTRY_ADDRESS = 5,
};

struct DezeBlock {
    uint8_t type;     // 0 to 31
    uint8_t flags;    // 0 to 7, passed to the device with loader and firmware blocks
    uint32_t length;  // bytes of block data (for loader and firmware blocks, the address included)
    uint32_t address; // load address of loader and firmware blocks, else 0
    uint8_t* data;    // block data inside the owning image's body; not owned
};

class DezeFile {
  public:
    DezeFile();
    // Loads the file; throws std::runtime_error("Failed to load deze data") when it cannot.
    explicit DezeFile(const char* path);
    // Parses an image held in memory (the same steps as loading a file); throws likewise.
    static DezeFile FromBytes(const uint8_t* bytes, size_t size, const char* name = "");

    DezeFile(DezeFile&&) noexcept = default;
    DezeFile& operator=(DezeFile&&) noexcept = default;
    DezeFile(const DezeFile&) = delete;
    DezeFile& operator=(const DezeFile&) = delete;

    // True when the file starts with "deze" and two non-zero version bytes.
    static bool VerifyFile(const char* path);
    // The same for an image held in memory.
    static bool VerifyBytes(const uint8_t* bytes, size_t size);

    std::vector<DezeBlock> FindBlocks(BLOCK_TYPE type) const;
    uint32_t GetSerialNumber() const;
    bool ValidateSerialNumber(uint32_t serial) const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    bool ValidateModel(const char* model) const;

    bool FindSerialNumberOffsets();
    bool ReplaceSerialNumber(uint32_t serial);
    bool ReplaceVectorChecksum();
    bool DecodeFirmwareBlocks(const uint32_t key[4]);
    bool ValidateData(const uint8_t* pattern, uint32_t count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    const std::string& FileName() const { return m_fileName; }
    uint32_t Signature() const { return m_signature; }
    uint32_t Version() const { return m_version; }
    uint32_t Checksum() const { return m_checksum; }
    uint32_t BlockCount() const { return m_blockCount; }
    bool IsSerialized() const { return m_serialized; }
    uint32_t SerialNumberAddress() const { return m_serialAddress; }
    uint32_t DescriptorAddress() const { return m_descriptorAddress; }
    uint32_t BodySize() const { return m_bodySize; }
    const uint8_t* Body() const { return m_body.get(); }

  private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { free(p); }
    };

    bool Load();
    bool LoadBytes(const uint8_t* bytes, size_t size);
    bool DecompressData(const uint8_t* data, uint64_t length);
    bool ScanBlocks(const uint8_t* data, uint32_t length);
    // Field of the identity block, cut to what the block holds.
    std::string InfoField(size_t offset, size_t width) const;

    std::string m_fileName;                       // path given at construction
    uint32_t m_signature = 0;                     // header bytes 0-3, big-endian
    uint32_t m_version = 0;                       // header bytes 4-5, big-endian
    uint32_t m_checksum = 0;                      // checksum word of the body
    uint32_t m_blockCount = 0;                    // blocks actually parsed
    std::vector<DezeBlock> m_blocks;              // in file order, pointing into m_body
    bool m_serialized = false;                    // holds a serial-offsets block
    uint32_t m_serialAddress = 0;                 // where the serial number goes, 0 when none
    uint32_t m_descriptorAddress = 0;             // where the descriptor text goes, 0 when none
    std::unique_ptr<uint8_t, FreeDeleter> m_body; // the inflated body
    uint32_t m_bodySize = 0;                      // valid bytes in m_body
};

#endif
