// The service's metrics: the exposition writer and the counters on their own, and the real
// velmora-api with --metricas scraped by a real Prometheus (Debian's, on a private port),
// read back through Prometheus's query API; promtool's lint on what a scrape gets.
#include "server/metrics.h"
#include "tests/server/service_fixture.h"

#include <cctype>

namespace {

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A port free on loopback now (bound to 0, then let go).
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

struct HttpReply {
    int status = 0;
    std::string head, body;
};

HttpReply Parse(const std::string& got)
{
    HttpReply r;
    const auto end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return r;
    r.status = std::stoi(got.substr(9, 3));
    r.head = got.substr(0, end);
    r.body = got.substr(end + 4);
    return r;
}

HttpReply Get(int port, const std::string& target, const std::string& method = "GET")
{
    return Parse(Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
}

std::string UrlEncoded(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The program's path, as the shell finds it.
std::string Which(const std::string& program)
{
    const ProgramRun run = RunProgram("/bin/sh", {"-c", "command -v " + program}, false);
    return Trimmed(run.out);
}

// Debian's Prometheus on a private port, scraping one target every second; its data in a
// folder of the test's.
class PrivatePrometheus {
public:
    PrivatePrometheus(const std::string& dir, int target)
    {
        m_port = FreePort();
        const std::string config = dir + "/prometheus.yml";
        WriteFile(config, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: velmora\n    static_configs:\n      - targets: ['127.0.0.1:"
                              + std::to_string(target) + "']\n");
        m_log = dir + "/prometheus.log";
        m_pid = SpawnLogged(Which("prometheus"),
                            {"--config.file=" + config, "--storage.tsdb.path=" + dir + "/prometheus-data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(m_port)},
                            m_log);
    }
    ~PrivatePrometheus() { StopProcess(m_pid); }
    bool WaitReady()
    {
        return WaitUntil([&] { return Get(m_port, "/-/ready").status == 200; });
    }
    // The value of an instant query whose answer is one sample; nullopt otherwise.
    std::optional<double> Query(const std::string& expr) const
    {
        const HttpReply r = Get(m_port, "/api/v1/query?query=" + UrlEncoded(expr));
        const Json j = Json::parse(r.body, nullptr, false);
        if (r.status != 200 || !j.is_object() || j.value("status", "") != "success")
            return std::nullopt;
        const Json& result = j["data"]["result"];
        if (!result.is_array() || result.size() != 1)
            return std::nullopt;
        return std::stod(result[0]["value"][1].get<std::string>());
    }
    std::string Log() const { return ReadFile(m_log); }

private:
    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_log;
};

class MetricsTest : public ServiceTest {
protected:
    Command Rollout(std::int64_t update, const std::string& change)
    {
        return RunApi({"rollout", "--db", db, "--update", std::to_string(update), change});
    }
};

// What Prometheus must come to read, and how it is compared.
struct Expect {
    std::string query;
    double value;
    bool atLeast; // the value or more
};

void ExpectEventually(const PrivatePrometheus& prom, const std::vector<Expect>& expected, const std::string& log)
{
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.query);
        std::optional<double> last;
        const bool reached = WaitUntil([&] {
            last = prom.Query(e.query);
            return last && (e.atLeast ? *last >= e.value : *last == e.value);
        });
        EXPECT_TRUE(reached) << "last answer: " << (last ? std::to_string(*last) : "none") << "\n" << log;
    }
}

// Requests, an applied report, a write refused by the per-address limit and a rollout paused
// by the vendor: Prometheus, scraping every second, reads each of them.
TEST_P(MetricsTest, PrometheusReadsRequestsReportsLimitsAndPauses)
{
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const int metricsPort = FreePort();
    ServeChild api(db, dir, {"--metricas", "127.0.0.1:" + std::to_string(metricsPort),
                             "--escritas-por-minuto-por-endereco", "2"});
    ASSERT_TRUE(api.Ready()) << api.Log();
    PrivatePrometheus prom(dir, metricsPort);
    ASSERT_TRUE(prom.WaitReady()) << prom.Log();

    const auto offer = api.Post("/atualizacao.php", key, Who("1001"));
    ASSERT_EQ(offer.status, 200) << offer.head;
    ASSERT_EQ(offer.body.value("update_id", std::int64_t{0}), id);
    const Json applied{{"tipo", "ETQ_ROTULANA"}, {"codigo", "1001"}, {"update_id", id}};
    EXPECT_EQ(api.Post("/atualizacao_marcar.php", key, applied).status, 200);
    const Json read{{"tipo", "ETQ_ROTULANA"}, {"codigo", "1001"}, {"ids", Json::array()}};
    EXPECT_EQ(api.Post("/mensagem_lida.php", key, read).status, 200);
    EXPECT_EQ(api.Post("/mensagem_lida.php", key, read).status, 429); // the third write of the minute
    const std::string update = "update_id=\"" + std::to_string(id) + "\",product=\"ETQ_ROTULANA\"";
    ExpectEventually(prom,
                     {
                         {"up{job=\"velmora\"}", 1, false},
                         {"velmora_api_requests_total{endpoint=\"atualizacao.php\",status=\"200\"}", 1, false},
                         {"velmora_api_requests_total{endpoint=\"atualizacao_marcar.php\",status=\"200\"}", 1, false},
                         {"velmora_api_requests_total{endpoint=\"mensagem_lida.php\",status=\"429\"}", 1, false},
                         {"velmora_api_rate_limited_total{limit=\"writes_per_address\"}", 1, false},
                         {"velmora_api_rate_limited_total{limit=\"writes_per_key\"}", 0, false},
                         {"velmora_api_request_duration_seconds_count{endpoint=\"atualizacao_marcar.php\"}", 1, false},
                         {"velmora_api_request_duration_seconds_bucket{endpoint=\"atualizacao.php\",le=\"+Inf\"}", 1,
                          false},
                         {"velmora_api_database_wait_seconds_count", 3, true},
                         {"velmora_api_update_offers_total{" + update + "}", 1, false},
                         {"velmora_api_update_applied_total{" + update + "}", 1, false},
                         {"velmora_api_update_failure_reports_total{" + update + "}", 0, false},
                         {"velmora_api_update_rollout_ratio{" + update + "}", 1, false},
                         {"velmora_api_update_paused{" + update + "}", 0, false},
                         {"velmora_api_connections_accepted_total", 4, true},
                         {"velmora_api_database_free_minimum_bytes", 100.0 * 1024 * 1024, false},
                     },
                     api.Log() + prom.Log());

    const Command paused = Rollout(id, "--pausar");
    ASSERT_EQ(paused.exitCode, 0) << paused.output;
    ExpectEventually(prom,
                     {
                         {"velmora_api_update_paused{" + update + "}", 1, false},
                         {"velmora_api_update_paused_automatically{" + update + "}", 0, false},
                         {"velmora_api_update_withdrawn{" + update + "}", 0, false},
                     },
                     api.Log());
    const Command withdrawn = Rollout(id, "--retirar");
    ASSERT_EQ(withdrawn.exitCode, 0) << withdrawn.output;
    ExpectEventually(prom, {{"velmora_api_update_withdrawn{" + update + "}", 1, false}}, api.Log());
}

// What clients send (paths, methods) never becomes a label value, and promtool's lint finds
// nothing in a scrape. The listener answers GET /metrics alone.
TEST_P(MetricsTest, ExpositionPassesPromtoolAndItsLabelsComeFromFixedSets)
{
    const int metricsPort = FreePort();
    ServeChild api(db, dir, {"--metricas", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(api.Ready()) << api.Log();
    EXPECT_EQ(api.Post("/atualizacao.php", key, Who("1001")).status, 200);
    std::smatch listening;
    const std::string log = api.Log();
    ASSERT_TRUE(std::regex_search(log, listening, std::regex("servindo em http://127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const int port = std::stoi(listening[1]);
    const std::vector<std::string> hostile = {
        "GET /%22%7D%0Aevil 1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /a\"b\\c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "BREW /atualizacao.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /pacotes/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /pacotes/1-00000000000000000000000000000000.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /mensagens.php?x=\"y HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
        "garbage\r\n\r\n",
    };
    for (const std::string& request : hostile) {
        SCOPED_TRACE(request);
        EXPECT_NE(Parse(Exchange(port, request)).status, 0);
    }
    HttpReply scrape;
    ASSERT_TRUE(WaitUntil([&] {
        scrape = Get(metricsPort, "/metrics");
        return scrape.body.find("endpoint=\"pacotes\",status=\"404\"") != std::string::npos;
    })) << scrape.body;
    EXPECT_NE(scrape.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
        << scrape.head;

    const std::set<std::string> endpoints = {"atualizacao.php",        "mensagens.php",         "mensagem_lida.php",
                                             "atualizacao_marcar.php", "atualizacao_falha.php", "pacotes",
                                             "healthz",                "readyz",                "outro"};
    const std::regex label("(endpoint|status)=\"([^\"]*)\"");
    const std::regex status("[1-5][0-9][0-9]|[1-5]xx");
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(scrape.body.begin(), scrape.body.end(), label); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[1], value = (*it)[2];
        seen.insert(value);
        if (name == "endpoint")
            EXPECT_TRUE(endpoints.count(value)) << value;
        else
            EXPECT_TRUE(std::regex_match(value, status)) << value;
    }
    for (const char* expected : {"atualizacao.php", "mensagens.php", "pacotes", "outro"})
        EXPECT_TRUE(seen.count(expected)) << expected << "\n" << scrape.body;

    const std::string file = dir + "/scrape.txt";
    WriteFile(file, scrape.body);
    const ProgramRun lint = RunProgram("/bin/sh", {"-c", Which("promtool") + " check metrics < '" + file + "'"}, true);
    EXPECT_EQ(lint.exitCode, 0) << lint.out;
    EXPECT_EQ(lint.out, "") << "promtool's lint";

    struct Case {
        const char* request;
        int status;
        const char* inHead;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "version=0.0.4"},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "version=0.0.4"},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "version=0.0.4"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405,
         "\r\nAllow: GET, HEAD"},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "\r\nAllow: GET, HEAD"},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
        {"GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, ""},
        {"not http\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpReply r = Parse(Exchange(metricsPort, c.request));
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_NE(r.head.find(c.inHead), std::string::npos) << r.head;
        if (std::string(c.request).rfind("HEAD", 0) == 0)
            EXPECT_EQ(r.body, "");
    }
    // A header past the limit is refused, not read on without end.
    const HttpReply big = Parse(Exchange(
        metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
    EXPECT_EQ(big.status, 400) << big.head;
    // Keep-alive: two scrapes on one connection.
    const std::string twice = Exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                                                    "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t replies = 0;
    for (std::size_t at = twice.find("HTTP/1.1 200 OK"); at != std::string::npos; at = twice.find("HTTP/1.1 200 OK", at + 1))
        ++replies;
    EXPECT_EQ(replies, 2u);
}

// A sample's value in an exposition (-1 when it is not there).
double SampleOf(const std::string& text, const std::string& series)
{
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

// Open and refused connections and the package bytes sent are counted as they happen.
TEST_P(MetricsTest, ConnectionsAndPackageBytesAreCounted)
{
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const std::string name = store->PackageOf(id);
    const auto size = static_cast<double>(fs::file_size(store->PackageDir() + "/" + name));
    const int metricsPort = FreePort();
    ServeChild api(db, dir, {"--metricas", "127.0.0.1:" + std::to_string(metricsPort), "--max-conexoes-por-endereco",
                             "2"});
    ASSERT_TRUE(api.Ready()) << api.Log();
    std::smatch listening;
    const std::string log = api.Log();
    ASSERT_TRUE(std::regex_search(log, listening, std::regex("servindo em http://127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const int port = std::stoi(listening[1]);

    const HttpReply download = Get(port, "/pacotes/" + name);
    ASSERT_EQ(download.status, 200) << download.head;
    ASSERT_EQ(static_cast<double>(download.body.size()), size);
    std::string text;
    auto scrapeUntil = [&](const std::string& series, double value) {
        return WaitUntil([&] {
            text = Get(metricsPort, "/metrics").body;
            return SampleOf(text, series) == value;
        });
    };
    EXPECT_TRUE(scrapeUntil("velmora_api_package_sent_bytes_total", size)) << text;
    EXPECT_TRUE(scrapeUntil("velmora_api_open_connections", 0)) << text;

    // Two held connections reach the cap of one address; the third is closed at once.
    const int held[] = {ConnectLoopback(port, 10), ConnectLoopback(port, 10)};
    EXPECT_TRUE(scrapeUntil("velmora_api_open_connections", 2)) << text;
    const int third = ConnectLoopback(port, 10);
    ASSERT_GE(third, 0);
    char byte;
    EXPECT_LE(::recv(third, &byte, 1, 0), 0) << "closed without a word";
    EXPECT_TRUE(scrapeUntil("velmora_api_connections_refused_total{reason=\"max_connections_per_address\"}", 1))
        << text;
    EXPECT_EQ(SampleOf(text, "velmora_api_connections_refused_total{reason=\"max_connections\"}"), 0) << text;
    for (int fd : {held[0], held[1], third})
        ::close(fd);
    EXPECT_TRUE(scrapeUntil("velmora_api_open_connections", 0)) << text;
}

// --metricas is checked like the other listeners: a bad value, an address that is none, a
// port in use.
TEST_P(MetricsTest, BadMetricsListenerIsRefused)
{
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    struct Case {
        std::string value;
        int exitCode;
        std::string says;
    } cases[] = {
        {"127.0.0.1", 2, "--metricas deve ser HOST:PORTA"},
        {"127.0.0.1:0", 2, "--metricas deve ser HOST:PORTA"},
        {"127.0.0.1:70000", 2, "--metricas deve ser HOST:PORTA"},
        {"no.such.host:9464", 1, "--metricas: endereço inválido: no.such.host"},
        {inUse, 1, "--metricas: não foi possível escutar em " + inUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Command run = RunApi({"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(FreePort()),
                                    "--public-url", "https://x", "--plain", "--metricas", c.value});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    ::close(busy);
}

// The service in this process, counting into metrics the test reads directly, with short
// handshake and header deadlines.
class MetricsHooksTest : public ServiceTest {
protected:
    void Configure(ServeOptions& o) override
    {
        o.metrics = &metrics;
        o.handshakeTimeout = std::chrono::milliseconds(300);
        o.headerTimeout = std::chrono::milliseconds(300);
    }
    // Waits until the service closed the connection (it answers no TLS in plain text).
    static bool ClosedByService(int fd)
    {
        char buf[512];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;)
            if (n < 0)
                return errno == ECONNRESET;
        return true;
    }
    std::uint64_t Refusals(Refused why) { return metrics.Read().refused[static_cast<std::size_t>(why)]; }
    ServiceMetrics metrics;
};

// A connection that never starts its handshake, and one that speaks plain HTTP to the TLS
// listener, are counted apart; an answered request is counted by endpoint and status, and
// its wait for a database thread. With PostgreSQL stopped, a write is answered 503 and
// counted as the database's.
TEST_P(MetricsHooksTest, RefusalsWaitsAndUnavailableDatabaseAreCounted)
{
    const int silent = ConnectLoopback(service->Port(), 20);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(ClosedByService(silent));
    ::close(silent);
    EXPECT_TRUE(WaitUntil([&] { return Refusals(Refused::HandshakeTimeout) == 1; }));

    const int plain = ConnectLoopback(service->Port(), 20);
    ASSERT_GE(plain, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(plain, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ClosedByService(plain));
    ::close(plain);
    EXPECT_TRUE(WaitUntil([&] { return Refusals(Refused::TlsHandshake) == 1; }));
    EXPECT_EQ(Refusals(Refused::HandshakeTimeout), 1u);
    EXPECT_EQ(Refusals(Refused::ReadTimeout), 0u);

    const Json read{{"tipo", "ETQ_ROTULANA"}, {"codigo", "1001"}, {"ids", Json::array()}};
    EXPECT_EQ(Post("/mensagem_lida.php", read).status, 200);
    const auto endpoint = static_cast<std::size_t>(Endpoint::MensagemLida);
    // Counted once the reply's write completed, which may be just after the client read it.
    auto answered = [&](unsigned status) {
        return WaitUntil([&] { return metrics.Read().requests[endpoint][ServiceMetrics::StatusSlot(status)] == 1; });
    };
    EXPECT_TRUE(answered(200));
    ServiceMetrics::Totals t = metrics.Read();
    EXPECT_GE(t.dbStarted, 1u);
    EXPECT_EQ(t.dbQueued, t.dbStarted);
    if (GetParam() != Db::Postgres)
        return;
    std::string err;
    ASSERT_TRUE(pg->StopServer(err)) << err;
    EXPECT_EQ(Post("/mensagem_lida.php", read).status, 503);
    EXPECT_TRUE(answered(503));
    t = metrics.Read();
    EXPECT_EQ(t.dbUnavailable[static_cast<std::size_t>(DbUnavailable::Database)], 1u);
    EXPECT_EQ(t.dbUnavailable[static_cast<std::size_t>(DbUnavailable::QueueLimit)], 0u);
    ASSERT_TRUE(pg->StartServer(err)) << err;
}

INSTANTIATE_TEST_SUITE_P(Backends, MetricsHooksTest, ::testing::ValuesIn(kBackends), BackendName);

INSTANTIATE_TEST_SUITE_P(Backends, MetricsTest, ::testing::ValuesIn(kBackends), BackendName);

// The text format's rules: label values and help texts escaped, a histogram's buckets
// cumulative up to +Inf, with its _sum and _count.
TEST(MetricsExposition, EscapesAndWritesHistogramsCumulatively)
{
    struct Case {
        const char* raw;
        const char* label;
        const char* help;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"line\nbreak", "line\\nbreak", "line\\nbreak"},
        {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(Exposition::EscapeLabel(c.raw), c.label);
        EXPECT_EQ(Exposition::EscapeHelp(c.raw), c.help);
    }
    Exposition x;
    x.Family("t_seconds", "Help with \\ and\nline.", "histogram");
    const double bounds[] = {0.005, 0.5, 1};
    const std::uint64_t counts[] = {2, 0, 3, 4};
    x.Histogram("t_seconds", {{"endpoint", "a\"b"}}, bounds, 3, counts, 12.25);
    EXPECT_EQ(x.Text(), "# HELP t_seconds Help with \\\\ and\\nline.\n"
                        "# TYPE t_seconds histogram\n"
                        "t_seconds_bucket{endpoint=\"a\\\"b\",le=\"0.005\"} 2\n"
                        "t_seconds_bucket{endpoint=\"a\\\"b\",le=\"0.5\"} 2\n"
                        "t_seconds_bucket{endpoint=\"a\\\"b\",le=\"1\"} 5\n"
                        "t_seconds_bucket{endpoint=\"a\\\"b\",le=\"+Inf\"} 9\n"
                        "t_seconds_sum{endpoint=\"a\\\"b\"} 12.25\n"
                        "t_seconds_count{endpoint=\"a\\\"b\"} 9\n");
    EXPECT_EQ(Exposition::Number(0.0005), "0.0005");
    EXPECT_EQ(Exposition::Number(1e20), "1e+20");
    EXPECT_EQ(Exposition::Number(2.5), "2.5");
    EXPECT_EQ(Exposition::Number(60), "60");
    EXPECT_EQ(Exposition::Number(0.000123456789), "0.000123456789");
    EXPECT_EQ(Exposition::Number(1.0 / 0.0), "+Inf");
}

// Paths map to the fixed endpoint set, statuses to codes or classes, and counts bumped from
// many threads at once add up exactly, in the right bucket.
TEST(MetricsCounters, MapToFixedSetsAndAddUpAcrossThreads)
{
    const std::pair<const char*, Endpoint> paths[] = {
        {"/atualizacao.php", Endpoint::Atualizacao},
        {"/mensagens.php", Endpoint::Mensagens},
        {"/mensagem_lida.php", Endpoint::MensagemLida},
        {"/atualizacao_marcar.php", Endpoint::AtualizacaoMarcar},
        {"/atualizacao_falha.php", Endpoint::AtualizacaoFalha},
        {"/pacotes/1-0123456789abcdef0123456789abcdef.zip", Endpoint::Pacotes},
        {"/healthz", Endpoint::Healthz},
        {"/readyz", Endpoint::Readyz},
        {"/pacotes", Endpoint::Outro},
        {"/atualizacao.php/", Endpoint::Outro},
        {"atualizacao.php", Endpoint::Outro},
        {"/ATUALIZACAO.PHP", Endpoint::Outro},
        {"-", Endpoint::Outro},
        {"", Endpoint::Outro},
    };
    for (const auto& [path, endpoint] : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(EndpointOfPath(path), endpoint);
    }
    const std::pair<unsigned, const char*> statuses[] = {{200, "200"}, {429, "429"}, {507, "507"}, {302, "3xx"},
                                                         {418, "4xx"}, {599, "5xx"}, {0, "5xx"},   {999, "5xx"}};
    for (const auto& [code, label] : statuses) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ServiceMetrics::StatusLabel(ServiceMetrics::StatusSlot(code)), label);
    }

    auto metrics = std::make_unique<ServiceMetrics>();
    constexpr int kThreads = 8, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                metrics->Request("/atualizacao.php", 200, std::chrono::microseconds(700)); // the 0.001 bucket
                metrics->PackageBytes(3);
                metrics->RateLimited(RateLimit::NewInstallations);
            }
        });
    for (auto& t : threads)
        t.join();
    const ServiceMetrics::Totals totals = metrics->Read();
    const auto e = static_cast<std::size_t>(Endpoint::Atualizacao);
    EXPECT_EQ(totals.requests[e][ServiceMetrics::StatusSlot(200)], std::uint64_t{kThreads} * kEach);
    EXPECT_EQ(totals.duration[e][1], std::uint64_t{kThreads} * kEach);
    EXPECT_EQ(totals.durationNanos[e], std::uint64_t{kThreads} * kEach * 700000);
    EXPECT_EQ(totals.packageBytes, std::uint64_t{kThreads} * kEach * 3);
    EXPECT_EQ(totals.rateLimited[static_cast<std::size_t>(RateLimit::NewInstallations)], std::uint64_t{kThreads} * kEach);
    const std::string text = RenderMetrics(totals, {});
    EXPECT_NE(text.find("velmora_api_request_duration_seconds_bucket{endpoint=\"atualizacao.php\",le=\"0.0005\"} 0\n"
                        "velmora_api_request_duration_seconds_bucket{endpoint=\"atualizacao.php\",le=\"0.001\"} 160000\n"),
              std::string::npos)
        << text;
}

} // namespace
