// Feeds arbitrary bytes as the body of a 200 reply to every update server
// request, without a network.
#include <cstdint>
#include <string>

#include "HTTPRequest.h"
#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    // From here on, every request gets the fuzz body as a 200 reply whatever its URL, so each call
    // below parses the same bytes without a network.
    HTTPRequest::SetTransport([&body](const std::string& url) {
        HTTPResponse response(url.c_str());
        response.set_status(200);
        response.process(body.data(), body.size());
        return response;
    });
    std::string a, b;
    BuildMap builds;
    uint32_t serial = 0, build = 0;
    // The four words passed to the recovery lookup are arbitrary. None of the calls' results are
    // checked; only a crash or bad access counts.
    const uint32_t fp[4] = {1, 2, 3, 4};
    UpdateServerRequest::ping("U");
    UpdateServerRequest::QueryBuild(1, a, b, "U");
    UpdateServerRequest::GetBuild(1, "fw", "1", a, "U", false);
    UpdateServerRequest::GetBuildList(1, builds, "U");
    UpdateServerRequest::SortBuildsByVersion(builds);
    UpdateServerRequest::GetRecoveryInfo(fp, serial, build, "U");
    UpdateServerRequest::GetDeviceJWT(1, a, "U");
    // The transport lambda holds body by reference, so it is cleared before body goes out of scope
    // and no later request can reach it.
    HTTPRequest::SetTransport(nullptr);
    return 0;
}
