/*
 * base64: the standard alphabet (RFC 4648) with "=" padding.
 */
#ifndef FIRMWARE_BASE64_H
#define FIRMWARE_BASE64_H

#include <cstddef>

// Decodes length characters. Returns new bytes (free() them) followed by one
// zero byte, and their count in outLength; null when the length is not a
// multiple of 4, a character is outside the alphabet, or "=" stands anywhere
// but in the last two places. Empty text gives an empty result.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// The same decoding into the text's own buffer (a large image is never held
// twice): the bytes replace the text from its start. False, with the text
// partly overwritten, where base64_decode would give null.
bool base64_decode_in_place(char* text, size_t length, size_t* outLength);

// Encodes length bytes; returns new text (free() it) with its terminator, and
// the text length in outLength.
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);

#endif
