/*
 * cobs: Consistent Overhead Byte Stuffing. Each block starts with a code byte
 * giving the distance to the next zero (1 to 255); 255 means 254 data bytes
 * and no zero. The encoded form holds no zero byte and is at most one byte
 * longer per 254 input bytes, plus one.
 */
#ifndef ORVANE2_COBS_H
#define ORVANE2_COBS_H

#include <stddef.h>
#include <stdint.h>

/* Bound on the encoded length of length bytes. */
#define COBS_ENCODED_MAX(length) ((length) + (length) / 254 + 1)

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);
/* Encodes in place; buffer must hold COBS_ENCODED_MAX(length) bytes. */
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);
/* 0 when a code byte points past the end of the input. */
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);

#endif
