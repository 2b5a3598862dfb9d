/*
 * Minisign: public key files and signature files in the minisign format, and
 * the check of a signature (Ed25519, libsodium's). A public key file is an
 * untrusted comment line and the base64 of "Ed", an 8-byte key id and the
 * 32-byte key. A signature file is four lines: an untrusted comment, the
 * base64 of the algorithm ("ED": over the file's BLAKE2b-512 hash, as
 * minisign makes by default; "Ed": over the file itself), the key id and the
 * 64-byte signature; "trusted comment: TEXT"; and the base64 of the global
 * signature over the signature and TEXT, which vouches for the comment.
 */
#ifndef FIRMWARE_MINISIGN_H
#define FIRMWARE_MINISIGN_H

#include <cstddef>
#include <cstdint>
#include <string>

struct MinisignPublicKey {
    uint8_t id[8] = {};   // the key id, as stored (little-endian)
    uint8_t key[32] = {}; // the Ed25519 public key
    std::string source;   // where it was read from, for messages
};

struct MinisignSignature {
    bool prehashed = false;     // "ED": the signature is over the BLAKE2b-512 hash of the file
    uint8_t id[8] = {};         // the id of the key that signed
    uint8_t signature[64] = {}; // over the file (or its hash)
    std::string trustedComment; // the text after "trusted comment: "
    uint8_t global[64] = {};    // over signature || trustedComment
};

// Parse the text of a file; false with a reason for anything malformed.
bool Minisign_ParsePublicKey(const std::string& text, MinisignPublicKey& key, std::string& error);
bool Minisign_ParseSignature(const std::string& text, MinisignSignature& signature, std::string& error);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string Minisign_KeyIdText(const uint8_t id[8]);

// Checks a signature made by key over the file at path, its trusted comment
// included, reading the file in pieces (a prehashed signature never holds it
// whole); at most maxBytes of it. False with a reason when it does not verify
// or the file cannot be read.
bool Minisign_VerifyFile(const MinisignSignature& signature, const MinisignPublicKey& key, const std::string& path,
                         size_t maxBytes, std::string& error);

// The same check over bytes held in memory (the bytes that will be used).
bool Minisign_VerifyBytes(const MinisignSignature& signature, const MinisignPublicKey& key, const uint8_t* bytes,
                          size_t size, std::string& error);

#endif
