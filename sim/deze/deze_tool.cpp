/*
 * deze-tool: makes and inspects DEZE firmware images.
 *
 *   deze-tool create MANIFEST OUTPUT      compose an image from a manifest
 *   deze-tool info IMAGE                  print header, blocks, identity and checksum
 *   deze-tool encode IMAGE OUTPUT W0 W1 W2 W3
 *                                         encode the firmware blocks with a four-word key
 *   deze-tool keygen PUBLIC SECRET        a minisign key pair (the secret key unencrypted)
 *   deze-tool sign SECRET IMAGE [COMMENT] IMAGE.minisig, as "minisign -S" makes it
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DezeImage.h"
#include "MinisignSigner.h"

namespace {

int usage() {
    fprintf(stderr, "usage: deze-tool create MANIFEST OUTPUT\n"
                    "       deze-tool info IMAGE\n"
                    "       deze-tool encode IMAGE OUTPUT KEY0 KEY1 KEY2 KEY3   (keys in hexadecimal)\n"
                    "       deze-tool keygen PUBLIC SECRET\n"
                    "       deze-tool sign SECRET IMAGE [TRUSTED-COMMENT]\n");
    return 2;
}

uint32_t be(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
}

std::string field(const std::vector<uint8_t>& d, size_t at) {
    std::string text;
    for (size_t i = at; i < at + 16 && i < d.size(); ++i)
        text += isprint(d[i]) ? static_cast<char>(d[i]) : '.';
    return text;
}

const char* typeName(uint8_t type) {
    switch (type) {
    case deze::Loader:
        return "loader";
    case deze::Firmware:
        return "firmware";
    case deze::SerialOffsets:
        return "serial-offsets";
    case deze::Info:
        return "info";
    case deze::EntryAddress:
        return "entry";
    default:
        return "other";
    }
}

int create(const char* manifestPath, const char* output) {
    std::vector<uint8_t> text;
    if (!deze::ReadFile(manifestPath, text)) {
        fprintf(stderr, "deze-tool: cannot read %s\n", manifestPath);
        return 1;
    }
    std::string base = manifestPath;
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    deze::Image image;
    std::string error;
    if (!deze::ParseManifest(std::string(text.begin(), text.end()), base, image, error)) {
        fprintf(stderr, "deze-tool: %s: %s\n", manifestPath, error.c_str());
        return 1;
    }
    std::vector<uint8_t> file = deze::Compose(image);
    if (file.empty() || !deze::WriteFile(output, file)) {
        fprintf(stderr, "deze-tool: cannot write %s\n", output);
        return 1;
    }
    printf("%s: %zu blocks, body %zu bytes, file %zu bytes\n", output, image.blocks.size(),
           deze::ComposeBody(image).size(), file.size());
    return 0;
}

int info(const char* path) {
    std::vector<uint8_t> file;
    deze::Image image;
    std::string error;
    if (!deze::ReadFile(path, file)) {
        fprintf(stderr, "deze-tool: cannot read %s\n", path);
        return 1;
    }
    if (!deze::Parse(file, image, error)) {
        fprintf(stderr, "deze-tool: %s: %s\n", path, error.c_str());
        return 1;
    }
    std::vector<uint8_t> body = deze::ComposeBody(image);
    uint32_t checksum = image.checksum ? *image.checksum : deze::ByteSum(body, body.size() - 4 - image.trailing.size());
    printf("signature  %s\nformat     %u.%u\nblocks     %zu", image.signature.c_str(), image.major, image.minor,
           image.blocks.size());
    if (image.statedCount) printf(" (header states %u)", *image.statedCount);
    printf("\nbody       %zu bytes\nchecksum   %08X%s\n", body.size(), checksum,
           image.checksum ? " (not the byte sum)" : " (byte sum)");
    if (!image.trailing.empty()) printf("trailing   %zu bytes after the checksum\n", image.trailing.size());
    printf("\n  #  type               flags  length      address\n");
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        const deze::Block& b = image.blocks[i];
        char address[16] = "";
        if ((b.type == deze::Loader || b.type == deze::Firmware) && b.data.size() >= 4)
            snprintf(address, sizeof address, "0x%08X", be(b.data, 0));
        printf("%3zu  %-2u %-15s %5u  %10zu  %s\n", i, b.type, typeName(b.type), b.flags, b.data.size(), address);
    }
    for (const deze::Block& b : image.blocks) {
        if (b.type == deze::Info) {
            printf("\nbuild      [%s]\nversion    [%s]\nserial     [%s]\nmodel      [%s]\n", field(b.data, 0).c_str(),
                   field(b.data, 16).c_str(), field(b.data, 32).c_str(), field(b.data, 48).c_str());
            break;
        }
    }
    for (const deze::Block& b : image.blocks) {
        if (b.type == deze::SerialOffsets && b.data.size() >= 8) {
            printf("serial at  0x%08X\ndescriptor 0x%08X\n", be(b.data, 0), be(b.data, 4));
            break;
        }
    }
    for (const deze::Block& b : image.blocks) {
        if (b.type == deze::EntryAddress && b.data.size() >= 4) {
            printf("entry      0x%08X\n", be(b.data, 0));
            break;
        }
    }
    return 0;
}

int encode(const char* input, const char* output, char** words) {
    uint32_t key[4];
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        unsigned long long value = strtoull(words[i], &end, 16);
        if (!*words[i] || *end || value > 0xFFFFFFFFull) {
            fprintf(stderr, "deze-tool: key word '%s' is not a 32-bit hexadecimal number\n", words[i]);
            return 1;
        }
        key[i] = static_cast<uint32_t>(value);
    }
    std::vector<uint8_t> file;
    deze::Image image;
    std::string error;
    if (!deze::ReadFile(input, file) || !deze::Parse(file, image, error)) {
        fprintf(stderr, "deze-tool: %s: %s\n", input, error.empty() ? "cannot read" : error.c_str());
        return 1;
    }
    deze::EncodeFirmware(image, key);
    if (!deze::WriteFile(output, deze::Compose(image))) {
        fprintf(stderr, "deze-tool: cannot write %s\n", output);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "create") == 0) return create(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "info") == 0) return info(argv[2]);
    if (argc == 8 && strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3], argv + 4);
    std::string error;
    if (argc == 4 && strcmp(argv[1], "keygen") == 0) {
        if (deze::MinisignKeygen(argv[2], argv[3], error)) return 0;
        fprintf(stderr, "deze-tool: %s\n", error.c_str());
        return 1;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "sign") == 0) {
        std::string comment = argc == 5 ? argv[4] : std::string("file:") + argv[3];
        if (deze::MinisignSign(argv[3], argv[2], comment, error)) return 0;
        fprintf(stderr, "deze-tool: %s\n", error.c_str());
        return 1;
    }
    return usage();
}
