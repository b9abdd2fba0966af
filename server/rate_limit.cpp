// Token buckets and client addresses.
#include "server/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::server {

TokenBuckets::TokenBuckets(int tokens, std::chrono::seconds period, std::size_t maxClients)
    : m_capacity(std::max(1, tokens)),
      m_perSecond(m_capacity / static_cast<double>(std::max<std::int64_t>(1, period.count()))),
      m_maxClients(maxClients)
{
}

double TokenBuckets::Refilled(const Bucket& b, Clock::time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    return std::min(m_capacity, b.tokens + std::max(0.0, elapsed) * m_perSecond);
}

int TokenBuckets::Take(const std::string& who, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_buckets.find(who);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= m_maxClients) {
            for (auto i = m_buckets.begin(); i != m_buckets.end();)
                i = Refilled(i->second, now) >= m_capacity ? m_buckets.erase(i) : std::next(i);
            // Still full: so many clients at once that the table would grow without bound.
            // Forgetting them all costs at most one more period's worth each.
            if (m_buckets.size() >= m_maxClients)
                m_buckets.clear();
        }
        it = m_buckets.emplace(who, Bucket{m_capacity, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = Refilled(b, now);
    b.at = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return 0;
    }
    return std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / m_perSecond)));
}

std::string ClientOfAddress(const std::string& address)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address; // IPv4 (or anything else) as it is
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(v6.s6_addr, mapped, sizeof mapped) == 0) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : address;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text))
        return address;
    return std::string(text) + "/64";
}

std::string NetworkOfAddress(const std::string& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const std::string bare = address.substr(0, address.find('/')); // a client's "PREFIX/64" too
    if (::inet_pton(AF_INET, bare.c_str(), &v4) != 1) {
        if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
            return address; // not an address: itself alone
        if (std::memcmp(v6.s6_addr, mapped, sizeof mapped) != 0) {
            std::memset(v6.s6_addr + 6, 0, 10);
            return ::inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/48" : address;
        }
        std::memcpy(&v4, v6.s6_addr + 12, 4);
    }
    reinterpret_cast<unsigned char*>(&v4)[3] = 0;
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) + "/24" : address;
}

} // namespace velmora::server
