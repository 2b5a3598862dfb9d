/*
 * MinisignSigner: minisign key pairs and signatures through libsodium.
 */
#include "MinisignSigner.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace deze {

namespace {

// The secret key file's record: "Ed", kdf ("\0\0": not encrypted), "B2",
// salt, ops and mem limits, then the key id, the 64-byte secret key and a
// checksum field that an unencrypted key leaves zero (as minisign -W does).
const size_t kSecretSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
const size_t kKeyAt = 2 + 2 + 2 + 32 + 8 + 8;

std::string base64(const uint8_t* bytes, size_t size) {
    std::vector<char> text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    return text.data();
}

std::string keyIdText(const uint8_t id[8]) {
    char text[17];
    for (int i = 0; i < 8; ++i)
        snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return text;
}

bool writeText(const std::string& path, const std::string& text, mode_t mode) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) return false;
    chmod(path.c_str(), mode);
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok;
}

} // namespace

bool MinisignKeygen(const std::string& publicPath, const std::string& secretPath, std::string& error) {
    if (sodium_init() < 0) {
        error = "libsodium could not start";
        return false;
    }
    uint8_t pk[32], sk[64], id[8];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
    uint8_t pub[42] = {'E', 'd'};
    memcpy(pub + 2, id, 8);
    memcpy(pub + 10, pk, 32);
    uint8_t sec[kSecretSize] = {'E', 'd', 0, 0, 'B', '2'};
    memcpy(sec + kKeyAt, id, 8);
    memcpy(sec + kKeyAt + 8, sk, 64);
    std::string idText = keyIdText(id);
    if (!writeText(publicPath,
                   "untrusted comment: minisign public key " + idText + "\n" + base64(pub, sizeof pub) + "\n", 0644) ||
        !writeText(secretPath,
                   "untrusted comment: minisign secret key (unencrypted, deze-tool)\n" + base64(sec, sizeof sec) + "\n",
                   0600)) {
        error = "cannot write the key files";
        return false;
    }
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(sec, sizeof sec);
    return true;
}

bool MinisignSign(const std::string& path, const std::string& secretPath, const std::string& trustedComment,
                  std::string& error) {
    if (sodium_init() < 0) {
        error = "libsodium could not start";
        return false;
    }
    if (trustedComment.find('\n') != std::string::npos) {
        error = "a trusted comment is one line";
        return false;
    }
    std::ifstream keyFile(secretPath);
    std::string line, keyLine;
    while (std::getline(keyFile, line))
        if (line.compare(0, 18, "untrusted comment:") != 0 && !line.empty()) keyLine = line;
    uint8_t sec[kSecretSize];
    size_t length = 0;
    if (keyLine.empty() ||
        sodium_base642bin(sec, sizeof sec, keyLine.data(), keyLine.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != kSecretSize || sec[0] != 'E' || sec[1] != 'd') {
        error = secretPath + " is not a minisign secret key";
        return false;
    }
    if (sec[2] != 0 || sec[3] != 0) {
        error = secretPath + " is password-protected: sign with minisign -S";
        return false;
    }
    const uint8_t* id = sec + kKeyAt;
    const uint8_t* sk = sec + kKeyAt + 8;
    // The key is whole when its public half is the one its seed makes.
    uint8_t pk[32];
    crypto_sign_ed25519_sk_to_pk(pk, sk);
    uint8_t seed[32], derivedPk[32], derivedSk[64];
    crypto_sign_ed25519_sk_to_seed(seed, sk);
    crypto_sign_seed_keypair(derivedPk, derivedSk, seed);
    bool whole = memcmp(derivedPk, pk, 32) == 0;
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(derivedSk, sizeof derivedSk);
    if (!whole) {
        error = secretPath + ": the secret key is damaged";
        return false;
    }
    // The file's BLAKE2b-512 hash, read in pieces.
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<uint8_t> piece(64 * 1024);
    size_t got;
    while ((got = fread(piece.data(), 1, piece.size(), file)) > 0)
        crypto_generichash_update(&state, piece.data(), got);
    bool readFailed = ferror(file) != 0;
    fclose(file);
    if (readFailed) {
        error = "cannot read " + path;
        return false;
    }
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    uint8_t signature[2 + 8 + 64] = {'E', 'D'};
    memcpy(signature + 2, id, 8);
    crypto_sign_detached(signature + 10, nullptr, hash, sizeof hash, sk);
    std::vector<uint8_t> global(signature + 10, signature + 74);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    uint8_t globalSignature[64];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), sk);
    sodium_memzero(sec, sizeof sec);
    std::string text = "untrusted comment: signature from deze-tool secret key " + keyIdText(id) + "\n" +
                       base64(signature, sizeof signature) + "\ntrusted comment: " + trustedComment + "\n" +
                       base64(globalSignature, sizeof globalSignature) + "\n";
    if (!writeText(path + ".minisig", text, 0644)) {
        error = "cannot write " + path + ".minisig";
        return false;
    }
    return true;
}

} // namespace deze
