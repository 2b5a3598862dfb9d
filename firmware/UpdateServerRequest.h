/*
 * UpdateServerRequest: the update server's requests and the helpers that
 * order their results. Every operation is static and independent.
 */
#ifndef FIRMWARE_UPDATESERVERREQUEST_H
#define FIRMWARE_UPDATESERVERREQUEST_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// Build text to version text, ordered by build text.
typedef std::map<std::string, std::string> BuildMap;
typedef std::pair<std::string, std::string> BuildEntry;

class UpdateServerRequest {
public:
    // Entries newest version first; entries without a valid version last; ties by build text.
    static std::vector<BuildEntry> SortBuildsByVersion(const BuildMap& builds);
    // The three parts of "major.minor.patch", or nothing when there are not exactly three.
    static std::vector<std::string> SplitOrvaneVersion(const std::string& version);
    // True when a comes before b in SortBuildsByVersion's order.
    static bool _sortVersion(const BuildEntry& a, const BuildEntry& b);
};

#endif
