// The service's figures for Prometheus: counters the I/O and database threads bump (sharded
// atomics, no lock), and the text exposition format (version 0.0.4) they are written in.
// Every label value comes from a fixed set or from the admin's own codes, never from a client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::server {

// The endpoint label: the API's paths, the packages, the health checks, anything else.
enum class Endpoint : unsigned {
    Atualizacao, Mensagens, MensagemLida, AtualizacaoMarcar, AtualizacaoFalha, Pacotes, Healthz, Readyz, Outro, Count
};
Endpoint EndpointOfPath(std::string_view path);
const char* EndpointLabel(Endpoint e);

// Connections the service closed before or instead of answering.
enum class Refused : unsigned {
    MaxConnections,     // the total cap
    MaxPerAddress,      // the cap per client address
    TlsHandshake,       // the handshake failed
    HandshakeTimeout,   // no handshake in time
    ReadTimeout,        // a request not read in time (408)
    WriteTimeout,       // a reply not taken in time
    SlowDownload,       // a package read below the floor
    Count
};

// Requests refused by the API's limits.
enum class RateLimit : unsigned { WritesPerKey, WritesPerAddress, NewInstallations, DiskSpace, Count };

// 503s for a database that is not there.
enum class DbUnavailable : unsigned { QueueLimit, Database, Count };

class ServiceMetrics {
public:
    using Clock = std::chrono::steady_clock;

    // Upper bounds (seconds) of the request duration and database wait buckets.
    static constexpr std::array<double, 16> kDurationBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,   0.5,   1,      2.5,   5,    10,   30,    60};
    static constexpr std::array<double, 12> kWaitBounds{0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,   0.1,   0.5,    1,     5};
    // The status label: these codes as they are, any other by its class ("4xx").
    static constexpr std::array<unsigned, 14> kStatuses{200, 206, 400, 401, 404, 405, 408,
                                                        413, 416, 429, 431, 500, 503, 507};
    static constexpr std::size_t kStatusSlots = kStatuses.size() + 5; // + 1xx..5xx
    static constexpr std::size_t kEndpoints = static_cast<std::size_t>(Endpoint::Count);

    void Request(std::string_view path, unsigned status, Clock::duration took);
    void ConnectionOpened() { Add(Mine().opened, 1); }
    void ConnectionClosed() { Add(Mine().closed, 1); }
    void Refuse(Refused why) { Add(Mine().refused[static_cast<std::size_t>(why)], 1); }
    void RateLimited(RateLimit which) { Add(Mine().rateLimited[static_cast<std::size_t>(which)], 1); }
    void DbQueued() { Add(Mine().dbQueued, 1); }
    void DbStarted(Clock::duration waited);
    void Unavailable(DbUnavailable why) { Add(Mine().dbUnavailable[static_cast<std::size_t>(why)], 1); }
    void PackageBytes(std::uint64_t n) { Add(Mine().packageBytes, n); }

    // The shards summed up; buckets not cumulative (the last is above every bound).
    struct Totals {
        std::uint64_t requests[kEndpoints][kStatusSlots] = {};
        std::uint64_t duration[kEndpoints][kDurationBounds.size() + 1] = {};
        std::uint64_t durationNanos[kEndpoints] = {};
        std::uint64_t opened = 0, closed = 0;
        std::uint64_t refused[static_cast<std::size_t>(Refused::Count)] = {};
        std::uint64_t rateLimited[static_cast<std::size_t>(RateLimit::Count)] = {};
        std::uint64_t dbQueued = 0, dbStarted = 0;
        std::uint64_t dbWait[kWaitBounds.size() + 1] = {};
        std::uint64_t dbWaitNanos = 0;
        std::uint64_t dbUnavailable[static_cast<std::size_t>(DbUnavailable::Count)] = {};
        std::uint64_t packageBytes = 0;
    };
    Totals Read() const;

    static std::size_t StatusSlot(unsigned status);
    static std::string StatusLabel(std::size_t slot);

private:
    using Counter = std::atomic<std::uint64_t>;
    // One shard per few threads: a thread bumps its own shard's counters, which no other
    // I/O thread's requests touch, so no cache line bounces between cores per request.
    struct alignas(64) Shard {
        Counter requests[kEndpoints][kStatusSlots];
        Counter duration[kEndpoints][kDurationBounds.size() + 1];
        Counter durationNanos[kEndpoints];
        Counter opened, closed;
        Counter refused[static_cast<std::size_t>(Refused::Count)];
        Counter rateLimited[static_cast<std::size_t>(RateLimit::Count)];
        Counter dbQueued, dbStarted;
        Counter dbWait[kWaitBounds.size() + 1];
        Counter dbWaitNanos;
        Counter dbUnavailable[static_cast<std::size_t>(DbUnavailable::Count)];
        Counter packageBytes;
    };
    static constexpr std::size_t kShards = 16;
    static void Add(Counter& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
    Shard& Mine();

    std::array<Shard, kShards> m_shards{};
};

// What the store and the options say at scrape time.
struct UpdateFigures {
    std::int64_t id = 0;
    std::string tipo, state;
    std::int64_t percent = 0; // ten-thousandths
    std::int64_t offered = 0, applied = 0, failedInstallations = 0, failureReports = 0;
};
struct StoreFigures {
    std::optional<std::uint64_t> freeBytes; // none with PostgreSQL (the server's own disk)
    std::uint64_t minFreeBytes = 0;
    std::size_t pendingInstallations = 0, pendingOffers = 0;
    std::vector<UpdateFigures> updates;
};

// The exposition text of everything above.
std::string RenderMetrics(const ServiceMetrics::Totals& totals, const StoreFigures& store);

// The text format's pieces, apart for their tests.
class Exposition {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;
    void Family(std::string_view name, std::string_view help, std::string_view type);
    void Sample(std::string_view name, const Labels& labels, std::string_view value);
    void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
    void Sample(std::string_view name, const Labels& labels, double value);
    // counts: one per bound plus the one above them all, not cumulative; sum in the bounds' unit.
    void Histogram(std::string_view name, const Labels& labels, const double* bounds, std::size_t nBounds,
                   const std::uint64_t* counts, double sum);
    const std::string& Text() const { return m_text; }

    static std::string EscapeLabel(std::string_view value); // \ " and newline
    static std::string EscapeHelp(std::string_view text);   // \ and newline
    static std::string Number(double value);                // shortest form; +Inf, -Inf, NaN

private:
    std::string m_text;
};

} // namespace velmora::server
