// The service's counters and their exposition in Prometheus's text format (0.0.4).
#include "server/metrics.h"

#include <charconv>
#include <cmath>

namespace velmora::server {

namespace {

constexpr const char* kEndpointLabels[] = {"atualizacao.php",        "mensagens.php",        "mensagem_lida.php",
                                           "atualizacao_marcar.php", "atualizacao_falha.php", "pacotes",
                                           "healthz",                "readyz",               "outro"};
static_assert(std::size(kEndpointLabels) == ServiceMetrics::kEndpoints);

constexpr const char* kRefusedLabels[] = {"max_connections", "max_connections_per_address", "tls_handshake",
                                          "handshake_timeout", "read_timeout", "write_timeout", "slow_download"};
static_assert(std::size(kRefusedLabels) == static_cast<std::size_t>(Refused::Count));

constexpr const char* kRateLimitLabels[] = {"writes_per_key", "writes_per_address", "new_installations",
                                            "disk_space"};
static_assert(std::size(kRateLimitLabels) == static_cast<std::size_t>(RateLimit::Count));

constexpr const char* kUnavailableLabels[] = {"queue_limit", "database"};
static_assert(std::size(kUnavailableLabels) == static_cast<std::size_t>(DbUnavailable::Count));

template <std::size_t N>
std::size_t BucketOf(const std::array<double, N>& bounds, double seconds)
{
    std::size_t i = 0;
    while (i < N && seconds > bounds[i])
        ++i;
    return i;
}

std::uint64_t Nanos(std::chrono::steady_clock::duration d)
{
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

} // namespace

Endpoint EndpointOfPath(std::string_view path)
{
    if (path.rfind("/pacotes/", 0) == 0)
        return Endpoint::Pacotes;
    if (path.size() > 1 && path.front() == '/') {
        const std::string_view name = path.substr(1);
        for (std::size_t i = 0; i < std::size(kEndpointLabels) - 1; ++i)
            if (name == kEndpointLabels[i] && i != static_cast<std::size_t>(Endpoint::Pacotes))
                return static_cast<Endpoint>(i);
    }
    return Endpoint::Outro;
}

const char* EndpointLabel(Endpoint e) { return kEndpointLabels[static_cast<std::size_t>(e)]; }

std::size_t ServiceMetrics::StatusSlot(unsigned status)
{
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        if (kStatuses[i] == status)
            return i;
    const unsigned cls = status / 100;
    return kStatuses.size() + (cls >= 1 && cls <= 5 ? cls - 1 : 4);
}

std::string ServiceMetrics::StatusLabel(std::size_t slot)
{
    if (slot < kStatuses.size())
        return std::to_string(kStatuses[slot]);
    return std::to_string(slot - kStatuses.size() + 1) + "xx";
}

ServiceMetrics::Shard& ServiceMetrics::Mine()
{
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return m_shards[mine % kShards];
}

void ServiceMetrics::Request(std::string_view path, unsigned status, Clock::duration took)
{
    const auto e = static_cast<std::size_t>(EndpointOfPath(path));
    const double seconds = std::chrono::duration<double>(took).count();
    Shard& s = Mine();
    Add(s.requests[e][StatusSlot(status)], 1);
    Add(s.duration[e][BucketOf(kDurationBounds, seconds)], 1);
    Add(s.durationNanos[e], Nanos(took));
}

void ServiceMetrics::DbStarted(Clock::duration waited)
{
    Shard& s = Mine();
    Add(s.dbStarted, 1);
    Add(s.dbWait[BucketOf(kWaitBounds, std::chrono::duration<double>(waited).count())], 1);
    Add(s.dbWaitNanos, Nanos(waited));
}

ServiceMetrics::Totals ServiceMetrics::Read() const
{
    Totals t;
    auto sum = [](std::uint64_t& into, const Counter& c) { into += c.load(std::memory_order_relaxed); };
    for (const Shard& s : m_shards) {
        for (std::size_t e = 0; e < kEndpoints; ++e) {
            for (std::size_t i = 0; i < kStatusSlots; ++i)
                sum(t.requests[e][i], s.requests[e][i]);
            for (std::size_t i = 0; i <= kDurationBounds.size(); ++i)
                sum(t.duration[e][i], s.duration[e][i]);
            sum(t.durationNanos[e], s.durationNanos[e]);
        }
        sum(t.opened, s.opened);
        sum(t.closed, s.closed);
        for (std::size_t i = 0; i < std::size(t.refused); ++i)
            sum(t.refused[i], s.refused[i]);
        for (std::size_t i = 0; i < std::size(t.rateLimited); ++i)
            sum(t.rateLimited[i], s.rateLimited[i]);
        sum(t.dbQueued, s.dbQueued);
        sum(t.dbStarted, s.dbStarted);
        for (std::size_t i = 0; i <= kWaitBounds.size(); ++i)
            sum(t.dbWait[i], s.dbWait[i]);
        sum(t.dbWaitNanos, s.dbWaitNanos);
        for (std::size_t i = 0; i < std::size(t.dbUnavailable); ++i)
            sum(t.dbUnavailable[i], s.dbUnavailable[i]);
        sum(t.packageBytes, s.packageBytes);
    }
    return t;
}

// The exposition format.

std::string Exposition::EscapeLabel(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Exposition::EscapeHelp(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Exposition::Number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // Plain decimals where they stay short ("0.0005", not "5e-04"): bucket bounds are label
    // values, which queries name by their text.
    char text[400];
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
    const auto r = fixed ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
                         : std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type)
{
    m_text.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
    m_text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::string_view value)
{
    m_text.append(name);
    if (!labels.empty()) {
        m_text += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i)
                m_text += ',';
            m_text.append(labels[i].first).append("=\"").append(EscapeLabel(labels[i].second)).append("\"");
        }
        m_text += '}';
    }
    m_text.append(" ").append(value).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value)
{
    Sample(name, labels, std::to_string(value));
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value)
{
    Sample(name, labels, Number(value));
}

void Exposition::Histogram(std::string_view name, const Labels& labels, const double* bounds, std::size_t nBounds,
                           const std::uint64_t* counts, double sum)
{
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    Labels withLe = labels;
    withLe.emplace_back("le", "");
    for (std::size_t i = 0; i <= nBounds; ++i) {
        cumulative += counts[i];
        withLe.back().second = i < nBounds ? Number(bounds[i]) : "+Inf";
        Sample(bucket, withLe, cumulative);
    }
    Sample(std::string(name) + "_sum", labels, sum);
    Sample(std::string(name) + "_count", labels, cumulative);
}

std::string RenderMetrics(const ServiceMetrics::Totals& t, const StoreFigures& store)
{
    using M = ServiceMetrics;
    Exposition x;
    x.Family("velmora_api_requests_total", "Requests answered, by endpoint and status.", "counter");
    for (std::size_t e = 0; e < M::kEndpoints; ++e)
        for (std::size_t s = 0; s < M::kStatusSlots; ++s)
            if (t.requests[e][s])
                x.Sample("velmora_api_requests_total",
                         {{"endpoint", kEndpointLabels[e]}, {"status", M::StatusLabel(s)}}, t.requests[e][s]);

    x.Family("velmora_api_request_duration_seconds",
             "Time from a request's first byte to the end of its reply (a package's whole download).", "histogram");
    for (std::size_t e = 0; e < M::kEndpoints; ++e) {
        std::uint64_t n = 0;
        for (std::uint64_t c : t.duration[e])
            n += c;
        if (n)
            x.Histogram("velmora_api_request_duration_seconds", {{"endpoint", kEndpointLabels[e]}},
                        M::kDurationBounds.data(), M::kDurationBounds.size(), t.duration[e],
                        static_cast<double>(t.durationNanos[e]) / 1e9);
    }

    x.Family("velmora_api_open_connections", "Connections open on the API's listener.", "gauge");
    x.Sample("velmora_api_open_connections", {}, t.opened >= t.closed ? t.opened - t.closed : 0);
    x.Family("velmora_api_connections_accepted_total", "Connections admitted on the API's listener.", "counter");
    x.Sample("velmora_api_connections_accepted_total", {}, t.opened);
    x.Family("velmora_api_connections_refused_total",
             "Connections the service refused or cut, by reason: caps, TLS handshake, time-outs, a download "
             "below the rate floor.",
             "counter");
    for (std::size_t i = 0; i < std::size(t.refused); ++i)
        x.Sample("velmora_api_connections_refused_total", {{"reason", kRefusedLabels[i]}}, t.refused[i]);

    x.Family("velmora_api_database_queue_length", "Requests waiting for a database thread.", "gauge");
    x.Sample("velmora_api_database_queue_length", {}, t.dbQueued >= t.dbStarted ? t.dbQueued - t.dbStarted : 0);
    x.Family("velmora_api_database_wait_seconds", "Time a request waited for a database thread.", "histogram");
    x.Histogram("velmora_api_database_wait_seconds", {}, M::kWaitBounds.data(), M::kWaitBounds.size(), t.dbWait,
                static_cast<double>(t.dbWaitNanos) / 1e9);
    x.Family("velmora_api_database_unavailable_total",
             "Requests answered 503 for the database: waited past the queue limit, or the database did not answer.",
             "counter");
    for (std::size_t i = 0; i < std::size(t.dbUnavailable); ++i)
        x.Sample("velmora_api_database_unavailable_total", {{"reason", kUnavailableLabels[i]}}, t.dbUnavailable[i]);

    x.Family("velmora_api_rate_limited_total",
             "Requests refused by a limit: writes per key and network, writes per address, new installations "
             "per address (429), free disk space (507).",
             "counter");
    for (std::size_t i = 0; i < std::size(t.rateLimited); ++i)
        x.Sample("velmora_api_rate_limited_total", {{"limit", kRateLimitLabels[i]}}, t.rateLimited[i]);

    x.Family("velmora_api_batch_queue_length",
             "Installations seen and offers made that wait for the batch writer.", "gauge");
    x.Sample("velmora_api_batch_queue_length", {{"queue", "installations"}},
             static_cast<std::uint64_t>(store.pendingInstallations));
    x.Sample("velmora_api_batch_queue_length", {{"queue", "offers"}}, static_cast<std::uint64_t>(store.pendingOffers));

    x.Family("velmora_api_package_sent_bytes_total", "Bytes of package files sent.", "counter");
    x.Sample("velmora_api_package_sent_bytes_total", {}, t.packageBytes);

    if (store.freeBytes) {
        x.Family("velmora_api_database_free_bytes", "Free space of the database's folder for this process.", "gauge");
        x.Sample("velmora_api_database_free_bytes", {}, *store.freeBytes);
    }
    x.Family("velmora_api_database_free_minimum_bytes",
             "Free space below which writes are refused (--espaco-minimo).", "gauge");
    x.Sample("velmora_api_database_free_minimum_bytes", {}, store.minFreeBytes);

    // Per update: the database's counts, the same on every instance.
    struct PerUpdate {
        const char* name;
        const char* help;
        const char* type;
        double (*value)(const UpdateFigures&);
    };
    const PerUpdate perUpdate[] = {
        {"velmora_api_update_offers_total", "Installations the update was offered to.", "counter",
         [](const UpdateFigures& u) { return static_cast<double>(u.offered); }},
        {"velmora_api_update_applied_total", "Applied reports of the update.", "counter",
         [](const UpdateFigures& u) { return static_cast<double>(u.applied); }},
        {"velmora_api_update_failed_installations_total", "Installations that reported the update failed.",
         "counter", [](const UpdateFigures& u) { return static_cast<double>(u.failedInstallations); }},
        {"velmora_api_update_failure_reports_total", "Failure reports of the update.", "counter",
         [](const UpdateFigures& u) { return static_cast<double>(u.failureReports); }},
        {"velmora_api_update_rollout_ratio", "Share of the installations the update is offered to (0 to 1).", "gauge",
         [](const UpdateFigures& u) { return static_cast<double>(u.percent) / 1e6; }},
        {"velmora_api_update_paused", "1 while the update's rollout is paused (by hand or by itself).", "gauge",
         [](const UpdateFigures& u) { return u.state == "pausada" || u.state == "pausada automaticamente" ? 1.0 : 0.0; }},
        {"velmora_api_update_paused_automatically", "1 while the update is paused by its failure limit.", "gauge",
         [](const UpdateFigures& u) { return u.state == "pausada automaticamente" ? 1.0 : 0.0; }},
        {"velmora_api_update_withdrawn", "1 once the update is withdrawn.", "gauge",
         [](const UpdateFigures& u) { return u.state == "retirada" ? 1.0 : 0.0; }},
    };
    for (const PerUpdate& f : perUpdate) {
        x.Family(f.name, f.help, f.type);
        for (const UpdateFigures& u : store.updates)
            x.Sample(f.name, {{"update_id", std::to_string(u.id)}, {"product", u.tipo}}, f.value(u));
    }
    return x.Text();
}

} // namespace velmora::server
