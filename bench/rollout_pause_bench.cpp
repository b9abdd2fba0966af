// How long a failing update is still offered once it is past its failure limit: two
// velmora-api instances (--plain, loopback) on one database, installations asking both
// without pause, the reports going to the first. Prints, per instance, the time from the
// report that crossed the limit to the last offer of the update (target: at most 1 s).
//   bench_rollout_pause [--runs 3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/run_capture.h"
#include "tests/support/api_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using velmora::testsupport::PostOnce;

pid_t Serve(const std::string& api, const std::string& db, int port, const std::string& log)
{
    return velmora::testsupport::SpawnLogged(api,
                                             {"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port),
                                              "--public-url", "https://x", "--plain",
                                              // every installation here asks from one address
                                              "--escritas-por-minuto-por-endereco", "1000000",
                                              "--instalacoes-novas-por-hora-por-endereco", "1000000",
                                              "--relatos-por-rede", "1000000"},
                                             log);
}

bool Ready(const std::string& log)
{
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("servindo") != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
    ::signal(SIGPIPE, SIG_IGN);
    const std::string api = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin/velmora-api";
    char tmpl[] = "/tmp/velmora-rollout-bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    RunCapture({api, "init", "--db", db}, true);
    const std::string key = RunCapture({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}, true);
    std::FILE* zip = std::fopen((dir + "/p.zip").c_str(), "wb");
    const char emptyZip[22] = {'P', 'K', 5, 6}; // an archive with no members
    std::fwrite(emptyZip, 1, sizeof emptyZip, zip);
    std::fclose(zip);
    RunCapture({api, "keygen", "--out", dir + "/assinatura.pem"}, true);

    const int ports[2] = {23000 + static_cast<int>(::getpid() % 3000), 26000 + static_cast<int>(::getpid() % 3000)};
    pid_t servers[2];
    for (int i = 0; i < 2; ++i) {
        const std::string log = dir + "/serve-" + std::to_string(i) + ".log";
        servers[i] = Serve(api, db, ports[i], log);
        for (int t = 0; t < 100 && !Ready(log); ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::vector<double> worst[2];
    for (int run = 0; run < runs; ++run) {
        // 20 reports at least, more than 5 % failed: the second failure of the 20th report.
        const std::string id = RunCapture({api, "publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip",
                                           dir + "/p.zip", "--signing-key", dir + "/assinatura.pem"}, true);
        const std::string offered = "\"update_id\":" + id;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // published on both
        std::atomic<bool> stop{false};
        std::atomic<Clock::rep> lastOffer[2] = {{0}, {0}};
        std::atomic<long> checks[2] = {{0}, {0}};
        std::vector<std::thread> askers;
        for (int i = 0; i < 2; ++i)
            askers.emplace_back([&, i] {
                for (int n = 0; !stop; ++n) {
                    const std::string codigo = std::to_string(900000 + 1000 * run + n % 200);
                    const std::string reply = PostOnce(ports[i], "/atualizacao.php", key,
                                                   "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"" + codigo + "\"}");
                    if (reply.find(offered) != std::string::npos)
                        lastOffer[i] = Clock::now().time_since_epoch().count();
                    ++checks[i];
                }
            });
        auto report = [&](int n, bool failed) {
            const std::string who = "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"" + std::to_string(500000 + 1000 * run + n)
                                  + "\",\"update_id\":" + id;
            return failed ? PostOnce(ports[0], "/atualizacao_falha.php", key, who + ",\"codigo_saida\":22,\"erro\":\"x\"}")
                          : PostOnce(ports[0], "/atualizacao_marcar.php", key, who + "}");
        };
        // Only installations the update was offered to count.
        for (int n = 0; n < 20; ++n)
            PostOnce(ports[0], "/atualizacao.php", key,
                     "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"" + std::to_string(500000 + 1000 * run + n) + "\"}");
        for (int n = 0; n < 18; ++n)
            report(n, false);
        report(18, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point crossed = Clock::now();
        report(19, true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        for (auto& t : askers)
            t.join();
        for (int i = 0; i < 2; ++i) {
            const Clock::time_point last{Clock::duration(lastOffer[i].load())};
            const double ms = std::chrono::duration<double, std::milli>(last - crossed).count();
            worst[i].push_back(std::max(0.0, ms));
            std::printf("run %d, instance %d (%s): last offer %.1f ms after the crossing report (%ld checks)\n",
                        run + 1, i + 1, i == 0 ? "took the reports" : "the other", std::max(0.0, ms), checks[i].load());
        }
    }
    for (int i = 0; i < 2; ++i)
        std::printf("instance %d: worst %.1f ms over %d runs (target at most 1000 ms)\n", i + 1,
                    *std::max_element(worst[i].begin(), worst[i].end()), runs);
    std::ifstream log(dir + "/serve-0.log");
    for (std::string line; std::getline(log, line);)
        if (line.find("pausada automaticamente") != std::string::npos)
            std::printf("log: %s\n", line.c_str());
    for (pid_t pid : servers) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    fs::remove_all(dir);
    return 0;
}
