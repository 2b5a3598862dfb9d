/*
 * UpdateServerRequest: ordering build lists by version.
 *
 * Each entry gets one sort key: whether its version is valid, then its major,
 * minor and patch as bytes (so 256 compares like 0). Comparing keys is a strict
 * weak ordering, which std::sort needs; a stable sort keeps equal keys in build
 * order.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "Log.h"

namespace {

struct VersionKey {
    bool valid = false;
    std::array<uint8_t, 3> parts{}; // major, minor, patch
};

VersionKey keyOf(const std::string& version) {
    VersionKey key;
    std::vector<std::string> parts = UpdateServerRequest::SplitOrvaneVersion(version);
    if (parts.size() != 3) return key;
    try {
        for (size_t i = 0; i < 3; ++i)
            key.parts[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return VersionKey();
    }
    key.valid = true;
    return key;
}

// Newest first; invalid versions after every valid one.
bool keyBefore(const VersionKey& a, const VersionKey& b) {
    if (a.valid != b.valid) return a.valid;
    return a.parts > b.parts;
}

} // namespace

std::vector<std::string> UpdateServerRequest::SplitOrvaneVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b) {
    return keyBefore(keyOf(a.second), keyOf(b.second));
}

std::vector<BuildEntry> UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    std::vector<std::pair<VersionKey, BuildEntry>> keyed;
    keyed.reserve(builds.size());
    for (const auto& entry : builds)
        keyed.emplace_back(keyOf(entry.second), entry);
    // The map is in build order already, so the stable sort breaks ties by build text.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return keyBefore(a.first, b.first); });
    std::vector<BuildEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& item : keyed)
        sorted.push_back(std::move(item.second));
    return sorted;
}
