/*
 * Minisign: parsing and checking; the cryptography is libsodium's.
 */
#include "Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The lines of a file's text, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines(const std::string& text) {
    // Splits on "\n" only. A final line end adds no empty line, but blank lines in the middle are
    // kept: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b".
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// libsodium is started on the first check only. The static keeps the outcome, so a failed start is
// reported on every later call and is never tried again.
bool ready() {
    static const bool initialised = sodium_init() >= 0;
    return initialised;
}

// Exactly size bytes from base64 text.
bool decode(const std::string& text, uint8_t* out, size_t size) {
    // sodium_base642bin fails when the text would decode to more than size bytes, and the length
    // test refuses a shorter result. With no ignored characters and no end pointer, the whole line
    // must be base64.
    size_t length = 0;
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return length == size;
}

// sizeof counts each array's terminating zero, so the prefix compares use sizeof - 1. That is 18
// characters for the untrusted prefix, which has no space after its colon, and 17 for the trusted
// one, whose text starts after the space.
const char kUntrusted[] = "untrusted comment:";
const char kTrusted[] = "trusted comment: ";

} // namespace

bool Minisign_ParsePublicKey(const std::string& text, MinisignPublicKey& key, std::string& error) {
    std::vector<std::string> in = lines(text);
    // The comment line is optional in a key given as text; a file has it.
    size_t at = !in.empty() && in[0].compare(0, sizeof kUntrusted - 1, kUntrusted) == 0 ? 1 : 0;
    if (in.size() <= at) {
        error = "no key line";
        return false;
    }
    // The 42 bytes are the two algorithm letters, the 8-byte id at offset 2 and the 32-byte key at
    // offset 10.
    uint8_t raw[42];
    if (!decode(in[at], raw, sizeof raw)) {
        error = "the key line is not the base64 of a minisign public key";
        return false;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        error = "not an Ed25519 key";
        return false;
    }
    memcpy(key.id, raw + 2, 8);
    memcpy(key.key, raw + 10, 32);
    return true;
}

bool Minisign_ParseSignature(const std::string& text, MinisignSignature& signature, std::string& error) {
    std::vector<std::string> in = lines(text);
    // The first and third lines must carry the comment prefixes; the second and fourth are only
    // decoded as base64 below.
    if (in.size() < 4 || in[0].compare(0, sizeof kUntrusted - 1, kUntrusted) != 0 ||
        in[2].compare(0, sizeof kTrusted - 1, kTrusted) != 0) {
        error = "not the four lines of a minisign signature";
        return false;
    }
    // Empty lines after the fourth are accepted, so trailing line ends pass, but any other text is
    // refused.
    for (size_t i = 4; i < in.size(); ++i)
        if (!in[i].empty()) {
            error = "text after the signature's four lines";
            return false;
        }
    // The 74 bytes are two algorithm letters, the 8-byte key id at offset 2 and the 64-byte
    // signature at offset 10. "ED" marks a signature over the hash and "Ed" one over the file
    // itself.
    uint8_t raw[74];
    if (!decode(in[1], raw, sizeof raw)) {
        error = "the signature line is not the base64 of a minisign signature";
        return false;
    }
    if (raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
        error = "an unknown signature algorithm";
        return false;
    }
    signature.prehashed = raw[1] == 'D';
    memcpy(signature.id, raw + 2, 8);
    memcpy(signature.signature, raw + 10, 64);
    // The comment is everything after the 17-character prefix, kept byte for byte because the
    // global signature covers exactly these bytes.
    signature.trustedComment = in[2].substr(sizeof kTrusted - 1);
    if (!decode(in[3], signature.global, sizeof signature.global)) {
        error = "the trusted comment's signature is not base64 of 64 bytes";
        return false;
    }
    return true;
}

// Bytes are printed from last to first, so an id stored as 01 02 03 04 05 06 07 08 reads
// "0807060504030201". Each snprintf writes two digits and a zero, and the last zero lands in
// text[16].
std::string Minisign_KeyIdText(const uint8_t id[8]) {
    char text[17];
    for (int i = 0; i < 8; ++i)
        snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return text;
}

namespace {

// Comparing ids before any cryptography reports a signature by another key as such, instead of as
// a failed Ed25519 check.
bool canVerify(const MinisignSignature& signature, const MinisignPublicKey& key, std::string& error) {
    if (!ready()) {
        error = "the cryptography library could not start";
        return false;
    }
    if (memcmp(signature.id, key.id, 8) != 0) {
        error = "signed by another key";
        return false;
    }
    return true;
}

// The signature over message (the file, or its hash), then the trusted comment's.
bool verifyMessage(const MinisignSignature& signature, const MinisignPublicKey& key, const uint8_t* message,
                   size_t size, std::string& error) {
    // Both checks must pass. The first ties the message to the key; the second, over the 64
    // signature bytes followed by the comment text, ties the trusted comment to that same
    // signature.
    if (crypto_sign_verify_detached(signature.signature, message, size, key.key) != 0) {
        error = "the signature does not match the file";
        return false;
    }
    // The trusted comment is vouched for by the same key.
    std::vector<uint8_t> global(signature.signature, signature.signature + 64);
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.global, global.data(), global.size(), key.key) != 0) {
        error = "the trusted comment's signature does not match";
        return false;
    }
    return true;
}

} // namespace

bool Minisign_VerifyBytes(const MinisignSignature& signature, const MinisignPublicKey& key, const uint8_t* bytes,
                          size_t size, std::string& error) {
    if (!canVerify(signature, key, error)) return false;
    if (!signature.prehashed) return verifyMessage(signature, key, bytes, size, error);
    // For "ED" the signed message is the unkeyed 64-byte BLAKE2b hash of the bytes, not the bytes
    // themselves.
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, size, nullptr, 0);
    return verifyMessage(signature, key, hash, sizeof hash, error);
}

bool Minisign_VerifyFile(const MinisignSignature& signature, const MinisignPublicKey& key, const std::string& path,
                         size_t maxBytes, std::string& error) {
    if (!canVerify(signature, key, error)) return false;
    // The deleter closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<uint8_t> message; // the whole file for an "Ed" signature, else its hash
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<uint8_t> piece(64 * 1024);
    size_t total = 0, got;
    while ((got = fread(piece.data(), 1, piece.size(), file.get())) > 0) {
        total += got;
        // The limit is tested before a piece is used, so a file of exactly maxBytes passes and
        // reading stops at the first piece that goes past it.
        if (total > maxBytes) {
            error = "the file is larger than any image";
            return false;
        }
        if (signature.prehashed)
            crypto_generichash_update(&hash, piece.data(), got);
        else
            message.insert(message.end(), piece.begin(), piece.begin() + static_cast<long>(got));
    }
    // A zero from fread means either end of file or an error; ferror tells them apart, so a failed
    // read is not checked as a shorter file.
    if (ferror(file.get())) {
        error = "cannot read " + path;
        return false;
    }
    if (signature.prehashed) {
        // For "ED" the 64-byte digest becomes the message, the same one Minisign_VerifyBytes
        // checks.
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&hash, message.data(), message.size());
    }
    return verifyMessage(signature, key, message.data(), message.size(), error);
}
