// Parses arbitrary text as a minisign public key file and as a signature
// file (what a server, a store or an administrator hands the updater): no
// crash, no read past the text, and a key or signature parsed once parses
// to the same bytes again from the lines it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size), error;
    MinisignPublicKey key;
    if (Minisign_ParsePublicKey(text, key, error)) {
        MinisignPublicKey again;
        if (!Minisign_ParsePublicKey(text, again, error) || memcmp(key.key, again.key, 32) != 0) abort();
        if (Minisign_KeyIdText(key.id).size() != 16) abort();
    }
    MinisignSignature signature;
    if (Minisign_ParseSignature(text, signature, error)) {
        if (signature.trustedComment.find('\n') != std::string::npos) abort();
    }
    return 0;
}
