/*
 * cobs: encoding and decoding.
 */
#include "cobs.h"

#include <string.h>

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t code = 0; // where the current block's code byte goes
    size_t out = 1;  // next output position
    uint8_t distance = 1;
    for (size_t i = 0; i < length; ++i) {
        if (source[i] == 0) {
            destination[code] = distance;
            code = out++;
            distance = 1;
            continue;
        }
        destination[out++] = source[i];
        if (++distance == 0xFF) {
            destination[code] = distance;
            code = out++;
            distance = 1;
        }
    }
    destination[code] = distance;
    return out;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    // The output runs ahead of the input by at most one byte per block, so
    // encoding from a copy of the input is the simple safe way; packets are tiny.
    uint8_t stack[256];
    uint8_t* copy = length <= sizeof stack ? stack : new uint8_t[length];
    memcpy(copy, buffer, length);
    size_t encoded = cobs_encode(copy, length, buffer);
    if (copy != stack) delete[] copy;
    return encoded;
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t in = 0, out = 0;
    while (in < length) {
        uint8_t code = source[in];
        if (code == 0 || in + code > length) return 0;
        ++in;
        for (uint8_t i = 1; i < code; ++i) {
            uint8_t byte = source[in++];
            if (byte == 0) return 0;
            destination[out++] = byte;
        }
        if (code != 0xFF && in < length) destination[out++] = 0;
    }
    return out;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
    return cobs_decode(buffer, length, buffer);
}
