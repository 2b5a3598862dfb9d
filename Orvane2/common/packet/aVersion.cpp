/*
 * aVersion: packing and parsing of versions, the library version and features.
 */
#include "aVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

const uint8_t kMajor = 2;
const uint8_t kMinor = 12;
const uint8_t kPatch = 0;
const uint32_t kCurrentMarker = 0x2F;

struct Feature {
    const char* name;
    const char* description;
};
const Feature kFeatures[] = {{"VERSION", "Version Query API"}};

} // namespace

bool aVersion_IsLegacyFormat(uint32_t packed) {
    uint32_t top = packed >> 28;
    uint32_t next = (packed >> 24) & 0xF;
    return top < 2 || (top == 2 && next < 15);
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? packed >> 28 : packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? packed & 0xFFFFFF : packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    return snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
                    static_cast<int>(aVersion_ParsePatch(packed)));
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return (kCurrentMarker << 24) | (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) |
               patch;
    return (static_cast<uint32_t>(major) << 28) | (static_cast<uint32_t>(minor & 0xF) << 24) | patch;
}

bool aVersion_IsAtLeastCompare(uint8_t refMajor, uint8_t refMinor, uint8_t refPatch, uint8_t major, uint8_t minor,
                               uint8_t patch) {
    if (refMajor != major) return refMajor > major;
    if (refMinor != minor) return refMinor > minor;
    return refPatch >= patch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

uint8_t aVersion_GetMajor(void) {
    return kMajor;
}
uint8_t aVersion_GetMinor(void) {
    return kMinor;
}
uint8_t aVersion_GetPatch(void) {
    return kPatch;
}

const char* aVersion_GetString(void) {
    static char text[15];
    static std::once_flag once;
    std::call_once(once, [] { snprintf(text, sizeof text, "%d.%d%s%d", kMajor, kMinor, ".", kPatch); });
    return text;
}

bool aVersion_HasFeature(const char* name) {
    if (name == NULL) return false;
    for (const Feature& feature : kFeatures)
        if (strcmp(feature.name, name) == 0) return true;
    return false;
}

char* aVersion_GetFeatureList(void) {
    std::string list;
    for (const Feature& feature : kFeatures) {
        if (!list.empty()) list += "\n";
        list += feature.name;
        list += " - ";
        list += feature.description;
    }
    char* copy = static_cast<char*>(malloc(list.size() + 1));
    if (copy) memcpy(copy, list.c_str(), list.size() + 1);
    return copy;
}

void aVersion_DestroyFeatureList(char** list) {
    if (list == NULL) return;
    free(*list);
    *list = NULL;
}
