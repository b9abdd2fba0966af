// Token buckets per client (an address, a key): what a key holder can make the service do
// in a minute or an hour is bounded, whatever the number of connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace velmora::server {

class TokenBuckets {
public:
    using Clock = std::chrono::steady_clock;

    // Each client may take `tokens` in every `period`, all at once if it wants. Past
    // maxClients entries, clients whose buckets are full again are forgotten.
    TokenBuckets(int tokens, std::chrono::seconds period, std::size_t maxClients = 100000);

    // Takes one token for who: 0 when taken, otherwise the whole seconds until one is there.
    int Take(const std::string& who, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    double Refilled(const Bucket& b, Clock::time_point now) const;

    double m_capacity;
    double m_perSecond;
    std::size_t m_maxClients;
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

// The client an address stands for: an IPv4 address (an IPv4-mapped IPv6 one included) as
// it is, an IPv6 address by its /64, which one subscriber usually holds whole.
std::string ClientOfAddress(const std::string& address);

// The network an address belongs to, as one operator usually holds it: an IPv4 address
// (an IPv4-mapped IPv6 one included) by its /24, an IPv6 address by its /48; a client of
// ClientOfAddress ("PREFIX/64") as its address.
std::string NetworkOfAddress(const std::string& address);

} // namespace velmora::server
