/*
 * UpdateServerRequest: the update server's requests and the helpers that
 * order their results. Every operation is static and independent.
 */
#ifndef FIRMWARE_UPDATESERVERREQUEST_H
#define FIRMWARE_UPDATESERVERREQUEST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Build text to version text, ordered by build text.
typedef std::map<std::string, std::string> BuildMap;
typedef std::pair<std::string, std::string> BuildEntry;

class UpdateServerRequest {
  public:
    // Each request makes one GET of url (null: the default server) and answers
    // true for a 200 reply whose first line begins "ok". Outputs are set only
    // from the lines present. Nothing throws.
    static bool ping(const char* url);
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url);
    static bool GetBuild(uint32_t serial, const char* fw, const char* bld, std::string& file, const char* url,
                         bool no_cal);
    // The same, with the image's text (line 2 of the reply, without its line
    // end) handed to text piece by piece as it arrives; false from text ends
    // the transfer and the call. A reply without line 2 hands nothing over.
    static bool GetBuild(uint32_t serial, const char* fw, const char* bld,
                         const std::function<bool(const char*, size_t)>& text, const char* url, bool no_cal);
    // The build's minisign signature file (op=sig, the keys of GetBuild): its four
    // lines, each ended by "\n". False when the server has none for the build.
    static bool GetSignature(uint32_t serial, const char* fw, const char* bld, std::string& signature, const char* url,
                             bool no_cal);
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build, const char* url);
    static bool GetDeviceJWT(uint32_t serial, std::string& jwt, const char* url);

    // Entries newest version first; entries without a valid version last; ties by build text.
    static std::vector<BuildEntry> SortBuildsByVersion(const BuildMap& builds);
    // The three parts of "major.minor.patch", or nothing when there are not exactly three.
    static std::vector<std::string> SplitOrvaneVersion(const std::string& version);
    // True when a comes before b in SortBuildsByVersion's order.
    static bool _sortVersion(const BuildEntry& a, const BuildEntry& b);
};

#endif
