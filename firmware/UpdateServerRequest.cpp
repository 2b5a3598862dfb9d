/*
 * UpdateServerRequest: the update server's requests and their replies.
 *
 * Every request is one GET of the server's endpoint with "op" naming the
 * operation. A reply is accepted when its status is 200 and its first
 * non-empty line begins "ok"; the lines after it carry the answer.
 */
#include "UpdateServerRequest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "HTTPRequest.h"
#include "Log.h"

// The default server's host is also named in the usage text.
static const char kDefaultURL[] = "https://updates.tavrin.example/cgi/u";

namespace {

std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Sends the request and splits an accepted reply into its non-empty lines
// (the verdict first), which point into the response's body. False, logged,
// for a transfer failure, a status other than 200 or a refused verdict.
bool request(const char* name, const char* url, const HTTPParams& params, HTTPResponse& response,
             std::vector<std::string_view>& lines, HTTPFetch fetch = HTTPFetch::Reply) {
    const char* target = url ? url : kDefaultURL;
    try {
        response = HTTPRequest::GET(target, params, fetch);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
    if (response.get_status() != 200) {
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                     response.get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                     response.get_response());
        return false;
    }
    std::string_view body = response.body();
    lines.clear();
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
        return false;
    }
    return true;
}

// A field ends at the first of the given characters.
std::string field(std::string_view line, const char* ends) {
    return std::string(line.substr(0, line.find_first_of(ends)));
}

// strtoul as the server's numbers are read, refusing values beyond 32 bits.
bool readNumber(std::string_view line, int base, uint32_t& value) {
    std::string text(line);
    errno = 0;
    char* end = nullptr;
    unsigned long long number = strtoull(text.c_str(), &end, base);
    if (end == text.c_str() || errno == ERANGE || number > UINT32_MAX) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

} // namespace

bool UpdateServerRequest::ping(const char* url) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    return request("ping", url, {{"op", "hi"}, {"rv", "2"}}, response, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    if (!request("QueryBuild", url, {{"op", "qu"}, {"sn", serialText(serial)}}, response, lines)) return false;
    if (lines.size() > 1) build = field(lines[1], "\r");
    if (lines.size() > 2) firmware = field(lines[2], "\r\n");
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld, std::string& file, const char* url,
                                   bool no_cal) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    file.clear();
    HTTPParams params = {{"op", "deze"},
                         {"sn", serialText(serial)},
                         {"fw", fw ? fw : ""},
                         {"bld", bld ? bld : ""},
                         {"no_cal", no_cal ? "true" : "false"}};
    if (!request("GetBuild", url, params, response, lines, HTTPFetch::Download)) return false;
    if (lines.size() > 1) {
        // Cut the body down to line 2 in place: an image's text is never copied.
        size_t start = static_cast<size_t>(lines[1].data() - response.body().data());
        size_t length = lines[1].size();
        file = response.take_body();
        file.resize(start + length);
        file.erase(0, start);
        // A server that ends its lines with CR LF: the CR is not part of the text.
        if (!file.empty() && file.back() == '\r') file.pop_back();
    }
    return true;
}

namespace {

// Picks line 2 of a reply out of its body as the body arrives: the verdict
// line first (blank lines are no lines), then the text, whose final CR goes.
class LineTwo {
  public:
    explicit LineTwo(const std::function<bool(const char*, size_t)>& text) : m_text(text) {}

    bool Take(const char* data, size_t length) {
        for (size_t at = 0; at < length;) {
            if (m_state == Verdict) {
                char c = data[at++];
                if (c != '\n') {
                    if (m_verdict.size() < 4096) m_verdict += c;
                } else if (!m_verdict.empty() && !Judge()) {
                    return false;
                }
            } else if (m_state == Gap) {
                if (data[at] == '\n')
                    ++at;
                else
                    m_state = Text;
            } else if (m_state == Text) {
                const char* end = static_cast<const char*>(memchr(data + at, '\n', length - at));
                size_t span = (end ? static_cast<size_t>(end - data) : length) - at;
                if (m_heldCR && (span > 0 || !end) && !Emit("\r", 1)) return false;
                m_heldCR = false;
                // A CR at the end of what came may be the line's own: hold it.
                if (span > 0 && data[at + span - 1] == '\r') {
                    m_heldCR = true;
                    --span;
                }
                if (span > 0 && !Emit(data + at, span)) return false;
                at += span + (m_heldCR ? 1 : 0);
                if (end) {
                    m_heldCR = false;
                    m_state = Done;
                    at = length;
                }
            } else {
                at = length;
            }
        }
        return true;
    }
    // After the last piece: the verdict of a body that was one line.
    bool Finish() {
        if (m_state == Verdict) return !m_verdict.empty() && Judge();
        return !m_refused;
    }
    bool Refused() const { return m_refused; }

  private:
    enum State { Verdict, Gap, Text, Done };
    bool Judge() {
        m_refused = m_verdict.compare(0, 2, "ok") != 0;
        m_state = Gap;
        return !m_refused;
    }
    bool Emit(const char* data, size_t length) { return m_text(data, length); }

    const std::function<bool(const char*, size_t)>& m_text; // where line 2 goes
    State m_state = Verdict;
    std::string m_verdict;  // line 1 so far (at most 4096 characters kept)
    bool m_heldCR = false;  // a CR held back: the line may end right after it
    bool m_refused = false; // the verdict was not "ok"
};

} // namespace

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld,
                                   const std::function<bool(const char*, size_t)>& text, const char* url, bool no_cal) {
    HTTPParams params = {{"op", "deze"},
                         {"sn", serialText(serial)},
                         {"fw", fw ? fw : ""},
                         {"bld", bld ? bld : ""},
                         {"no_cal", no_cal ? "true" : "false"}};
    LineTwo line(text);
    HTTPResponse response;
    try {
        response = HTTPRequest::GET(url ? url : kDefaultURL, params, HTTPFetch::Download,
                                    [&line](const char* data, size_t length) { return line.Take(data, length); });
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
        return false;
    }
    if (response.get_status() != 200) {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", "GetBuild", static_cast<int>(response.get_status()),
                 response.get_response());
        return false;
    }
    if (!line.Finish() || line.Refused()) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", "GetBuild", response.get_request());
        return false;
    }
    return true;
}

bool UpdateServerRequest::GetSignature(uint32_t serial, const char* fw, const char* bld, std::string& signature,
                                       const char* url, bool no_cal) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    signature.clear();
    HTTPParams params = {{"op", "sig"},
                         {"sn", serialText(serial)},
                         {"fw", fw ? fw : ""},
                         {"bld", bld ? bld : ""},
                         {"no_cal", no_cal ? "true" : "false"}};
    if (!request("GetSignature", url, params, response, lines)) return false;
    // The verdict and exactly the four lines of a signature file.
    if (lines.size() != 5) return false;
    for (size_t i = 1; i < lines.size(); ++i)
        signature += field(lines[i], "\r") + "\n";
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    builds.clear();
    if (!request("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}}, response, lines)) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::string build = field(line, ";\r\n");
        if (build.empty()) continue;
        std::string version;
        if (build.size() < line.size() && line[build.size()] == ';')
            version = field(line.substr(build.size() + 1), ";\r\n");
        if (builds.emplace(build, version).second)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build,
                                          const char* url) {
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    HTTPResponse response;
    std::vector<std::string_view> lines;
    if (!request("GetRecoveryInfo", url, {{"op", "fix"}, {"fp", fp}, {"brief", "true"}}, response, lines)) return false;
    if (lines.size() > 1) readNumber(lines[1], 16, serial);
    if (lines.size() > 2) readNumber(lines[2], 0, build);
    std::string shown[3];
    for (size_t i = 0; i < 3 && i < lines.size(); ++i)
        shown[i] = lines[i];
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", shown[0].c_str(), shown[1].c_str(),
             shown[2].c_str());
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& jwt, const char* url) {
    HTTPResponse response;
    std::vector<std::string_view> lines;
    if (!request("GetDeviceJWT", url, {{"op", "ent_jwt"}, {"sn", serialText(serial)}, {"json", "false"}}, response,
                 lines))
        return false;
    if (lines.size() < 2 || lines[1].size() <= 2) return false;
    const std::string line(lines[1]);
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    size_t first = line.find('.');
    size_t second = first == std::string::npos ? std::string::npos : line.find('.', first + 1);
    if (second == std::string::npos) return false;
    std::string header = line.substr(0, first);
    std::string payload = line.substr(first + 1, second - first - 1);
    std::string signature = field(line.substr(second + 1), "\r\n");
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    jwt = header + "." + payload + "." + signature;
    return true;
}
