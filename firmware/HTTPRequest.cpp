/*
 * HTTPRequest: GET over libcurl's easy interface.
 */
#include "HTTPRequest.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "Log.h"

namespace {

HTTPRequest::Transport s_transport;

struct Timeouts {
    long connect = 15;        // seconds to establish a connection
    long window = 60;         // seconds over which a transfer's speed is judged
    long replyTotal = 60;     // seconds a whole reply may take
    long downloadFloor = 512; // bytes/s a download must keep up over the window
};

// UPDATER_TEST_HTTP_TIMEOUTS="CONNECT,WINDOW[,REPLY]" shortens them, for tests only.
Timeouts timeouts() {
    Timeouts t;
    if (const char* text = getenv("UPDATER_TEST_HTTP_TIMEOUTS")) {
        long connect = 0, window = 0, reply = 0;
        int fields = sscanf(text, "%ld,%ld,%ld", &connect, &window, &reply);
        if (fields >= 2 && connect > 0 && window > 0) {
            t.connect = connect;
            t.window = window;
            if (fields == 3 && reply > 0) t.replyTotal = reply;
        }
    }
    return t;
}

struct Transfer {
    CURL* curl;               // the easy handle
    HTTPResponse* response;   // what is being filled
    bool reserved;            // whether the body was sized from Content-Length
    const HTTPBodySink* sink; // takes a 200 reply's body instead of the response, or null
    bool started = false;     // the first piece of the body has come (the status is known)
    bool streaming = false;   // the body goes to the sink
};

} // namespace

HTTPResponse::HTTPResponse(const char* request) : m_request(request ? request : "") {}

bool HTTPResponse::process(const char* data, size_t length) {
    if (length > HTTPRequest::kMaxBody - m_response.size()) return false;
    m_response.append(data, length);
    return true;
}

size_t http::_rcv_data(char* data, size_t size, size_t count, void* user) {
    Transfer* transfer = static_cast<Transfer*>(user);
    HTTPResponse* response = transfer->response;
    size_t length = size * count;
    int shown = static_cast<int>(length < 100 ? length : 100);
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), shown, data);
    if (!transfer->started) {
        transfer->started = true;
        long status = 0;
        transfer->streaming = transfer->sink &&
                              curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                              status == 200;
    }
    if (transfer->streaming) return (*transfer->sink)(data, length) ? length : 0;
    if (!transfer->reserved) {
        // Size the body once, from the announced length, instead of growing it step by step.
        transfer->reserved = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<uint64_t>(announced) <= HTTPRequest::kMaxBody)
            response->reserve(static_cast<size_t>(announced));
    }
    if (!response->process(data, length)) return 0; // beyond the cap: the transfer fails
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

void HTTPRequest::GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void HTTPRequest::SetTransport(Transport transport) {
    s_transport = std::move(transport);
}

std::string HTTPRequest::ComposeURL(const char* url, const HTTPParams& params) {
    std::string full = url ? url : "";
    if (!params.empty()) {
        full += "?";
        for (const auto& param : params)
            full += param.first + "=" + param.second + "&";
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const char* url, const HTTPParams& params, HTTPFetch fetch) {
    return GET(url, params, fetch, HTTPBodySink());
}

HTTPResponse HTTPRequest::GET(const char* url, const HTTPParams& params, HTTPFetch fetch, const HTTPBodySink& sink) {
    std::string full = ComposeURL(url, params);
    if (s_transport) {
        HTTPResponse response = s_transport(full);
        if (sink && response.get_status() == 200) {
            std::string body = response.take_body();
            if (!sink(body.data(), body.size()))
                throw std::runtime_error("Failed writing received data to disk/application");
        }
        return response;
    }
    GlobalInit();

    CURL* curl = curl_easy_init();
    HTTPResponse response(full.c_str());
    if (!curl) throw std::runtime_error("Could not create curl instance");
    Transfer transfer = {curl, &response, false, sink ? &sink : nullptr};
    Timeouts limits = timeouts();

    CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http::_rcv_data);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) {
        // 0 is libcurl's default; a TLS library without status checks may refuse the option itself.
        code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
        if (code == CURLE_NOT_BUILT_IN || code == CURLE_UNKNOWN_OPTION) code = CURLE_OK;
    }
    // The download runs on a worker thread: no signals for time-outs.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect);
    // A reply is short: it has a deadline. A download is judged by its speed,
    // so a large image on a slow line completes and a trickle does not.
    bool download = fetch == HTTPFetch::Download;
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, download ? limits.downloadFloor : 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.window);
    if (code == CURLE_OK && !download) code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.replyTotal);
    // A download arrives in large pieces: fewer reads and fewer calls of the receiver.
    if (code == CURLE_OK && download) code = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    // The URL comes from the command line: speak nothing but http and https.
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        code = curl_easy_perform(curl);
    }
    long status = 0;
    if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
    response.set_status(status);
    return response;
}
