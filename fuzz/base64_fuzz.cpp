// Decodes arbitrary text; whatever decodes must encode and decode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = 0;
    unsigned char* bytes = base64_decode(reinterpret_cast<const char*>(data), size, &length);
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
