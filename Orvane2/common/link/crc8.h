/*
 * crc8: CRC-8/MAXIM-DOW (Dallas 1-Wire): polynomial 0x31 reflected (0x8C),
 * initial value 0, no final XOR. Check value over "123456789": 0xA1.
 */
#ifndef ORVANE2_CRC8_H
#define ORVANE2_CRC8_H

#include <stddef.h>
#include <stdint.h>

uint8_t crc8_update(uint8_t crc, uint8_t byte);
uint8_t crc8_create(const uint8_t* data, size_t length);
bool crc8_check(const uint8_t* data, size_t length, uint8_t expected);

#endif
