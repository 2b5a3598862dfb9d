/*
 * Fingerprint: four words that identify a bootloader's chip.
 */
#ifndef APP_FINGERPRINT_H
#define APP_FINGERPRINT_H

#include <cstdint>

struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0}; // word 0 to word 3, in the order they travel to the server
};

#endif
