/*
 * base64: encoding and strict decoding.
 */
#include "base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Decodes in a streaming way and encodes in one pass, using the same 64-character alphabet. Feed
// takes whole groups of four straight from the text, and collects split or padded groups one
// character at a time in the decoder's state across calls. Decoded bytes build up in a local
// buffer that goes to the output whenever fewer than three bytes are free, and once more at the
// end of each call. base64_decode runs its whole input through one decoder, so both paths keep one
// set of rules.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit digit, or to -1 for anything outside the alphabet, "="
// included.
struct DecodeTable {
    int8_t value[256];
    DecodeTable() {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
};

} // namespace

bool Base64Decoder::Feed(const char* text, size_t length, const Output& out) {
    // Built once, on the first call.
    static const DecodeTable table;
    unsigned char bytes[3 * 16384];
    size_t count = 0;
    // Flushes when another three-byte group would not fit in the 49152-byte buffer. count is reset
    // even when out refuses the bytes.
    auto flushIfFull = [&] {
        if (count + 3 <= sizeof bytes) return true;
        bool ok = out(bytes, count);
        count = 0;
        return ok;
    };
    size_t i = 0;
    while (i < length && !m_failed) {
        if (m_closed) {
            m_failed = true;
            break;
        }
        // Whole groups straight from the text; a group that may hold "=" takes the careful way.
        while (m_have == 0 && i + 4 <= length && text[i + 3] != '=') {
            int8_t a = table.value[static_cast<unsigned char>(text[i])];
            int8_t b = table.value[static_cast<unsigned char>(text[i + 1])];
            int8_t c = table.value[static_cast<unsigned char>(text[i + 2])];
            int8_t d = table.value[static_cast<unsigned char>(text[i + 3])];
            // Any -1 sets the sign bit of the OR, so one test catches a bad character in any of
            // the four places.
            if ((a | b | c | d) < 0) {
                m_failed = true;
                break;
            }
            uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
            bytes[count++] = uint8_t(group >> 16);
            bytes[count++] = uint8_t(group >> 8);
            bytes[count++] = uint8_t(group);
            i += 4;
            if (!flushIfFull()) m_failed = true;
        }
        if (m_failed || i >= length) break;
        // Characters that do not form a whole group here, such as a piece that ends mid-group or a
        // group ending in "=", are kept one by one in m_group until four are there.
        m_group[m_have++] = text[i++];
        if (m_have < 4) continue;
        m_have = 0;
        // "=" only in the last one or two places of the last group.
        size_t padding = m_group[3] == '=' ? (m_group[2] == '=' ? 2 : 1) : 0;
        int8_t v[4];
        for (int j = 0; j < 4; ++j) {
            v[j] = static_cast<size_t>(j) >= 4 - padding ? 0 : table.value[static_cast<unsigned char>(m_group[j])];
            if (v[j] < 0) m_failed = true;
        }
        if (m_failed) break;
        uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        const unsigned char decoded[3] = {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
        for (size_t k = 0; k < 3 - padding; ++k)
            bytes[count++] = decoded[k];
        // After a padded group, any further character, even in a later Feed, sets m_failed.
        m_closed = padding > 0;
        if (!flushIfFull()) m_failed = true;
    }
    // Sends what the loop has not flushed yet, so every call ends with its decoded bytes
    // delivered.
    if (!m_failed && count > 0 && !out(bytes, count)) m_failed = true;
    return !m_failed;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
    if (outLength) *outLength = 0;
    if (length % 4 != 0 || (length && text == nullptr)) return nullptr;
    // Each group of four gives at most three bytes, plus one for the terminator. Eight characters
    // reserve 7 bytes.
    unsigned char* out = static_cast<unsigned char*>(malloc(length / 4 * 3 + 1));
    if (!out) return nullptr;
    // The whole text through the streaming decoder: one set of rules for both.
    size_t written = 0;
    Base64Decoder decoder;
    bool fed = decoder.Feed(text, length, [&](const unsigned char* bytes, size_t count) {
        memcpy(out + written, bytes, count);
        written += count;
        return true;
    });
    // Finish rejects input that left a group part-read.
    if (!fed || !decoder.Finish()) {
        free(out);
        return nullptr;
    }
    out[written] = 0;
    if (outLength) *outLength = written;
    return out;
}

char* base64_encode(const unsigned char* data, size_t length, size_t* outLength) {
    // Rounds up to whole groups: 4 bytes need 8 characters, the last group being two characters
    // and "==".
    size_t size = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(malloc(size + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16;
        if (i + 1 < length) group |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < length) group |= data[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        // i + 1 < length means the group had at least two input bytes; otherwise the third place
        // is padding.
        out[o++] = i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kAlphabet[group & 63] : '=';
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return out;
}
