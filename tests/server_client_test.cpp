// The update server client: query strings, reply parsing, base64, and real
// transfers against the reference server on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "support/ChildProcess.h"
#include "support/Repository.h"
#include "support/RunProcess.h"

namespace {

// Answers every request with one reply and remembers the URLs asked for.
class FakeServer {
  public:
    // Installs a transport that captures status and body by value and `this` by pointer. Every
    // request made while this object lives is appended to urls and answered with that status and
    // body. The object must therefore outlive those requests and stay where it is. When two are
    // alive, the one constructed later handles the requests.
    FakeServer(int64_t status, std::string body) {
        HTTPRequest::SetTransport([this, status, body](const std::string& url) {
            urls.push_back(url);
            HTTPResponse response(url.c_str());
            response.set_status(status);
            response.process(body.data(), body.size());
            return response;
        });
    }
    ~FakeServer() { HTTPRequest::SetTransport(nullptr); }
    // URLs in the order the client asked for them, one per request.
    std::vector<std::string> urls;
};

} // namespace

// Keys come out sorted whatever order they are given in ("sn","op" gives op=qu&sn=1), and every
// pair is followed by '&'. With no pairs the base comes back unchanged, without a '?'.
TEST(HTTP, QueryStringInKeyOrderWithTrailingAmpersand) {
    EXPECT_EQ(HTTPRequest::ComposeURL("http://h/cgi/u", {{"op", "hi"}, {"rv", "2"}}), "http://h/cgi/u?op=hi&rv=2&");
    EXPECT_EQ(HTTPRequest::ComposeURL("http://h/cgi/u", {{"sn", "1"}, {"op", "qu"}}), "http://h/cgi/u?op=qu&sn=1&");
    EXPECT_EQ(HTTPRequest::ComposeURL("http://h/cgi/u", {}), "http://h/cgi/u");
}

// Each client call sends exactly one request, in call order, to the base "U". Serials are written
// as eight upper-case hex digits. The four fingerprint words are zero-padded hex joined by an
// encoded space (%20). The false flag appears as no_cal=false. ping(nullptr) falls back to the
// built-in default URL, the last entry expected.
TEST(HTTP, RequestsAsSent) {
    FakeServer server(200, "ok\n");
    std::string a, b;
    BuildMap builds;
    uint32_t serial = 0, build = 0;
    const uint32_t fp[4] = {1, 2, 3, 4};
    UpdateServerRequest::ping("U");
    UpdateServerRequest::QueryBuild(0x0012AB3F, a, b, "U");
    UpdateServerRequest::GetBuild(0x0012AB3F, "fw-text", "12345", a, "U", false);
    UpdateServerRequest::GetSignature(0x0012AB3F, "fw-text", "12345", a, "U", false);
    UpdateServerRequest::GetBuildList(0x0012AB3F, builds, "U");
    UpdateServerRequest::GetRecoveryInfo(fp, serial, build, "U");
    UpdateServerRequest::GetDeviceJWT(0x0012AB3F, a, "U");
    UpdateServerRequest::ping(nullptr);
    EXPECT_EQ(server.urls, (std::vector<std::string>{
                               "U?op=hi&rv=2&",
                               "U?op=qu&sn=0012AB3F&",
                               "U?bld=12345&fw=fw-text&no_cal=false&op=deze&sn=0012AB3F&",
                               "U?bld=12345&fw=fw-text&no_cal=false&op=sig&sn=0012AB3F&",
                               "U?op=builds&sn=0012AB3F&",
                               "U?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
                               "U?json=false&op=ent_jwt&sn=0012AB3F&",
                               "https://updates.tavrin.example/cgi/u?op=hi&rv=2&",
                           }));
}

// A reply is accepted only with status 200 and a first non-empty line that starts with lower-case
// "ok". So "okay" and "\n\nok" pass, while "OK", an empty body, and "no" before "ok" fail. 500 and
// 404 fail even with an ok body.
TEST(ServerReplies, Verdicts) {
    struct Case {
        int64_t status;
        std::string body;
        bool accepted;
    } cases[] = {{200, "ok\n", true}, {200, "okay\n", true},    {200, "\n\nok", true}, {200, "OK\n", false},
                 {200, "", false},    {200, "no\nok\n", false}, {500, "ok\n", false},  {404, "ok\n", false}};
    for (const Case& c : cases) {
        FakeServer server(c.status, c.body);
        // Status and body go into the failure message so the failing case can be told apart.
        EXPECT_EQ(UpdateServerRequest::ping("U"), c.accepted) << c.status << " [" << c.body << "]";
    }
}

// Blank lines after the verdict are skipped. The next line is the build and the one after is the
// firmware, with a trailing '\r' dropped ("fw-text\r\n" gives "fw-text").
TEST(ServerReplies, QueryBuildSkipsEmptyLines) {
    FakeServer server(200, "ok\n\n12345\nfw-text\r\n");
    std::string build = "x", firmware = "y";
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(1, build, firmware, "U"));
    EXPECT_EQ(build, "12345");
    EXPECT_EQ(firmware, "fw-text");
    // With only the verdict the call still succeeds, but the outputs keep their previous values.
    // This is why build is preset to "keep".
    FakeServer bare(200, "ok\n");
    build = "keep";
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(1, build, firmware, "U"));
    EXPECT_EQ(build, "keep");
}

// The map is emptied first, so "stale" is gone. Each line is "build;version" with the '\r'
// stripped. A repeated build keeps its first version (101 stays 1.2.0). "102" with no ';' gets an
// empty version, while "x" and ";1.0" (empty build) leave no entry.
TEST(ServerReplies, BuildList) {
    FakeServer server(200, "ok\n100;1.0.1\n101;1.2.0\n101;9.9.9\n102\nx\n103;2.0.0\r\n;1.0\n");
    BuildMap builds = {{"stale", "entry"}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, "U"));
    EXPECT_EQ(builds, (BuildMap{{"100", "1.0.1"}, {"101", "1.2.0"}, {"102", ""}, {"103", "2.0.0"}}));
    // A refused reply returns false and still leaves the map empty.
    FakeServer refused(200, "no\n");
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, "U"));
    EXPECT_TRUE(builds.empty());
}

// The line after the verdict is the image text, without its '\r'. A reply with no such line
// succeeds and empties the text, which held "AAEC" from the first call.
TEST(ServerReplies, GetBuildTextAndCarriageReturn) {
    FakeServer server(200, "ok\r\nAAEC\r\n");
    std::string text = "old";
    EXPECT_TRUE(UpdateServerRequest::GetBuild(1, "f", "1", text, "U", false));
    EXPECT_EQ(text, "AAEC");
    FakeServer missing(200, "ok\n");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(1, "f", "1", text, "U", false));
    EXPECT_EQ(text, "");
}

// The image's text handed over as it arrives (here a byte at a time) is the
// text the whole reply gives.
TEST(ServerReplies, GetBuildStreamedGivesTheSameText) {
    // The bodies cover CRLF, a bare verdict, no newline, an empty body, and blank lines before the
    // verdict and image. They also cover extra lines after the image, lone and doubled '\r', a
    // refused verdict, "okay" with no line end, and only blank lines.
    for (const char* body : {"ok\r\nAAEC\r\n", "ok\n", "ok", "", "\n\nok\n\n\nAAEC\nmore\n", "ok\nAA\rEC\r",
                             "ok\nAAEC\r\r\n", "ok\n\r\nAAEC\n", "refused\nAAEC\n", "okay\nQUJD", "\n\n"}) {
        FakeServer server(200, body);
        std::string whole = "old";
        bool wholeOk = UpdateServerRequest::GetBuild(1, "f", "1", whole, "U", false);
        std::string streamed;
        // This overload hands the text to the receiver as it arrives. Returning true asks for
        // more.
        bool streamedOk = UpdateServerRequest::GetBuild(
            1, "f", "1",
            [&](const char* text, size_t count) {
                streamed.append(text, count);
                return true;
            },
            "U", false);
        // Only the verdict must match for every body. The streamed text is compared only when the
        // whole-reply form succeeded.
        EXPECT_EQ(streamedOk, wholeOk) << body;
        if (wholeOk) {
            EXPECT_EQ(streamed, whole) << body;
        }
    }
    // A receiver that refuses ends the call.
    FakeServer server(200, "ok\nAAEC\n");
    // A receiver returning false makes GetBuild itself return false.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(
        1, "f", "1", [](const char*, size_t) { return false; }, "U", false));
}

// The first line after the verdict is read as hex in either case. The second line's base follows
// its prefix: "0x10" gives 16 and "010" gives 8. A missing build line leaves build at 77.
// 0x1FFFFFFFF and 99999999999 both exceed 4294967295, so neither output changes, yet the call
// still succeeds.
TEST(ServerReplies, RecoveryInfo) {
    const uint32_t fp[4] = {1, 2, 3, 4};
    struct Case {
        std::string body;
        uint32_t serial, build;
    } cases[] = {{"ok\n1A2B3C4D\n0x10\n", 0x1A2B3C4D, 16},
                 {"ok\n1a2b3c4d\n010\n", 0x1A2B3C4D, 8},
                 {"ok\n1A2B3C4D\n", 0x1A2B3C4D, 77},
                 {"ok\n1FFFFFFFF\n99999999999\n", 55, 77}}; // too large: not converted
    for (const Case& c : cases) {
        FakeServer server(200, c.body);
        // Presetting 55 and 77 shows which outputs a reply actually wrote.
        uint32_t serial = 55, build = 77;
        EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, serial, build, "U")) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

// Accepted tokens here have three or four dot-separated parts of two characters, with the trailing
// '\r' removed. A one-character part, only two parts, no dot, or no line at all fails, and then
// jwt is left untouched.
TEST(ServerReplies, DeviceJWT) {
    struct Case {
        std::string body;
        bool ok;
        std::string jwt;
    } cases[] = {{"ok\naa.bb.cc\n", true, "aa.bb.cc"},  {"ok\naa.bb.cc.dd\r\n", true, "aa.bb.cc.dd"},
                 {"ok\naa.b.cc\n", false, "unchanged"}, {"ok\naa.bb\n", false, "unchanged"},
                 {"ok\nab\n", false, "unchanged"},      {"ok\n", false, "unchanged"}};
    for (const Case& c : cases) {
        FakeServer server(200, c.body);
        std::string jwt = "unchanged";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(1, jwt, "U"), c.ok) << c.body;
        EXPECT_EQ(jwt, c.jwt) << c.body;
    }
}

// Lengths 0 to 69 cover all three remainders mod 3. The text has four characters per started
// three-byte group: n=5 gives (5+2)/3*4 = 8. length starts at 99 to prove decode writes it.
TEST(Base64, RoundTripsAndRefusals) {
    for (size_t n = 0; n < 70; ++n) {
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>(i * 37 + n);
        size_t textLength = 0, length = 99;
        char* text = base64_encode(bytes.data(), n, &textLength);
        ASSERT_EQ(textLength, (n + 2) / 3 * 4);
        unsigned char* back = base64_decode(text, textLength, &length);
        ASSERT_NE(back, nullptr) << n;
        ASSERT_EQ(length, n);
        EXPECT_EQ(std::vector<unsigned char>(back, back + n), bytes);
        // The decoded buffer carries a zero byte past its n data bytes. Both buffers are released
        // with free.
        EXPECT_EQ(back[n], 0);
        free(text);
        free(back);
    }
    size_t length = 0;
    unsigned char* hello = base64_decode("aGVsbG8=", 8, &length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hello), length), "hello");
    free(hello);
    // The refusals cover a length that is not a multiple of 4, a character outside the alphabet,
    // and padding at the start or middle. They also cover too much padding, a trailing '\r', all
    // padding, an embedded newline, and data after '='. Each returns nullptr and sets length to 0.
    for (const char* bad : {"aGVsbG8", "aGV!bG8=", "=GVsbG8=", "aG=sbG8=", "aGVs=G8=", "a===", "aGVsbG8=\r",
                            "====", "ab\ncd==", "AB=C"}) {
        EXPECT_EQ(base64_decode(bad, strlen(bad), &length), nullptr) << bad;
        EXPECT_EQ(length, 0u);
    }
    // Empty input is not an error: it yields a non-null buffer of length 0.
    unsigned char* empty = base64_decode("", 0, &length);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(length, 0u);
    free(empty);
}

// Text that arrives in pieces decodes as it would whole, wherever it is cut.
TEST(Base64, DecoderFedInPiecesAgreesWithTheWholeText) {
    // "aGVsbG8=aGVs" puts a full padded group before more data, which must be judged the same in
    // pieces as whole.
    std::vector<std::string> texts = {
        "",         "aGVsbG8=", "aGVsbA==", "aGVsbG8h",     "aGVsbG8", "aGV!bG8=", "=GVsbG8=",
        "aG=sbG8=", "a===",     "AB=C",     "aGVsbG8=aGVs", "====",    "ab\ncd=="};
    // 100000 bytes encode to (100000+2)/3*4 = 133336 characters, and they decode to more than
    // 49152 bytes. So the decoder's output buffer has to be handed to the receiver several times.
    std::vector<unsigned char> big(100000); // past the decoder's own 48 KiB of output
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 31 + (i >> 7));
    size_t bigLength = 0;
    char* bigText = base64_encode(big.data(), big.size(), &bigLength);
    texts.emplace_back(bigText, bigLength);
    free(bigText);
    for (const std::string& text : texts) {
        size_t length = 0;
        unsigned char* whole = base64_decode(text.data(), text.size(), &length);
        // Pieces of 1, 3 and 5 cut the four-character groups at every offset. 4096 is a whole
        // number of groups.
        for (size_t piece : {1u, 3u, 5u, 4096u}) {
            Base64Decoder decoder;
            std::vector<unsigned char> out;
            bool fed = true;
            // Feeding stops at the first refusal. A text refused whole must be refused either by
            // some Feed or by Finish.
            for (size_t at = 0; at < text.size() && fed; at += piece)
                fed = decoder.Feed(text.data() + at, std::min(piece, text.size() - at),
                                   [&](const unsigned char* bytes, size_t count) {
                                       out.insert(out.end(), bytes, bytes + count);
                                       return true;
                                   });
            bool ok = fed && decoder.Finish();
            // Success must match the whole decode. Bytes are compared only when both succeed.
            EXPECT_EQ(ok, whole != nullptr) << text.substr(0, 20) << " in pieces of " << piece;
            if (ok && whole) {
                EXPECT_EQ(out, std::vector<unsigned char>(whole, whole + length)) << piece;
            }
        }
        free(whole);
    }
}

// A non-2xx status such as 400 comes back as a response with its body; it is not thrown.
TEST(HTTPTransfer, AgainstTheReferenceServer) {
    TempDir repo;
    MakeRepository(repo.path());
    UpdateServer server(repo.path());
    ASSERT_TRUE(server.Running()) << server.Log();
    HTTPResponse response = HTTPRequest::GET(server.URL().c_str(), {{"op", "hi"}, {"rv", "2"}});
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_STREQ(response.get_response(), "ok\n");
    EXPECT_EQ(std::string(response.get_request()), server.URL() + "?op=hi&rv=2&");
    HTTPResponse unknown = HTTPRequest::GET(server.URL().c_str(), {{"op", "nope"}});
    EXPECT_EQ(unknown.get_status(), 400);
    EXPECT_STREQ(unknown.get_response(), "unknown op\n");
}

TEST(HTTPTransfer, FailuresThrowWithLibcurlsText) {
    try {
        HTTPRequest::GET("http://127.0.0.1:1/cgi/u", {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
    try {
        HTTPRequest::GET("file:///etc/passwd", {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported protocol");
    }
}
