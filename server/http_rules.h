// What the API's listener and the dashboard's hold every connection and request to: the
// caps on connections, the header's framing rules and the reply to a request that could
// not be read. Both listeners answer the same way from here.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace velmora::server {

// After a failed accept (out of descriptors, say) the listener waits this long before
// the next: accepting again at once would spin on the same error.
inline constexpr std::chrono::milliseconds kAcceptRetry{50};

// The limits of one listener's connections.
struct ConnectionLimits {
    // Limits: a client that breaks one gets its reply (408, 431, 413, 400) and is closed.
    std::chrono::milliseconds handshakeTimeout{10000};
    std::chrono::milliseconds headerTimeout{10000}; // the whole header block, first byte to last
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};   // keep-alive wait for the next request
    std::chrono::milliseconds writeTimeout{60000};  // per reply, per piece of a package
    // A connection the service closes after a reply reads and drops what the client still
    // sends, this long and this much at most: closing with unread input resets it, and the
    // reset destroys the reply (a 413 before the body it refuses) before it is read.
    std::chrono::milliseconds lingerTime{5000};
    std::size_t lingerBytes = 1024 * 1024;
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxHeaderFields = 100;
    int maxConnections = 20000;           // in total; past it new connections are closed
    int maxConnectionsPerAddress = 1000;  // an IPv6 client counts per /64 (ClientOfAddress)
};

// Open connections, in total and per client (ClientOfAddress).
class ConnectionCount {
public:
    // Counts the connection in unless either cap is reached (totalCap: whether it was the total).
    bool Admit(const std::string& client, int maxTotal, int maxPerClient, bool* totalCap = nullptr);
    // Counts it out; returns the connections still open.
    int Leave(const std::string& client);

private:
    std::mutex m_mutex;
    int m_total = 0;
    std::map<std::string, int> m_perClient;
};

// A refusal: the status and the service's error code for it; status 0 is none.
struct Refusal {
    unsigned status = 0;
    const char* erro = "";
};

// A request's header against the rules: at most maxFields fields (431); one
// Content-Length of digits only or one Transfer-Encoding that is exactly chunked (never
// in HTTP/1.0), never both; a Host in HTTP/1.1 (400).
Refusal CheckHeader(const boost::beast::http::request_header<>& header, std::size_t maxFields);

// The reply to a request whose reading failed with ec (timedOut: our deadline cut it):
// 408, 431, 413 or 400, or none when the client left or the read was cancelled.
Refusal RefusalOfRead(boost::beast::error_code ec, bool timedOut);

} // namespace velmora::server
