/*
 * crc8: table-driven CRC-8/MAXIM-DOW.
 */
#include "crc8.h"

namespace {

struct Table {
    uint8_t entries[256];
    constexpr Table() : entries() {
        for (int i = 0; i < 256; ++i) {
            uint8_t crc = static_cast<uint8_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint8_t>((crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1);
            entries[i] = crc;
        }
    }
};

constexpr Table kTable;

} // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    return kTable.entries[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = crc8_update(crc, data[i]);
    return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t expected) {
    return crc8_create(data, length) == expected;
}
