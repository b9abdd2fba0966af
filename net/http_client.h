// The one HTTP layer of both programs, on libcurl with OpenSSL (WinHTTP on Windows).
// Certificate chain and host name are always verified, against the system store or the
// bundle named by SSL_CERT_FILE. Failures come back as the texts both programs report.
// Redirects are followed by the layer itself, https only, up to maxRedirects; on a hop to
// another origin (scheme, host or port) only the caller's Content-Type, Accept and
// User-Agent go on: the application key never leaves the origin the caller named.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct RequestOptions {
    long connectTimeoutMs = 3000; // the TCP connection only
    long readTimeoutMs = 10000;   // longest silence after connecting, TLS handshake included
    long maxRedirects = 16;
    long totalTimeoutMs = 0;      // the whole exchange, redirects included; 0: no limit
    std::size_t maxBodyBytes = 0; // PostJson: a longer reply fails the request; 0: no limit
};

enum class ErrorLayer {
    None,
    Http,      // the HTTP layer itself: URL scheme, reading the reply, redirects, framing
    Transport, // below it: name resolution, connecting, TLS and the certificate check
};

struct HttpReply {
    bool ok = false;
    long status = 0;    // of the last response read; 0 when none was read
    std::string body;   // the reply body, whatever the status
    ErrorLayer layer = ErrorLayer::None;
    std::string error;  // the error's own text
    bool sinkFailed = false; // Download: the sink refused data (its owner knows why)
};

// POST of a JSON body over https. The caller's headers are sent in the caller's order and
// the program adds none of its own (no User-Agent, no Expect). Every status is a reply.
HttpReply PostJson(const std::string& url, const std::vector<HttpHeader>& headers,
                   const std::string& body, const RequestOptions& options = {});

// GET over https, the body streamed to the sink as it arrives. Only the body of a final
// 200 answer reaches the sink; any other final status fails with
// "Unexpected response status code: %d". The sink returns false to stop the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;
HttpReply Download(const std::string& url, const std::vector<HttpHeader>& headers, const BodySink& sink,
                   const RequestOptions& options);

// The failure of an exchange that outlived RequestOptions::totalTimeoutMs.
std::string DeadlineText(long totalTimeoutMs);

// The failure of a reply longer than RequestOptions::maxBodyBytes.
std::string BodyLimitText(std::size_t maxBodyBytes);

// True when the URL's scheme is https (in any letter case).
bool IsHttpsUrl(const std::string& url);

// The refusal of a URL whose scheme is not https.
std::string SchemeRefusal(const std::string& url);

// The refusal of a URL that cannot be read as a URL at all: invalid when its scheme is
// https, else the scheme's refusal.
std::string UrlRefusal(const std::string& url);

} // namespace velmora::net
