// What the libcurl and WinHTTP layers share: the error texts they report alike, and the
// rules of following a redirect (which hops count, where the caller's headers may go).
// Internal to net/: the programs see only http_client.h.
#pragma once

#include "net/http_client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::net {

// The texts of failures both layers report.
std::string ResolutionFailure(const std::string& host); // Host name resolution for "host" failed.
std::string ConnectFailure(const std::string& hostPort); // Connect to host:port failed.
std::string ConnectTimeout(const std::string& hostPort); // Connection to host:port timed out.
std::string ReadFailure();                               // Error reading data from socket
std::string TooManyRedirects(long limit);
std::string UnexpectedStatus(long status);
// A setting that guards the exchange could not be made: the request does not go out.
std::string SettingFailure(const std::string& setting, const std::string& reason);

// Whether a body that ended after received bytes is shorter than the Content-Length its
// answer announced (contentLength as the header's text; "" when there was none, and text
// that is no length announces nothing). libcurl reports such a body itself; WinHTTP ends
// it as if it were whole.
bool EndedShort(const std::string& contentLength, std::uint64_t received);

// 301, 302, 303, 307 and 308: answers whose Location the layers follow.
bool IsRedirectStatus(long status);

// Scheme, host and port of a URL, as both layers parse it.
struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
};
// Scheme and host compared without regard to letter case.
bool SameOrigin(const Origin& a, const Origin& b);

// The caller's headers for a request to a target of the first URL's origin (all of them),
// or of another origin: only Content-Type, Accept and User-Agent go on there; everything
// else (the application key above all) stays with the origin the caller named.
std::vector<HttpHeader> HeadersFor(const std::vector<HttpHeader>& headers, bool sameOriginAsFirst);

} // namespace velmora::net
