/*
 * DezeImage: the DEZE writer and reader of the fixture tool.
 */
#include "DezeImage.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace deze {

namespace {

void putBE(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t getBE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string padded(const std::string& text) {
    std::string field = text.substr(0, 16);
    field.resize(16, ' ');
    return field;
}

// A small deterministic generator, so fixtures are the same on every machine.
struct Lcg {
    uint32_t state;
    uint8_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

} // namespace

Block AddressedBlock(BlockType type, uint32_t address, const std::vector<uint8_t>& payload, uint8_t flags) {
    Block block;
    block.type = type;
    block.flags = flags;
    putBE(block.data, address);
    block.data.insert(block.data.end(), payload.begin(), payload.end());
    return block;
}

Block InfoBlock(const std::string& build, const std::string& version, const std::string& serial,
                const std::string& model) {
    Block block;
    block.type = Info;
    std::string text = padded(build) + padded(version) + padded(serial) + padded(model);
    block.data.assign(text.begin(), text.end());
    return block;
}

Block SerialOffsetsBlock(uint32_t serialAddress, uint32_t descriptorAddress) {
    Block block;
    block.type = SerialOffsets;
    putBE(block.data, serialAddress);
    putBE(block.data, descriptorAddress);
    return block;
}

Block EntryAddressBlock(uint32_t address) {
    Block block;
    block.type = EntryAddress;
    putBE(block.data, address);
    return block;
}

uint32_t ByteSum(const std::vector<uint8_t>& bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count && i < bytes.size(); ++i)
        sum += bytes[i];
    return sum;
}

std::vector<uint8_t> ComposeBody(const Image& image) {
    std::vector<uint8_t> body;
    putBE(body, image.statedCount ? *image.statedCount : static_cast<uint32_t>(image.blocks.size()));
    for (const Block& block : image.blocks) {
        body.push_back(static_cast<uint8_t>((block.type & 0x1F) | ((block.flags & 0x7) << 5)));
        putBE(body, static_cast<uint32_t>(block.data.size()));
        body.insert(body.end(), block.data.begin(), block.data.end());
    }
    putBE(body, image.checksum ? *image.checksum : ByteSum(body, body.size()));
    body.insert(body.end(), image.trailing.begin(), image.trailing.end());
    return body;
}

std::vector<uint8_t> Compose(const Image& image) {
    std::vector<uint8_t> body = ComposeBody(image);
    uLongf size = compressBound(body.size());
    std::vector<uint8_t> file(6 + size);
    std::string signature = image.signature;
    signature.resize(4, '\0');
    memcpy(file.data(), signature.data(), 4);
    file[4] = image.major;
    file[5] = image.minor;
    if (compress2(file.data() + 6, &size, body.data(), body.size(), image.level) != Z_OK) return {};
    file.resize(6 + size);
    return file;
}

bool Parse(const std::vector<uint8_t>& file, Image& image, std::string& error) {
    image = Image();
    if (file.size() < 7) {
        error = "file too short for a header and a body";
        return false;
    }
    image.signature.assign(reinterpret_cast<const char*>(file.data()), 4);
    image.major = file[4];
    image.minor = file[5];

    // Inflate piece by piece: the body's size is not recorded anywhere.
    std::vector<uint8_t> body;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
        error = "zlib initialisation failed";
        return false;
    }
    z.next_in = const_cast<Bytef*>(file.data() + 6);
    z.avail_in = static_cast<uInt>(file.size() - 6);
    int result = Z_OK;
    uint8_t chunk[65536];
    while (result == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        body.insert(body.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (result == Z_BUF_ERROR && z.avail_in == 0) break;
        if (result == Z_BUF_ERROR) result = Z_OK;
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END) {
        error = "body is not a complete zlib stream (zlib " + std::to_string(result) + ")";
        return false;
    }
    if (body.size() < 8) {
        error = "body too short";
        return false;
    }
    uint32_t stated = getBE(body.data());
    size_t at = 4;
    while (body.size() - at > 4) {
        Block block;
        block.type = body[at] & 0x1F;
        block.flags = body[at] >> 5;
        uint32_t length = getBE(&body[at + 1]);
        at += 5;
        if (length > body.size() - at) {
            error = "block " + std::to_string(image.blocks.size()) + " runs past the end of the body";
            return false;
        }
        block.data.assign(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + length));
        at += length;
        image.blocks.push_back(std::move(block));
    }
    if (body.size() - at < 4) {
        error = "checksum missing";
        return false;
    }
    uint32_t checksum = getBE(&body[at]);
    image.trailing.assign(body.begin() + static_cast<long>(at + 4), body.end());
    if (stated != image.blocks.size()) image.statedCount = stated;
    if (checksum != ByteSum(body, at)) image.checksum = checksum;
    return true;
}

void EncodeFirmware(Image& image, const uint32_t key[4]) {
    uint8_t stream[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
    for (Block& block : image.blocks) {
        if (block.type != Firmware || block.data.size() < 4) continue;
        uint8_t previous = 0; // the previous plain byte, 0 at the start of every block
        for (size_t i = 4; i < block.data.size(); ++i) {
            uint8_t plain = block.data[i];
            block.data[i] = static_cast<uint8_t>(plain ^ stream[(i - 4) % 16] ^ previous);
            previous = plain;
        }
    }
}

std::vector<uint8_t> Fill(uint8_t value, size_t size) {
    return std::vector<uint8_t>(size, value);
}

std::vector<uint8_t> Random(uint32_t seed, size_t size) {
    Lcg lcg{seed};
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = lcg.next();
    return bytes;
}

std::vector<uint8_t> CodeLike(uint32_t seed, size_t size) {
    Lcg lcg{seed};
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    // A small vocabulary of instruction words, as compiled code repeats itself.
    uint8_t vocabulary[64][4];
    for (auto& word : vocabulary)
        for (uint8_t& b : word)
            b = lcg.next();
    while (bytes.size() < size) {
        size_t code = 256 + (lcg.next() << 6); // 256 to about 16 KiB of instructions
        for (size_t i = 0; i < code && bytes.size() < size; i += 4) {
            const uint8_t* word = vocabulary[lcg.next() & 63];
            uint8_t immediate = lcg.next();
            for (int j = 0; j < 4 && bytes.size() < size; ++j)
                bytes.push_back(j == 0 && (immediate & 1) ? immediate : word[j]);
        }
        size_t erased = 1024 + (lcg.next() << 8); // 1 to 65 KiB of erased flash
        for (size_t i = 0; i < erased && bytes.size() < size; ++i)
            bytes.push_back(0xFF);
    }
    return bytes;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace {

bool number(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = strtoull(text.c_str(), &end, 0);
    return end && *end == '\0';
}

bool hexBytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long byte = strtol(pair, &end, 16);
        if (*end) return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// The payload of a block directive: file=, fill=, random=, code=, text= or hex=, with size= where needed.
bool payload(const std::map<std::string, std::string>& args, const std::string& baseDirectory,
             std::vector<uint8_t>& out, std::string& error) {
    uint64_t size = 0;
    bool sized = args.count("size") && number(args.at("size"), size);
    if (args.count("file")) {
        std::string path = args.at("file");
        if (!path.empty() && path[0] != '/' && !baseDirectory.empty()) path = baseDirectory + "/" + path;
        if (!ReadFile(path, out)) {
            error = "cannot read " + path;
            return false;
        }
        return true;
    }
    if (args.count("hex")) {
        if (!hexBytes(args.at("hex"), out)) {
            error = "bad hex bytes";
            return false;
        }
        return true;
    }
    if (args.count("text")) {
        const std::string& text = args.at("text");
        out.assign(text.begin(), text.end());
        return true;
    }
    uint64_t value = 0;
    for (const char* kind : {"fill", "random", "code"}) {
        if (!args.count(kind)) continue;
        if (!sized || !number(args.at(kind), value)) {
            error = std::string(kind) + "= needs a number and size=";
            return false;
        }
        if (std::string(kind) == "fill")
            out = Fill(static_cast<uint8_t>(value), size);
        else if (std::string(kind) == "random")
            out = Random(static_cast<uint32_t>(value), size);
        else
            out = CodeLike(static_cast<uint32_t>(value), size);
        return true;
    }
    error = "block needs file=, hex=, text=, fill=, random= or code=";
    return false;
}

} // namespace

bool PutIdentity(Image& image, uint32_t address, uint8_t major, uint8_t minor, uint8_t patch, uint32_t build) {
    const uint8_t record[16] = {'O',
                                'V',
                                'F',
                                'W',
                                major,
                                minor,
                                patch,
                                0,
                                uint8_t(build),
                                uint8_t(build >> 8),
                                uint8_t(build >> 16),
                                uint8_t(build >> 24)};
    bool written = false;
    for (Block& block : image.blocks) {
        if (block.type != Firmware || block.data.size() < 4) continue;
        uint64_t start = (uint64_t(block.data[0]) << 24) | (uint64_t(block.data[1]) << 16) |
                         (uint64_t(block.data[2]) << 8) | block.data[3];
        if (address < start || uint64_t(address) + 16 > start + block.data.size() - 4) continue;
        std::copy(record, record + 16, block.data.begin() + 4 + static_cast<long>(address - start));
        written = true;
    }
    return written;
}

bool PutIvt(Image& image, uint32_t address, uint32_t entry) {
    const uint32_t kBytes = 44; // the table's 32 bytes and its boot data's 12
    for (Block& block : image.blocks) {
        if (block.type != Loader || block.data.size() < 4) continue;
        uint64_t start = (uint64_t(block.data[0]) << 24) | (uint64_t(block.data[1]) << 16) |
                         (uint64_t(block.data[2]) << 8) | block.data[3];
        uint64_t length = block.data.size() - 4;
        if (address < start || uint64_t(address) + kBytes > start + length) continue;
        const uint32_t words[11] = {0x412000D1,       entry, 0, 0, address + 32, address, 0, 0, uint32_t(start),
                                    uint32_t(length), 0};
        auto at = block.data.begin() + 4 + static_cast<long>(address - start);
        for (uint32_t word : words)
            for (int k = 0; k < 4; ++k)
                *at++ = static_cast<uint8_t>(word >> (8 * k)); // the part is little-endian
        return true;
    }
    return false;
}

bool ParseManifest(const std::string& text, const std::string& baseDirectory, Image& image, std::string& error) {
    image = Image();
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string directive;
        if (!(words >> directive)) continue;
        std::map<std::string, std::string> args;
        std::vector<std::string> plain;
        for (std::string word; words >> word;) {
            size_t equals = word.find('=');
            if (equals == std::string::npos)
                plain.push_back(word);
            else
                args[word.substr(0, equals)] = word.substr(equals + 1);
        }
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        uint64_t value = 0;
        if (directive == "format") {
            unsigned major = 0, minor = 0;
            if (plain.size() != 1 || sscanf(plain[0].c_str(), "%u.%u", &major, &minor) != 2 || major > 255 ||
                minor > 255)
                return fail("format takes MAJOR.MINOR");
            image.major = static_cast<uint8_t>(major);
            image.minor = static_cast<uint8_t>(minor);
        } else if (directive == "signature") {
            if (plain.size() != 1 || plain[0].size() != 4) return fail("signature takes four characters");
            image.signature = plain[0];
        } else if (directive == "info") {
            image.blocks.push_back(InfoBlock(args["build"], args["version"], args["serial"], args["model"]));
        } else if (directive == "serial-offsets") {
            uint64_t serial = 0, descriptor = 0;
            if (!number(args["serial"], serial) || !number(args["descriptor"], descriptor))
                return fail("serial-offsets takes serial=ADDRESS descriptor=ADDRESS");
            image.blocks.push_back(
                SerialOffsetsBlock(static_cast<uint32_t>(serial), static_cast<uint32_t>(descriptor)));
        } else if (directive == "entry") {
            if (plain.size() != 1 || !number(plain[0], value)) return fail("entry takes an address");
            image.blocks.push_back(EntryAddressBlock(static_cast<uint32_t>(value)));
        } else if (directive == "loader" || directive == "firmware") {
            uint64_t address = 0, flags = 0;
            if (!number(args["address"], address)) return fail(directive + " needs address=");
            if (args.count("flags") && (!number(args["flags"], flags) || flags > 7)) return fail("flags= is 0 to 7");
            std::vector<uint8_t> bytes;
            std::string why;
            if (!payload(args, baseDirectory, bytes, why)) return fail(why);
            image.blocks.push_back(AddressedBlock(directive == "loader" ? Loader : Firmware,
                                                  static_cast<uint32_t>(address), bytes, static_cast<uint8_t>(flags)));
        } else if (directive == "block") {
            uint64_t type = 0, flags = 0;
            if (!number(args["type"], type) || type > 31) return fail("block needs type= from 0 to 31");
            if (args.count("flags") && (!number(args["flags"], flags) || flags > 7)) return fail("flags= is 0 to 7");
            Block block;
            block.type = static_cast<uint8_t>(type);
            block.flags = static_cast<uint8_t>(flags);
            std::string why;
            if (!payload(args, baseDirectory, block.data, why)) return fail(why);
            image.blocks.push_back(std::move(block));
        } else if (directive == "identity") {
            // The simulated module's identity record, written into the firmware block that holds its address.
            uint64_t address = 0x100, build = 0;
            unsigned major = 0, minor = 0, patch = 0;
            if ((args.count("address") && !number(args["address"], address)) || !number(args["build"], build) ||
                sscanf(args["version"].c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 || major > 255 ||
                minor > 255 || patch > 255)
                return fail("identity takes version=MAJOR.MINOR.PATCH build=N [address=ADDRESS]");
            bool written = PutIdentity(image, static_cast<uint32_t>(address), uint8_t(major), uint8_t(minor),
                                       uint8_t(patch), static_cast<uint32_t>(build));
            if (!written) return fail("identity: no firmware block above holds its address");
        } else if (directive == "ivt") {
            uint64_t address = 0, entry = 0;
            if (!number(args["address"], address) || !number(args["entry"], entry))
                return fail("ivt takes address=ADDRESS entry=ADDRESS");
            if (!PutIvt(image, static_cast<uint32_t>(address), static_cast<uint32_t>(entry)))
                return fail("ivt: no loader block above holds its 44 bytes");
        } else if (directive == "count") {
            if (plain.size() != 1 || !number(plain[0], value)) return fail("count takes a number");
            image.statedCount = static_cast<uint32_t>(value);
        } else if (directive == "checksum") {
            if (plain.size() != 1 || !number(plain[0], value)) return fail("checksum takes a number");
            image.checksum = static_cast<uint32_t>(value);
        } else if (directive == "level") {
            if (plain.size() != 1 || !number(plain[0], value) || value > 9) return fail("level takes 0 to 9");
            image.level = static_cast<int>(value);
        } else {
            return fail("unknown directive '" + directive + "'");
        }
    }
    return true;
}

} // namespace deze
