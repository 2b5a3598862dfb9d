/*
 * DezeFile: loading, parsing, lookups and in-memory edits of DEZE images.
 *
 * Every read of the body is checked against its size: a block, the offsets,
 * the identity record or the checksum that would run past the end is treated
 * as missing, never read.
 */
#include "DezeFile.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"

namespace {

uint32_t GetInt(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t GetShort(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t GetLittleInt(const uint8_t* p) {
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutLittleInt(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

const char kLoadFailed[] = "Failed to load deze data";
// More blocks than any real image holds; a scan stops here (see ScanBlocks).
const size_t kMaxBlocks = 65536;

} // namespace

DezeFile::DezeFile() = default;

DezeFile::DezeFile(const char* path) : m_fileName(path ? path : "") {
    if (!Load()) throw std::runtime_error(kLoadFailed);
}

DezeFile DezeFile::FromBytes(const uint8_t* bytes, size_t size, const char* name) {
    DezeFile image;
    image.m_fileName = name ? name : "";
    if (!image.LoadBytes(bytes, size)) throw std::runtime_error(kLoadFailed);
    return image;
}

bool DezeFile::Load() {
    const char* name = m_fileName.c_str();
    Log::log(DEBUG_DezeFile, "DEZEFILE: Loading File [%s]\n", name);
    if (!aFile_Exists(name)) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: DEZE file not found [%s]\n", name);
        return false;
    }
    aFile* file = aFile_Open(name, aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error - cannot open deze file: '%s'\n", name);
        return false;
    }
    uint64_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error (%d) getting deze file size from %s\n", err, name);
        aFile_Close(&file);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = 0;
    err = size ? aFile_Read(file, bytes.data(), bytes.size(), &got) : aErrNone;
    aFile_Close(&file);
    if (err != aErrNone) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error (%d) reading %s\n", err, name);
        return false;
    }
    if (got < bytes.size()) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error reading %s read %zu bytes of %zu byte file\n", name, got,
                 bytes.size());
        return false;
    }
    return LoadBytes(bytes.data(), bytes.size());
}

// Size 6 or less leaves the header unrecorded and passes an empty stream to DecompressData, which
// fails on it, so such input never loads. The pointer is then the start of bytes, but nothing is
// read through it.
bool DezeFile::LoadBytes(const uint8_t* bytes, size_t size) {
    // The header is recorded, not judged: callers that care run VerifyFile.
    if (size > DEZE_FILE_HEADER_SIZE) {
        m_signature = GetInt(bytes);
        m_version = GetShort(bytes + 4);
    }
    uint64_t bodyLength = size > DEZE_FILE_HEADER_SIZE ? size - DEZE_FILE_HEADER_SIZE : 0;
    if (!DecompressData(bytes + (bodyLength ? DEZE_FILE_HEADER_SIZE : 0), bodyLength)) return false;
    // The scan's result is not checked here: on a size or count mismatch the image still loads,
    // holding the blocks parsed before it. FindSerialNumberOffsets and the m_serialized test need
    // m_blocks filled, so they must come after.
    ScanBlocks(m_body.get(), m_bodySize);
    FindSerialNumberOffsets();
    // Set by the block's presence alone, even when that block is too short to hold the addresses.
    m_serialized = !FindBlocks(BLOCK_SERIAL_OFFSETS).empty();
    return true;
}

// Clears the body and blocks first, so a failed reload leaves no blocks pointing into a freed
// body.
bool DezeFile::DecompressData(const uint8_t* data, uint64_t length) {
    m_body.reset();
    m_bodySize = 0;
    m_blocks.clear();
    m_blockCount = 0;

    // Firmware is full of erased flash and often inflates far beyond 8:1, so the
    // body starts at eight times the stream and grows until the stream ends or
    // the bound is passed. Pages never written are never touched.
    uint64_t capacity = length * 8;
    // For example, a 1000-byte stream starts at 8000 bytes and a 100-byte one at the 4096 floor.
    // The cap is one byte past the bound, so a body that fills it is known to be too large.
    if (capacity < 4096) capacity = 4096;
    if (capacity > DEZE_FILE_MAX_BODY + 1ull) capacity = DEZE_FILE_MAX_BODY + 1ull;

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    int result = inflateInit(&stream);
    uint8_t* body = nullptr;
    uint64_t produced = 0;
    if (result == Z_OK) {
        body = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity)));
        if (!body) result = Z_MEM_ERROR;
    }
    uint64_t consumed = 0;
    while (result == Z_OK) {
        // zlib counts in uInt, so each call is given at most UINT32_MAX bytes of input and output.
        // Consumed and produced advance by what inflate actually used.
        uInt inChunk = static_cast<uInt>(length - consumed > UINT32_MAX ? UINT32_MAX : length - consumed);
        uInt outChunk = static_cast<uInt>(capacity - produced > UINT32_MAX ? UINT32_MAX : capacity - produced);
        stream.next_in = const_cast<Bytef*>(data + consumed);
        stream.avail_in = inChunk;
        stream.next_out = body + produced;
        stream.avail_out = outChunk;
        result = inflate(&stream, Z_NO_FLUSH);
        consumed += inChunk - stream.avail_in;
        produced += outChunk - stream.avail_out;
        // Z_BUF_ERROR only means no progress was possible with this buffer, so it falls through to
        // the checks below.
        if (result != Z_OK && result != Z_BUF_ERROR) break; // the end, or a broken stream
        if (produced == capacity) {
            // Out of room: grow, unless the body is already beyond the bound.
            if (capacity > DEZE_FILE_MAX_BODY) {
                result = Z_BUF_ERROR;
                break;
            }
            // Doubling from 4096 goes 8192, 16384 and so on, stopping at the bound plus one. A
            // full buffer at that size ends the loop with Z_BUF_ERROR.
            uint64_t grown = capacity * 2;
            if (grown > DEZE_FILE_MAX_BODY + 1ull) grown = DEZE_FILE_MAX_BODY + 1ull;
            uint8_t* larger = static_cast<uint8_t*>(realloc(body, static_cast<size_t>(grown)));
            if (!larger) {
                result = Z_MEM_ERROR;
                break;
            }
            body = larger;
            capacity = grown;
            result = Z_OK;
        } else if (consumed == length) {
            // Room was left and all input was used without Z_STREAM_END, so the stream is cut
            // short.
            result = Z_DATA_ERROR; // the input ended before the stream did, as uncompress reports it
        } else {
            result = Z_OK;
        }
    }
    inflateEnd(&stream);
    if (result == Z_NEED_DICT) result = Z_DATA_ERROR; // uncompress reports a wanted dictionary so
    // Any end but Z_STREAM_END fails, as does a body past the bound; the buffer is freed here
    // because nothing owns it yet.
    if (result != Z_STREAM_END || produced > DEZE_FILE_MAX_BODY) {
        if (result == Z_STREAM_END) result = Z_BUF_ERROR;
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error (%d) decompressing deze file.\n", result);
        free(body);
        return false;
    }
    m_body.reset(body);
    // The cast cannot lose bits: produced is at most the bound, 256 MiB.
    m_bodySize = static_cast<uint32_t>(produced);
    return true;
}

// The layout is a 4-byte count, then blocks of a 5-byte header and data, then a 4-byte checksum.
// Each record's data points into the body it is given.
bool DezeFile::ScanBlocks(const uint8_t* data, uint32_t length) {
    m_blockCount = 0;
    m_blocks.clear();
    if (length < 4) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(length));
        return false;
    }
    uint32_t stated = GetInt(data);
    Log::log(DEBUG_DezeFile, "DEZEFILE:\t\t File reports %d blocks\n", static_cast<int>(stated));
    const uint8_t* cursor = data + 4;
    uint32_t remaining = length - 4;
    Log::log(DEBUG_DezeFile, "DEZEFILE: Deze file objects:\n");
    Log::log(DEBUG_DezeFile, "DEZEFILE: \t\tType Flags Length\n");

    bool truncated = false;
    // Continuing only while more than 4 bytes remain leaves the last 4 for the checksum. It also
    // guarantees the 5 header bytes exist, so remaining - 5 cannot wrap.
    while (remaining > 4) {
        if (m_blocks.size() >= kMaxBlocks) {
            // A body of empty blocks (inflated zeros) would make a record for every
            // five bytes; real images hold a handful. The rest is a size mismatch.
            Log::log(DEBUG_DezeFile, "DEZEFILE: More than %u blocks; the rest of the body is not parsed\n",
                     static_cast<unsigned>(kMaxBlocks));
            truncated = true;
            break;
        }
        DezeBlock block;
        block.type = cursor[0] & DEZE_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((cursor[0] & DEZE_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(cursor + 1);
        // For example, with 25 bytes left a 16-byte block fits (16 <= 20) and leaves 4 for the
        // checksum. A length of 21 is refused, and the scan stops without reading it.
        if (block.length > remaining - 5) {
            Log::log(DEBUG_DezeFile, "DEZEFILE: Block of %u bytes runs past the end of the body (%u bytes left)\n",
                     block.length, remaining - 5);
            truncated = true;
            break;
        }
        cursor += 5;
        remaining -= 5;
        block.data = const_cast<uint8_t*>(cursor);
        bool addressed = block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE;
        // Only loader and firmware blocks carry an address word. One shorter than 4 bytes gets
        // address 0.
        block.address = (addressed && block.length >= 4) ? GetInt(cursor) : 0;
        Log::log(DEBUG_DezeFile, "DEZEFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        if (block.type == BLOCK_INFO) {
            // Logs up to the first 64 bytes of the identity block as 16-byte fields, never past
            // the block's end.
            for (uint32_t field = 0; field < 64 && field < block.length; field += 16) {
                int width = static_cast<int>(block.length - field < 16 ? block.length - field : 16);
                Log::log(DEBUG_DezeFile, "DEZEFILE:\t\t \t[%16.*s]\n", width,
                         reinterpret_cast<const char*>(cursor + field));
            }
        }
        cursor += block.length;
        remaining -= block.length;
        m_blocks.push_back(block);
        m_blockCount++;
    }
    // A scan cut short reads no checksum, so m_checksum keeps its earlier value.
    if (!truncated && remaining >= 4) {
        m_checksum = GetInt(cursor);
        Log::log(DEBUG_DezeFile, "DEZEFILE:\t\t File checksum %08X\n", m_checksum);
        remaining -= 4;
    }
    bool ok = true;
    if (remaining) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        ok = false;
    }
    // Both mismatches are logged before returning, so one bad image reports every problem found.
    if (m_blockCount != stated) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(m_blockCount), static_cast<int>(stated));
        ok = false;
    }
    return ok;
}

bool DezeFile::VerifyFile(const char* path) {
    aFile* file = aFile_Open(path, aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_DezeFile, "DEZEFILE: Error - cannot open deze file: '%s'\n", path ? path : "");
        return false;
    }
    uint8_t header[DEZE_FILE_HEADER_SIZE];
    size_t got = 0;
    // A file shorter than the header gives got < 6, which VerifyBytes refuses.
    aErr err = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return err == aErrNone && VerifyBytes(header, got);
}

bool DezeFile::VerifyBytes(const uint8_t* bytes, size_t size) {
    // The version bytes need only be non-zero; they are not compared with DEZE_FILE_VERSION.
    return size >= DEZE_FILE_HEADER_SIZE && memcmp(bytes, DEZE_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 &&
           bytes[5] != 0;
}

// Returns copies of the records; their data pointers still point into this image's body and are
// valid only while it lives.
std::vector<DezeBlock> DezeFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<DezeBlock> found;
    for (const DezeBlock& block : m_blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

// Only the first identity block is consulted. For example, with a 40-byte block, offset 32 width 8
// gives 8 bytes and offset 48 gives an empty string.
std::string DezeFile::InfoField(size_t offset, size_t width) const {
    for (const DezeBlock& block : m_blocks) {
        if (block.type != BLOCK_INFO) continue;
        if (block.length <= offset) return std::string();
        size_t available = block.length - offset;
        return std::string(reinterpret_cast<const char*>(block.data + offset), available < width ? available : width);
    }
    return std::string();
}

uint32_t DezeFile::GetBuild() const {
    std::string digits = InfoField(0, 15);
    // strtoul stops at the first non-digit, so "1234   " gives 1234 and a field with no digits
    // gives 0.
    return static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10));
}

std::string DezeFile::GetVersion() const {
    std::string text = InfoField(16, 15);
    // The two-character constructor puts NUL in the set; a plain " \0" literal would hold only the
    // space.
    size_t end = text.find_first_of(std::string(" \0", 2));
    return end == std::string::npos ? text : text.substr(0, end);
}

uint32_t DezeFile::GetSerialNumber() const {
    std::string digits = InfoField(32, 8);
    // Read as hex: "0000ABCD" gives 0xABCD. A missing identity block gives 0.
    return static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
}

bool DezeFile::ValidateSerialNumber(uint32_t serial) const {
    return serial == GetSerialNumber();
}

bool DezeFile::ValidateModel(const char* model) const {
    if (model == nullptr || FindBlocks(BLOCK_INFO).empty()) return false;
    std::string field = InfoField(48, 16);
    // The field is trimmed at its first NUL and of trailing spaces, then model must be a prefix.
    // For example, "MODEL-X   " becomes "MODEL-X", which "MODEL" matches. An empty model matches
    // any identity block.
    field = field.substr(0, field.find('\0'));
    while (!field.empty() && field.back() == ' ')
        field.pop_back();
    size_t length = strlen(model);
    if (length > field.size() || field.compare(0, length, model) != 0) return false;
    Log::log(DEBUG_DezeFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

bool DezeFile::FindSerialNumberOffsets() {
    if (m_blocks.empty()) return false;
    for (const DezeBlock& block : m_blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS) continue;
        // Only the first offsets block is used; a short one ends the search, leaving both
        // addresses as they were.
        if (block.length < 8) return false; // too short to hold both addresses
        m_serialAddress = GetInt(block.data);
        m_descriptorAddress = GetInt(block.data + 4);
        Log::log(DEBUG_DezeFile, "DEZEFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(m_serialAddress), static_cast<int>(m_descriptorAddress));
        return true;
    }
    return false;
}

// Both addresses are absolute device addresses located in firmware blocks by their load address.
// result becomes true for any firmware block once S is non-zero, whether S falls inside that block
// or not.
bool DezeFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    const uint64_t S = m_serialAddress;
    const uint64_t D = m_descriptorAddress;
    bool result = false;
    for (DezeBlock& block : m_blocks) {
        // A block shorter than its address word has no payload to write into.
        if (block.type != BLOCK_FIRMWARE || block.length < 4) continue;
        const uint64_t A = block.address;
        // For example, A = 0x1000 and length 0x104 give 0x100 payload bytes and E = 0x1100. S =
        // 0x10FC fits, since S + 4 = 0x1100 <= E.
        const uint64_t E = A + block.length - 4; // one past the last payload address
        uint8_t* payload = block.data + 4;
        if (S != 0) {
            result = true;
            if (A <= S && S + 4 <= E) {
                uint8_t* at = payload + (S - A);
                Log::log(DEBUG_DezeFile, "DEZEFILE: updating serial number from %08X ==> %08X\n", GetLittleInt(at),
                         serial);
                PutLittleInt(at, serial);
            }
        }
        if (D != 0 && A <= D && D + 16 <= E) {
            uint8_t* at = payload + (D - A);
            // The eight hex digits go to every even byte of a 16-byte span; the odd bytes between
            // them are left as they are.
            for (int i = 0; i < 8; ++i)
                at[2 * i] = static_cast<uint8_t>(text[i]);
            result = true;
        }
    }
    return result;
}

// In each firmware block loaded at address 0, word 7 becomes the negated sum of words 0 to 6
// without word 5. Words 0-4, 6 and 7 then add to zero modulo 2^32; for example, a sum of 0x10
// stores 0xFFFFFFF0.
bool DezeFile::ReplaceVectorChecksum() {
    for (DezeBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE || block.address != 0 || block.length < 4 + 32) continue;
        uint8_t* words = block.data + 4;
        uint32_t sum = 0;
        for (int i = 0; i < 7; ++i)
            if (i != 5) sum += GetLittleInt(words + 4 * i);
        uint32_t old = GetLittleInt(words + 28);
        uint32_t updated = 0u - sum;
        Log::log(DEBUG_DezeFile, "DEZEFILE: updating vector checksum from %08X ==> %08X\n", old, updated);
        PutLittleInt(words + 28, updated);
    }
    return true;
}

// The key words are laid out big-endian as a 16-byte stream. Each payload byte is XORed with its
// stream byte and the byte decoded before it; the chain restarts at 0 for each block. Running it
// twice does not restore the data, since the chain uses decoded bytes.
bool DezeFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t stream[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
    for (DezeBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length < 4) continue;
        uint8_t chain = 0;
        uint8_t* payload = block.data + 4;
        for (uint32_t i = 0; i < block.length - 4; ++i) {
            payload[i] = static_cast<uint8_t>(payload[i] ^ stream[i % 16] ^ chain);
            chain = payload[i];
        }
    }
    return true;
}

bool DezeFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
    Log::log(DEBUG_DezeFile, "DEZEFILE: looking for data pattern in [%s]\n", m_fileName.c_str());
    bool found = false;
    if (pattern == nullptr) return false;
    for (const DezeBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        // Searches block data from its start, address word included, and notes every match
        // position while scanning.
        for (int64_t i = 0; i < static_cast<int64_t>(block.length) - static_cast<int64_t>(count); ++i) {
            if (memcmp(block.data + i, pattern, count) == 0) {
                Log::log(DEBUG_DezeFile, "Found data at %d\n", static_cast<int>(i));
                found = true;
            }
        }
    }
    Log::log(DEBUG_DezeFile, "\n");
    return found;
}

bool DezeFile::DumpBlocks(BLOCK_TYPE type) const {
    printf("DEZEFILE: BLOCK DUMP [%s]\n", m_fileName.c_str());
    for (const DezeBlock& block : m_blocks) {
        if (block.type != type) continue;
        std::string text;
        for (uint32_t i = 0; i < block.length; ++i) {
            // Prints 50 bytes per line after a six-digit offset, followed by the printable
            // characters of the line before. Output goes to stdout, not the log.
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            uint8_t byte = block.data[i];
            printf("%02X ", byte);
            text += isprint(byte) ? static_cast<char>(byte) : ' ';
        }
        printf(" %s\n", text.c_str());
    }
    printf("\n");
    return true;
}
