// The dashboard's page on a large database: 100,000 installations, 50 updates, 1,000,000
// reports (applied and failed, each offered first), 10 messages read 100,000 times.
// Prints the page's time to first byte and total (target: at most 200 ms), then the API's
// update-check latency under a steady load without and with the page reloaded in a loop
// (target: p99 with at most 1.2 times p99 without). Phases alternate, since the machine may
// be busy with other work.
//   bench_painel [--phase-seconds 5] [--rounds 6] [--rate 400] [--keep]   (--keep: the database stays, its path printed)
#include "bench/run_capture.h"
#include "server/store_internal.h"
#include "tests/support/loopback.h"
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInstallations = 100000, kUpdates = 50, kReportsPerUpdate = 20000, kMessages = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


void Exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

// Rows straight into the tables the service writes; the database's triggers keep the
// dashboard's summaries as they would for reports that came through the API.
void Fill(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA synchronous = OFF");
    Exec(db, "BEGIN");
    const std::time_t now = std::time(nullptr);
    auto run = [&](const char* sql, auto&& bind, int rows) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        for (int i = 0; i < rows; ++i) {
            bind(s, i);
            if (sqlite3_step(s) != SQLITE_DONE) {
                std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    };
    auto text = [](sqlite3_stmt* s, int col, const std::string& v) {
        sqlite3_bind_text(s, col, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // Installations over 60 days, each last seen some days after its first visit.
    run("INSERT INTO installations(product_id, codigo, first_seen, last_seen, requests) VALUES(1, ?, ?, ?, 5)",
        [&](sqlite3_stmt* s, int i) {
            const std::time_t first = now - static_cast<std::time_t>((i % 60) * 86400 + i % 86400);
            text(s, 1, std::to_string(1000000 + i));
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(first));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(std::min(now, first + (i % 7) * 86400)));
        },
        kInstallations);
    run("INSERT INTO updates(id, product_id, package, size, mensagem, for_all, created_at, percent, state, "
        "pause_failures) VALUES(?, 1, ?, 1000, 'Nova versão', 1, ?, 1000000, 'ativa', 1000000)",
        [&](sqlite3_stmt* s, int i) {
            sqlite3_bind_int(s, 1, i + 1);
            text(s, 2, std::to_string(i + 1) + "-00000000000000000000000000000000.zip");
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(now - (kUpdates - i) * 86400));
        },
        kUpdates);
    // Each update reported by 20,000 installations over its first days: 95 % applied it, 5 % failed.
    run("INSERT INTO offered(update_id, codigo, first_at) VALUES(?, ?, ?)",
        [&](sqlite3_stmt* s, int i) {
            const int u = i / kReportsPerUpdate, k = i % kReportsPerUpdate;
            sqlite3_bind_int(s, 1, u + 1);
            text(s, 2, std::to_string(1000000 + (u * 1999 + k) % kInstallations));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(now - (kUpdates - u) * 86400 + k * 10));
        },
        kUpdates * kReportsPerUpdate);
    run("INSERT INTO applied(update_id, product_id, codigo, applied_at) VALUES(?, 1, ?, ?)",
        [&](sqlite3_stmt* s, int i) {
            const int u = i / (kReportsPerUpdate * 95 / 100), k = i % (kReportsPerUpdate * 95 / 100);
            sqlite3_bind_int(s, 1, u + 1);
            text(s, 2, std::to_string(1000000 + (u * 1999 + k) % kInstallations));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(now - (kUpdates - u) * 86400 + k * 10 + 60));
        },
        kUpdates * kReportsPerUpdate * 95 / 100);
    run("INSERT INTO update_failures(update_id, product_id, codigo, failures, exit_code, erro, last_at, seq) "
        "VALUES(?, 1, ?, 2, 20, 'Erro ao baixar: <tempo esgotado> & \"rede\"', ?, ?)",
        [&](sqlite3_stmt* s, int i) {
            const int per = kReportsPerUpdate * 5 / 100, u = i / per, k = kReportsPerUpdate * 95 / 100 + i % per;
            sqlite3_bind_int(s, 1, u + 1);
            text(s, 2, std::to_string(1000000 + (u * 1999 + k) % kInstallations));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(now - (kUpdates - u) * 86400 + k * 10 + 60));
            sqlite3_bind_int(s, 4, i % per + 1);
        },
        kUpdates * kReportsPerUpdate * 5 / 100);
    run("INSERT INTO messages(id, product_id, codigo, texto, created_at) VALUES(?, 1, NULL, 'Aviso <importante>', ?)",
        [&](sqlite3_stmt* s, int i) {
            sqlite3_bind_int(s, 1, i + 1);
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(now - i * 3600));
        },
        kMessages);
    run("INSERT INTO message_reads(message_id, codigo, read_at) VALUES(?, ?, ?)",
        [&](sqlite3_stmt* s, int i) {
            sqlite3_bind_int(s, 1, i / 10000 + 1);
            text(s, 2, std::to_string(1000000 + i % kInstallations));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(now));
        },
        kMessages * 10000);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

// One TLS connection to loopback, kept alive; the certificate is the bench's own.
class TlsClient {
public:
    explicit TlsClient(int port)
    {
        static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        m_ssl = SSL_new(ctx);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        m_ok = SSL_connect(m_ssl) == 1;
    }
    ~TlsClient()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        ::close(m_fd);
    }
    bool Ok() const { return m_ok; }

    struct Reply {
        int status = 0;
        std::string head, body;
        double firstByteMs = 0, totalMs = 0;
    };
    // Sends the request and reads one reply with a Content-Length.
    Reply Exchange(const std::string& request)
    {
        Reply r;
        const auto start = Clock::now();
        if (!m_ok || SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) <= 0)
            return r;
        std::string got;
        char buf[65536];
        std::size_t headEnd = std::string::npos, want = 0;
        for (;;) {
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n <= 0) {
                m_ok = false;
                return r;
            }
            if (got.empty())
                r.firstByteMs = Ms(Clock::now() - start);
            got.append(buf, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = got.substr(0, headEnd);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const auto cl = lower.find("content-length:");
                want = headEnd + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
            }
            if (headEnd != std::string::npos && got.size() >= want)
                break;
        }
        r.totalMs = Ms(Clock::now() - start);
        r.status = std::atoi(got.c_str() + 9);
        r.head = got.substr(0, headEnd);
        r.body = got.substr(headEnd + 4);
        return r;
    }

private:
    int m_fd = -1;
    SSL* m_ssl = nullptr;
    bool m_ok = false;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    int phaseSeconds = 5, rounds = 6, rate = 400;
    bool keep = false;
    for (int i = 1; i < argc; ++i)
        keep = keep || !std::strcmp(argv[i], "--keep");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--phase-seconds"))
            phaseSeconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rate"))
            rate = std::atoi(argv[i + 1]);
    }
    const std::string api = std::string(VELMORA_BIN_DIR) + "/velmora-api";
    char tmpl[] = "/tmp/velmora-painel-bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    RunCapture({api, "init", "--db", db});
    const std::string key = RunCapture({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    const auto fillStart = Clock::now();
    Fill(db);
    std::printf("database: %d installations, %d updates, %d reports (and as many offers), %d reads; filled in %.1f s\n",
                kInstallations, kUpdates, kUpdates * kReportsPerUpdate, kMessages * 10000,
                Ms(Clock::now() - fillStart) / 1000);

    const auto& ca = velmora::testsupport::TrustedTestCa();
    const int apiPort = velmora::testsupport::UnusedLoopbackPort(), painelPort = velmora::testsupport::UnusedLoopbackPort();
    const pid_t server = ::fork();
    if (server == 0) {
        const std::string log = dir + "/serve.log";
        std::freopen(log.c_str(), "w", stderr);
        ::execl(api.c_str(), api.c_str(), "serve", "--db", db.c_str(), "--listen",
                ("127.0.0.1:" + std::to_string(apiPort)).c_str(), "--public-url", "https://localhost", "--cert",
                ca.server.certPem.c_str(), "--key", ca.server.keyPem.c_str(), "--painel",
                ("127.0.0.1:" + std::to_string(painelPort)).c_str(), "--escritas-por-minuto-por-endereco", "1000000",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string link = RunCapture({api, "painel-link", "--db", db, "--url", "https://localhost"});
    const std::string target = link.substr(link.find("/entrar"));
    std::string cookie;
    {
        TlsClient c(painelPort);
        const auto r = c.Exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const auto at = r.head.find("painel_sessao=");
        if (r.status != 303 || at == std::string::npos) {
            std::fprintf(stderr, "sign-in failed: %d\n%s\n", r.status, r.head.c_str());
            ::kill(server, SIGTERM);
            return 1;
        }
        cookie = r.head.substr(at, r.head.find(';', at) - at);
    }
    const std::string pageRequest = "GET / HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";

    // The page alone, each load after the second its data is kept: read and drawn anew.
    {
        TlsClient c(painelPort);
        std::vector<double> first, total;
        std::size_t bytes = 0;
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            const auto r = c.Exchange(pageRequest);
            if (r.status != 200) {
                std::fprintf(stderr, "page: status %d\n", r.status);
                break;
            }
            bytes = r.body.size();
            first.push_back(r.firstByteMs);
            total.push_back(r.totalMs);
        }
        std::printf("page (%zu bytes, %zu loads): time to first byte median %.1f ms, p90 %.1f ms; total median %.1f ms, "
                    "p90 %.1f ms, max %.1f ms (target <= 200 ms)\n",
                    bytes, total.size(), Percentile(first, 0.5), Percentile(first, 0.9), Percentile(total, 0.5),
                    Percentile(total, 0.9), Percentile(total, 1.0));
    }

    // The API's update checks at a steady rate, without and with the page reloaded in a loop.
    auto loadPhase = [&](bool reload, int& reloads) {
        std::atomic<bool> stop{false};
        std::thread reloader;
        std::atomic<int> pages{0};
        if (reload)
            reloader = std::thread([&] {
                TlsClient c(painelPort);
                while (!stop && c.Exchange(pageRequest).status == 200)
                    ++pages;
            });
        std::vector<double> latencies;
        std::mutex m;
        std::vector<std::thread> clients;
        const int threads = 4;
        for (int t = 0; t < threads; ++t)
            clients.emplace_back([&, t] {
                TlsClient c(apiPort);
                std::vector<double> mine;
                const auto interval = std::chrono::microseconds(1000000LL * threads / std::max(rate, 1));
                auto next = Clock::now();
                const auto end = Clock::now() + std::chrono::seconds(phaseSeconds);
                for (int i = 0; Clock::now() < end; ++i) {
                    next += interval;
                    const std::string body = "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\""
                                           + std::to_string(1000000 + (t * 7919 + i * 104729) % kInstallations) + "\"}";
                    const auto r = c.Exchange("POST /atualizacao.php HTTP/1.1\r\nHost: localhost\r\nX-App-Key: " + key
                                              + "\r\nContent-Type: application/json\r\nContent-Length: "
                                              + std::to_string(body.size()) + "\r\n\r\n" + body);
                    if (r.status == 200)
                        mine.push_back(r.totalMs);
                    std::this_thread::sleep_until(next);
                }
                std::lock_guard lock(m);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        for (auto& c : clients)
            c.join();
        stop = true;
        if (reloader.joinable())
            reloader.join();
        reloads = pages;
        return latencies;
    };
    std::vector<double> without, with;
    for (int round = 0; round < rounds; ++round) {
        int reloads = 0;
        auto a = loadPhase(false, reloads);
        std::printf("API without the page: %zu checks, p50 %.2f ms, p99 %.2f ms\n", a.size(), Percentile(a, 0.5),
                    Percentile(a, 0.99));
        without.insert(without.end(), a.begin(), a.end());
        auto b = loadPhase(true, reloads);
        std::printf("API with the page reloaded (%d loads): %zu checks, p50 %.2f ms, p99 %.2f ms\n", reloads, b.size(),
                    Percentile(b, 0.5), Percentile(b, 0.99));
        with.insert(with.end(), b.begin(), b.end());
    }
    const double p99Without = Percentile(without, 0.99), p99With = Percentile(with, 0.99);
    std::printf("API p99 at %d checks/s: %.2f ms without, %.2f ms with the page in a loop: %.2fx (target <= 1.2x); "
                "%u cores\n",
                rate, p99Without, p99With, p99Without > 0 ? p99With / p99Without : 0.0,
                std::thread::hardware_concurrency());
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    if (keep)
        std::printf("database kept: %s\n", db.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
