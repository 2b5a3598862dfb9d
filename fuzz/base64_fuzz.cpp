// Decodes arbitrary text; whatever decodes must encode and decode back to the
// same bytes, and decoding in two pieces cut where the first byte says must
// agree with decoding the whole text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = 0;
    unsigned char* bytes = base64_decode(reinterpret_cast<const char*>(data), size, &length);
    Base64Decoder decoder;
    std::string streamed;
    auto out = [&](const unsigned char* b, size_t n) {
        streamed.append(reinterpret_cast<const char*>(b), n);
        return true;
    };
    size_t cut = size ? data[0] % (size + 1) : 0;
    const char* input = reinterpret_cast<const char*>(data);
    bool fed = decoder.Feed(input, cut, out) && decoder.Feed(input + cut, size - cut, out) && decoder.Finish();
    if (fed != (bytes != nullptr)) abort();
    if (fed && (streamed.size() != length || memcmp(streamed.data(), bytes, length) != 0)) abort();
    if (!bytes) return 0;
    if (bytes[length] != 0) abort();
    size_t textLength = 0;
    char* text = base64_encode(bytes, length, &textLength);
    size_t again = 0;
    unsigned char* back = base64_decode(text, textLength, &again);
    if (!back || again != length || memcmp(back, bytes, length) != 0) abort();
    free(back);
    free(text);
    free(bytes);
    return 0;
}
