/*
 * update-server: the reference update server. It serves GET /cgi/u with the
 * update protocol's operations from a firmware repository directory, so the
 * tool can be tested and demonstrated, and a site without internet can run
 * its own firmware mirror.
 *
 *   update-server --repo DIR [--address 127.0.0.1] [--port 0] [--crlf]
 *                 [--fault OP:KIND[:ARG]]...
 *
 * Operations: hi, qu, builds, deze (the image, base64), sig (the image's
 * minisign signature: "ok" and the four lines of BUILD.deze.minisig), fix,
 * ent_jwt. The first line on standard output names the address and the chosen port;
 * each request is logged after it. Faults, for tests, apply to one op (or "*"):
 *   status:CODE   answer with that HTTP status
 *   verdict       answer "refused" instead of "ok"
 *   empty         answer 200 with an empty body
 *   drop          answer "ok" and nothing after it
 *   delay:MS      wait before answering
 *   hang          accept the request and never answer
 *   trickle:BPS   send the answer at BPS bytes a second, over and over, for an hour
 */
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FirmwareRepository.h"

namespace {

struct Fault {
    std::string kind; // status, verdict, empty, drop, delay, hang or trickle
    long arg = 0;     // the status code or the delay
};

struct Options {
    std::string repo;
    std::string address = "127.0.0.1";
    int port = 0;
    bool crlf = false;
    std::multimap<std::string, Fault> faults; // by op, "*" for all
};

std::mutex s_logLock;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(s_logLock);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

std::string encode64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        size_t left = bytes.size() - i;
        if (left > 1) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (left > 2) n |= uint8_t(bytes[i + 2]);
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += left > 1 ? alphabet[(n >> 6) & 63] : '=';
        text += left > 2 ? alphabet[n & 63] : '=';
    }
    return text;
}

bool serialParam(const httplib::Request& req, uint32_t& serial) {
    std::string text = req.get_param_value("sn");
    if (text.size() != 8) return false;
    char* end = nullptr;
    serial = static_cast<uint32_t>(strtoul(text.c_str(), &end, 16));
    return *end == '\0';
}

// The reply lines of one op, the first being the verdict.
std::vector<std::string> answer(const FirmwareRepository& repo, const httplib::Request& req, int& status) {
    std::string op = req.get_param_value("op");
    uint32_t serial = 0;
    status = 200;
    if (op == "hi") return {"ok"};
    if (op == "fix") {
        uint32_t words[4];
        std::string fp = req.get_param_value("fp"); // "%20" arrives as a blank
        if (sscanf(fp.c_str(), "%8x %8x %8x %8x", &words[0], &words[1], &words[2], &words[3]) != 4)
            return {"bad fingerprint"};
        auto found = repo.Recovery(words);
        if (!found) return {"unknown fingerprint"};
        char serialText[16];
        snprintf(serialText, sizeof serialText, "%08X", found->first);
        return {"ok", serialText, std::to_string(found->second)};
    }
    if (op != "qu" && op != "deze" && op != "sig" && op != "builds" && op != "ent_jwt") {
        status = 400;
        return {"unknown op"};
    }
    if (!serialParam(req, serial)) return {"bad serial number"};
    if (op == "ent_jwt") {
        auto token = repo.Token(serial);
        if (!token) return {"no token for device"};
        return {"ok", *token};
    }
    auto model = repo.ModelOf(serial);
    if (!model) return {"unknown device"};
    if (op == "qu") {
        std::string latest = repo.Latest(*model);
        if (latest.empty()) return {"no builds for device"};
        return {"ok", latest, repo.FirmwareText(*model)};
    }
    if (op == "builds") {
        std::vector<std::string> lines = {"ok"};
        for (const auto& build : repo.Builds(*model))
            lines.push_back(build.second.empty() ? build.first : build.first + ";" + build.second);
        return lines;
    }
    if (op == "sig") {
        // The verdict, then the four lines of the build's signature file as they stand.
        auto signature = repo.Signature(*model, req.get_param_value("bld"));
        if (!signature) return {"no signature for build"};
        std::vector<std::string> lines = {"ok"};
        lines.insert(lines.end(), signature->begin(), signature->end());
        return lines;
    }
    // deze
    auto image = repo.Image(*model, req.get_param_value("bld"));
    if (!image) return {"no such build"};
    return {"ok", encode64(*image)};
}

bool parseFault(const std::string& text, Options& options) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string op = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    Fault fault;
    size_t second = rest.find(':');
    fault.kind = rest.substr(0, second);
    if (second != std::string::npos) fault.arg = strtol(rest.c_str() + second + 1, nullptr, 10);
    static const char* kinds[] = {"status", "verdict", "empty", "drop", "delay", "hang", "trickle"};
    bool known = false;
    for (const char* kind : kinds)
        known = known || fault.kind == kind;
    if (!known || (fault.kind == "status" && (fault.arg < 100 || fault.arg > 599))) return false;
    if (fault.kind == "trickle" && (fault.arg < 1 || fault.arg > 1000000)) return false;
    options.faults.emplace(op, fault);
    return true;
}

int usage() {
    fprintf(stderr, "usage: update-server --repo DIR [--address ADDRESS] [--port PORT] [--crlf] "
                    "[--fault OP:KIND[:ARG]]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--repo" && hasValue)
            options.repo = argv[++i];
        else if (arg == "--address" && hasValue)
            options.address = argv[++i];
        else if (arg == "--port" && hasValue)
            options.port = atoi(argv[++i]);
        else if (arg == "--crlf")
            options.crlf = true;
        else if (arg == "--fault" && hasValue) {
            if (!parseFault(argv[++i], options)) {
                fprintf(stderr, "update-server: bad fault '%s'\n", argv[i]);
                return 2;
            }
        } else
            return usage();
    }
    if (options.repo.empty()) return usage();

    // Ending the process is all a stop needs; a hanging request must not hold it.
    signal(SIGTERM, [](int) { _exit(0); });
    signal(SIGINT, [](int) { _exit(0); });
    signal(SIGPIPE, SIG_IGN);

    FirmwareRepository repo(options.repo);
    httplib::Server server;
    server.Get("/cgi/u", [&](const httplib::Request& req, httplib::Response& res) {
        std::string op = req.get_param_value("op");
        int status = 200;
        std::vector<std::string> lines = answer(repo, req, status);
        std::string eol = options.crlf ? "\r\n" : "\n";
        std::string body;
        for (const std::string& line : lines)
            body += line + eol;

        long trickle = 0;
        for (const auto& entry : options.faults) {
            if (entry.first != op && entry.first != "*") continue;
            const Fault& fault = entry.second;
            if (fault.kind == "status")
                status = static_cast<int>(fault.arg);
            else if (fault.kind == "verdict")
                body = "refused" + eol;
            else if (fault.kind == "empty")
                body.clear();
            else if (fault.kind == "drop")
                body = "ok" + eol;
            else if (fault.kind == "delay")
                std::this_thread::sleep_for(std::chrono::milliseconds(fault.arg));
            else if (fault.kind == "trickle")
                trickle = fault.arg;
            else if (fault.kind == "hang") {
                logLine("GET " + req.target + " (hanging)");
                for (int s = 0; s < 3600; ++s)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        res.status = status;
        if (trickle > 0) {
            // A peer that never stops and never speeds up: the answer, again and
            // again, a byte at a time, until the client goes or an hour passes.
            if (body.empty()) body = "ok" + eol;
            logLine("GET " + req.target + " (trickling)");
            auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
            auto gap = std::chrono::microseconds(1000000 / trickle);
            res.set_chunked_content_provider("text/plain", [body, until, gap](size_t offset, httplib::DataSink& sink) {
                if (std::chrono::steady_clock::now() >= until) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(gap);
                return sink.write(&body[offset % body.size()], 1);
            });
            return;
        }
        res.set_content(body, "text/plain");
        logLine("GET " + req.target + " " + std::to_string(status));
    });

    int port = options.port;
    if (port == 0)
        port = server.bind_to_any_port(options.address);
    else if (!server.bind_to_port(options.address, port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "update-server: cannot listen on %s\n", options.address.c_str());
        return 1;
    }
    logLine("update-server listening on http://" + options.address + ":" + std::to_string(port) + "/cgi/u");
    server.listen_after_bind();
    return 0;
}
