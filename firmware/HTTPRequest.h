/*
 * HTTPRequest: one HTTP GET with query parameters, collected into an
 * HTTPResponse (the URL requested, the status, the body). It judges nothing:
 * a status other than 200 is handed back like any other.
 *
 * Transfers are bounded, so no server, proxy or line can hold a command for
 * ever: a connection must be made within 15 s; a reply (a short answer) must
 * be whole within 60 s; a download may take as long as it keeps moving at
 * least 512 bytes/s over every 60 s window (a slow real link does far more,
 * a trickling peer does not). Bodies beyond 256 MiB are refused, and only
 * http and https are spoken. Peers of https URLs are verified.
 */
#ifndef FIRMWARE_HTTPREQUEST_H
#define FIRMWARE_HTTPREQUEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class HTTPResponse {
  public:
    explicit HTTPResponse(const char* request = "");

    const char* get_request() const { return m_request.c_str(); }
    int64_t get_status() const { return m_status; }
    const char* get_response() const { return m_response.c_str(); }
    const std::string& body() const { return m_response; }
    // Hands the body over (it is left empty), so a large reply is never copied.
    std::string take_body() { return std::move(m_response); }

    void set_status(int64_t status) { m_status = status; }
    // Appends received bytes; false once the body would pass the cap.
    bool process(const char* data, size_t length);
    void reserve(size_t length) { m_response.reserve(length); }

  private:
    std::string m_request;  // the full URL, query string included
    int64_t m_status = 0;   // HTTP status, 0 until a reply arrived
    std::string m_response; // the body, in the order received
};

typedef std::map<std::string, std::string> HTTPParams;

// What a GET fetches, which decides how long it may take.
enum class HTTPFetch {
    Reply,    // a short answer: a fixed overall deadline
    Download, // a firmware image: a floor speed over a window, no overall deadline
};

// Takes a body as it arrives, piece by piece; false ends the transfer (it then fails).
typedef std::function<bool(const char* data, size_t length)> HTTPBodySink;

class HTTPRequest {
  public:
    // Sets libcurl up for the process; main calls it before any thread starts.
    static void GlobalInit();
    // Throws std::runtime_error with libcurl's text on any transfer failure.
    static HTTPResponse GET(const char* url, const HTTPParams& params, HTTPFetch fetch = HTTPFetch::Reply);
    // The same, with the body of a 200 reply handed to the sink as it arrives
    // instead of kept (a large image is never held whole); other replies' bodies are kept.
    static HTTPResponse GET(const char* url, const HTTPParams& params, HTTPFetch fetch, const HTTPBodySink& sink);
    // The URL as sent: url, then "?key=value&" for every parameter in key order.
    static std::string ComposeURL(const char* url, const HTTPParams& params);

    static const size_t kMaxBody = 256u << 20;

    // Test seam: answers every GET in place of the network when set.
    typedef std::function<HTTPResponse(const std::string& url)> Transport;
    static void SetTransport(Transport transport);
};

namespace http {
// The libcurl write callback; user is the transfer being filled.
size_t _rcv_data(char* data, size_t size, size_t count, void* user);
} // namespace http

#endif
