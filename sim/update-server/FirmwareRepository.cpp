/*
 * FirmwareRepository: reading the repository directory.
 */
#include "FirmwareRepository.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Accepts one to eight characters that strtoul reads wholly as base 16, so the value fits 32 bits:
// "1A2B" gives 0x1A2B, while "1A2G" fails because end stops at 'G'.
bool hexWord(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    unsigned long parsed = strtoul(text.c_str(), &end, 16);
    if (*end) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// Model names and build numbers become paths: keep them to plain names.
bool plainName(const std::string& text) {
    // Names with a '/' and the names "." and ".." are all refused, so a path built from m_root and
    // these names keeps one name per level.
    if (text.empty() || text == "." || text == "..") return false;
    return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

} // namespace

// A file that cannot be opened yields no lines. Text from '#' onward is dropped before splitting
// on whitespace, so "0001 M1 # lab" gives {"0001","M1"}. Empty lines are skipped, so callers can
// index [0] of any line.
std::vector<std::vector<std::string>> FirmwareRepository::Lines(const std::string& relative) const {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(m_root + "/" + relative);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> split;
        for (std::string word; words >> word;)
            split.push_back(word);
        if (!split.empty()) lines.push_back(split);
    }
    return lines;
}

std::optional<std::string> FirmwareRepository::ModelOf(uint32_t serial) const {
    // The first usable line for the serial wins; a line whose model fails plainName is skipped, so
    // a later line can still supply it.
    for (const auto& words : Lines("devices")) {
        uint32_t listed = 0;
        if (words.size() >= 2 && hexWord(words[0], listed) && listed == serial && plainName(words[1])) return words[1];
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FirmwareRepository::Builds(const std::string& model) const {
    std::vector<std::pair<std::string, std::string>> builds;
    if (!plainName(model)) return builds;
    // A one-word line gives an empty version: "b7 1.2" gives ("b7","1.2") and "b8" gives
    // ("b8","").
    for (const auto& words : Lines(model + "/builds"))
        builds.emplace_back(words[0], words.size() > 1 ? words[1] : "");
    return builds;
}

std::string FirmwareRepository::Latest(const std::string& model) const {
    if (!plainName(model)) return "";
    auto latest = Lines(model + "/latest");
    // The first word of the latest file wins; otherwise the last listed build is used, or "" when
    // there is none.
    if (!latest.empty()) return latest[0][0];
    auto builds = Builds(model);
    return builds.empty() ? "" : builds.back().first;
}

std::string FirmwareRepository::FirmwareText(const std::string& model) const {
    if (!plainName(model)) return "";
    auto text = Lines(model + "/firmware");
    // Falls back to the model name when the file is absent or holds only comments.
    return text.empty() ? model : text[0][0];
}

std::optional<std::string> FirmwareRepository::Image(const std::string& model, const std::string& build) const {
    if (!plainName(model) || !plainName(build)) return std::nullopt;
    std::ifstream in(m_root + "/" + model + "/" + build + ".deze", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::optional<std::vector<std::string>> FirmwareRepository::Signature(const std::string& model,
                                                                      const std::string& build) const {
    if (!plainName(model) || !plainName(build)) return std::nullopt;
    std::ifstream in(m_root + "/" + model + "/" + build + ".deze.minisig");
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    // Reading stops at five lines, enough to tell four from more; stripping '\r' lets CRLF files
    // match.
    while (lines.size() < 5 && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // A signature file is four lines: anything else is served as none.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    // Trailing blank lines were dropped first, so a file that ends in an empty line still counts
    // as four.
    if (lines.size() != 4) return std::nullopt;
    return lines;
}

std::optional<std::pair<uint32_t, uint32_t>> FirmwareRepository::Recovery(const uint32_t words[4]) const {
    for (const auto& line : Lines("recovery")) {
        if (line.size() < 6) continue;
        uint32_t listed[5];
        bool ok = true;
        for (int i = 0; i < 5; ++i)
            ok = ok && hexWord(line[static_cast<size_t>(i)], listed[i]);
        if (!ok) continue;
        // All four words must match. The sixth word, the build, is read in decimal, unlike the
        // others.
        if (listed[0] == words[0] && listed[1] == words[1] && listed[2] == words[2] && listed[3] == words[3])
            return std::make_pair(listed[4], static_cast<uint32_t>(strtoul(line[5].c_str(), nullptr, 10)));
    }
    return std::nullopt;
}

std::optional<std::string> FirmwareRepository::Token(uint32_t serial) const {
    // The token is returned as it stands, without plainName, since it never becomes a path.
    for (const auto& words : Lines("jwt")) {
        uint32_t listed = 0;
        if (words.size() >= 2 && hexWord(words[0], listed) && listed == serial) return words[1];
    }
    return std::nullopt;
}
