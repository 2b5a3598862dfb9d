/*
 * aVersion: packed 32-bit firmware versions and the library's own version.
 *
 * Current format: 0x2F marker, major, minor, patch bytes. Legacy format: major
 * in bits 31-28, minor in 27-24, a 24-bit patch. The marker reads as 2.15 in
 * legacy terms, which is what tells the two apart.
 */
#ifndef ORVANE2_AVERSION_H
#define ORVANE2_AVERSION_H

#include <stddef.h>
#include <stdint.h>

bool aVersion_IsLegacyFormat(uint32_t packed);
uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);
/* "%d.%d.%d" into buffer, as snprintf does; returns snprintf's result. */
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
/* True when the reference version is at least the other, fields compared as bytes, major first. */
bool aVersion_IsAtLeastCompare(uint8_t refMajor, uint8_t refMinor, uint8_t refPatch, uint8_t major, uint8_t minor,
                               uint8_t patch);
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
const char* aVersion_GetString(void);
bool aVersion_HasFeature(const char* name);
/* New heap string, one "NAME - description" line per feature; free with aVersion_DestroyFeatureList. */
char* aVersion_GetFeatureList(void);
void aVersion_DestroyFeatureList(char** list);

#endif
