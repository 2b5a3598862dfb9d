/*
 * base64: the standard alphabet (RFC 4648) with "=" padding.
 */
#ifndef FIRMWARE_BASE64_H
#define FIRMWARE_BASE64_H

#include <cstddef>
#include <functional>

// Decodes length characters. Returns new bytes (free() them) followed by one
// zero byte, and their count in outLength; null when the length is not a
// multiple of 4, a character is outside the alphabet, or "=" stands anywhere
// but in the last two places. Empty text gives an empty result.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// Decodes text that arrives in pieces, by the rules of base64_decode: the
// bytes of each group of four characters go out as soon as it is whole.
class Base64Decoder {
  public:
    typedef std::function<bool(const unsigned char* bytes, size_t count)> Output;
    // False once the text is not base64, or when out refused bytes; every later call fails too.
    bool Feed(const char* text, size_t length, const Output& out);
    // True when all that was fed is whole base64 (no group left open).
    bool Finish() const { return !m_failed && m_have == 0; }

  private:
    char m_group[4] = {};  // the characters of the group being read
    size_t m_have = 0;     // how many of them there are
    bool m_closed = false; // a group with "=" ended the text: nothing may follow
    bool m_failed = false; // not base64, or the output failed
};

// Encodes length bytes; returns new text (free() it) with its terminator, and
// the text length in outLength.
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);

#endif
