// bench_durability: kill -9 of velmora-api under a load of writes, then a count of the
// acknowledged writes that survived.
//
//   bench_durability [--seconds S] [--clients N]
//
// Clients mark messages read and report updates applied, one write per request, and
// remember every write the service acknowledged. The service is killed mid-load; the
// database is then opened and every acknowledged write looked up.
#include "bench/run_capture.h"
#include "net/http_client.h"
#include "tests/support/api_process.h"
#include "tests/support/test_ca.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool Exists(sqlite3* db, const std::string& sql, std::int64_t a, const std::string& b)
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, a);
    sqlite3_bind_text(s, 2, b.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 3, clients = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--clients"))
            clients = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string api = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin/velmora-api";
    char tmpl[] = "/tmp/velmora-durable.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    velmora::testsupport::TestCa ca;
    std::string err;
    if (!ca.Create(dir, err))
        return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    ::setenv("SSL_CERT_FILE", ca.caBundle.c_str(), 1);

    const std::string db = dir + "/api.db";
    RunCapture({api, "init", "--db", db});
    const std::string key = RunCapture({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    const int messages = 400;
    for (int i = 0; i < messages; ++i)
        RunCapture({api, "post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "m" + std::to_string(i)});
    std::FILE* zip = std::fopen((dir + "/p.zip").c_str(), "wb");
    const char emptyZip[22] = {'P', 'K', 5, 6}; // an archive with no members
    std::fwrite(emptyZip, 1, sizeof emptyZip, zip);
    std::fclose(zip);
    RunCapture({api, "keygen", "--out", dir + "/assinatura.pem"});
    RunCapture({api, "publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", dir + "/p.zip", "--signing-key",
                dir + "/assinatura.pem"});

    const int port = 21000 + static_cast<int>(::getpid() % 5000);
    const std::vector<std::string> serveArgs{"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port),
                                             "--public-url", "https://x", "--cert", ca.server.certPem, "--key", ca.server.keyPem,
                                             // one client writing as fast as it can: no limit may refuse it
                                             "--escritas-por-minuto-por-chave", "1000000", "--escritas-por-minuto-por-endereco",
                                             "1000000", "--instalacoes-novas-por-hora-por-endereco", "1000000"};
    const pid_t server = velmora::testsupport::SpawnLogged(api, serveArgs, "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string base = "https://localhost:" + std::to_string(port);
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::string>> reads, applied;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const std::vector<velmora::net::HttpHeader> headers{{"X-App-Key", key}};
            for (int n = 0; !stop; ++n) {
                const std::string codigo = std::to_string(1000 * c + n / messages);
                const std::int64_t id = 1 + n % messages;
                const bool report = n % messages == 0;
                const std::string path = report ? "/atualizacao_marcar.php" : "/mensagem_lida.php";
                Json body{{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}};
                if (report)
                    body["update_id"] = 1;
                else
                    body["ids"] = {id};
                ++sent;
                auto r = velmora::net::PostJson(base + path, headers, body.dump(), {1000, 2000, 0});
                if (!r.ok || r.status != 200)
                    continue; // not acknowledged (after the kill: refused connections)
                std::lock_guard lock(mutex);
                (report ? applied : reads).emplace_back(report ? 1 : id, codigo);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    stop = true;
    for (auto& t : threads)
        t.join();

    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    long lost = 0;
    for (auto& [id, codigo] : reads)
        lost += !Exists(conn, "SELECT 1 FROM message_reads WHERE message_id = ? AND codigo = ?", id, codigo);
    for (auto& [id, codigo] : applied)
        lost += !Exists(conn, "SELECT 1 FROM applied WHERE update_id = ? AND codigo = ?", id, codigo);
    sqlite3_close(conn);
    const std::size_t acked = reads.size() + applied.size();
    std::printf("requests sent %ld, writes acknowledged %zu (%zu read marks, %zu applied reports), "
                "survived kill -9: %zu, lost: %ld (target: 0)\n",
                sent.load(), acked, reads.size(), applied.size(), acked - static_cast<std::size_t>(lost), lost);
    fs::remove_all(dir);
    return lost == 0 ? 0 : 1;
}
