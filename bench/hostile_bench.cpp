// velmora-api (--plain, loopback) under hostile load: idle connections and slow-header
// connections held open while one normal client sends requests one after another. Prints
// the normal client's latency percentiles and the service's memory.
//   bench_hostile [--idle 10000] [--slow 1000] [--seconds 8]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Kilobytes of a /proc/PID/status line ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    int idleCount = 10000, slowCount = 1000, seconds = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--idle")
            idleCount = v;
        else if (a == "--slow")
            slowCount = v;
        else if (a == "--seconds")
            seconds = v;
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(idleCount + slowCount + 100)) {
        std::fprintf(stderr, "descriptor limit %lu too low for %d connections\n",
                     static_cast<unsigned long>(files.rlim_cur), idleCount + slowCount);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/velmora-hostile-bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string api = std::string(VELMORA_BIN_DIR) + "/velmora-api", db = dir + "/api.db";
    Capture(api + " init --db " + db);
    const std::string key = Capture(api + " add-product --db " + db + " --tipo ETQ_ROTULANA");
    const int port = 26000 + static_cast<int>(::getpid() % 4000);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string caps = std::to_string(idleCount + slowCount + 100);
    std::vector<std::string> args{api, "serve", "--db", db, "--listen", listen, "--public-url", "https://x", "--plain",
                                  "--max-conexoes", caps, "--max-conexoes-por-endereco", caps};
    std::vector<char*> argvServe;
    for (auto& a : args)
        argvServe.push_back(a.data());
    argvServe.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t server = -1;
    if (posix_spawn(&server, api.c_str(), &fa, nullptr, argvServe.data(), environ) != 0)
        return 1;
    int probe = -1;
    for (int i = 0; i < 100 && (probe = Connect(port)) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (probe < 0)
        return 1;
    ::close(probe);
    const long baseKb = StatusKb(server, "VmRSS:");

    std::vector<int> idle, slow;
    for (int i = 0; i < idleCount; ++i)
        if (const int fd = Connect(port); fd >= 0)
            idle.push_back(fd);
    for (int i = 0; i < slowCount; ++i) {
        if (const int fd = Connect(port); fd >= 0) {
            const char* start = "POST /atualizacao.php HTTP/1.1\r\nX-Slow: ";
            ::send(fd, start, std::strlen(start), MSG_NOSIGNAL);
            slow.push_back(fd);
        }
    }

    const std::string body = "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\"}";
    const std::string request = "POST /atualizacao.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key
                              + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                              + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string expected = "{\"tem_atualizacao\":false}";
    int normal = Connect(port);
    std::vector<double> ms;
    long peakKb = 0;
    int failures = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto lastDrip = Clock::now();
    while (Clock::now() < end && normal >= 0) {
        if (Clock::now() - lastDrip > std::chrono::seconds(1)) { // one header byte a second each
            for (int fd : slow)
                ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            lastDrip = Clock::now();
            peakKb = std::max(peakKb, StatusKb(server, "VmRSS:"));
        }
        const auto t0 = Clock::now();
        ::send(normal, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        while (got.find(expected) == std::string::npos) {
            pollfd p{normal, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (::poll(&p, 1, 5000) <= 0 || (n = ::recv(normal, buf, sizeof buf, 0)) <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find(expected) == std::string::npos) {
            ++failures;
            ::close(normal);
            normal = Connect(port);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    peakKb = std::max(peakKb, StatusKb(server, "VmRSS:"));
    const long hwmKb = StatusKb(server, "VmHWM:");
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("held: %zu idle, %zu slow-header connections (of %d, %d)\n", idle.size(), slow.size(), idleCount,
                slowCount);
    std::printf("normal client: %zu requests in %d s, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms)\n",
                ms.size(), seconds, failures, pct(0.50), pct(0.99), ms.empty() ? 0.0 : ms.back());
    std::printf("service memory: %.1f MB at start, %.1f MB peak RSS sampled, %.1f MB high-water mark (target < 200 MB)\n",
                baseKb / 1024.0, peakKb / 1024.0, hwmKb / 1024.0);

    for (int fd : idle)
        ::close(fd);
    for (int fd : slow)
        ::close(fd);
    if (normal >= 0)
        ::close(normal);
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::printf("service exit after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
