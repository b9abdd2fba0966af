// The connect time-out counts from the end of the name resolution, as WinHTTP counts it: a
// resolver slower than the time-out does not fail a server that then answers at once. The
// resolver is real: glibc asks a small DNS server on loopback that holds each answer back,
// named in a resolv.conf bound over the system's in a mount namespace of a child process.
#include "net/http_client.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace velmora::testsupport;

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif
#ifndef VELMORA_UNDER_ASAN
#define VELMORA_UNDER_ASAN 0
#endif

namespace {

constexpr const char* kResolverAddress = "127.0.0.77"; // a loopback address of its own
constexpr int kSkip = 77;

// Answers every A question with 127.0.0.1 and any other with no record, none before delay
// has passed since the first question (glibc asks for A and AAAA at once or one after the
// other: either way the name takes delay to resolve).
class SlowDns {
public:
    explicit SlowDns(std::chrono::milliseconds delay) : m_delay(delay) {}
    ~SlowDns()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Start()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        ::inet_pton(AF_INET, kResolverAddress, &addr.sin_addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    int Questions() const { return m_questions; }
    int Answers() const { return m_answers; }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17)
                continue;
            if (m_questions++ == 0)
                m_due = std::chrono::steady_clock::now() + m_delay;
            const auto due = m_due;
            // The question: its name's labels, then type and class.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(n) && q[end] != 0)
                end += q[end] + 1;
            end += 5;
            if (end > static_cast<std::size_t>(n))
                continue;
            const bool a = q[end - 4] == 0 && q[end - 3] == 1;
            std::string reply(reinterpret_cast<char*>(q), end);
            reply[2] = static_cast<char>(0x81); // an answer, recursion desired and available
            reply[3] = static_cast<char>(0x80);
            reply[6] = 0;
            reply[7] = a ? 1 : 0;
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (a)
                reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7F\x00\x00\x01", 16);
            while (!m_stop && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (m_stop)
                break;
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            ++m_answers;
        }
    }

    std::chrono::milliseconds m_delay;
    std::chrono::steady_clock::time_point m_due;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_questions{0};
    std::atomic<int> m_answers{0};
    std::thread m_thread;
};

struct Outcome {
    bool skipped = false;
    bool ok = false;
    std::string said; // the body, or the error
    int questions = 0;
    int answers = 0; // given by the resolver before the request ended
};

// A POST to other.example (resolved by a SlowDns of delay) from a child process that sees
// a resolv.conf naming only that server.
Outcome PostThroughSlowResolver(std::chrono::milliseconds delay, int port, const net::RequestOptions& options)
{
    Outcome out;
    SlowDns dns(delay);
    if (::geteuid() != 0 || !dns.Start()) {
        out.skipped = true;
        return out;
    }
    char conf[] = "/tmp/velmora-resolv.XXXXXX";
    const int confFd = ::mkstemp(conf);
    if (confFd < 0) {
        out.said = "mkstemp failed";
        return out;
    }
    ::close(confFd);
    std::ofstream(conf) << "nameserver " << kResolverAddress << "\noptions timeout:30 attempts:1\n";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ::unlink(conf);
        out.said = "pipe failed";
        return out;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kSkip);
        // The resolver state the parent may have read is inherited: read the bound file now.
        if (::res_init() != 0)
            ::_exit(kSkip);
        const net::HttpReply reply
            = net::PostJson("https://other.example:" + std::to_string(port) + "/x", {}, "{}", options);
        const std::string said = reply.ok ? reply.body : reply.error;
        (void)!::write(pipeFds[1], said.data(), said.size());
        ::_exit(reply.ok ? 0 : 1);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    for (ssize_t n; child > 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    const bool ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    out.answers = dns.Answers();
    ::unlink(conf);
    out.skipped = ended && WEXITSTATUS(status) == kSkip;
    out.ok = ended && WEXITSTATUS(status) == 0;
    out.questions = dns.Questions();
    return out;
}

} // namespace

// The resolution may take both time-outs together, as WinHTTP's may; the connect time-out
// and the silence of the read time-out start only after it.
TEST(SlowNameResolution, ConnectTimeOutStartsOnceTheNameIsResolved)
{
#if VELMORA_UNDER_ASAN
    // The child is forked from a process with threads and then starts libcurl's resolver
    // thread; under AddressSanitizer that thread can hang on a lock held at the fork.
    GTEST_SKIP() << "forks a threaded process: run in the build without sanitizers";
#endif
    const TestCa& ca = TrustedTestCa();
    // The certificate signed for another name: the name the slow resolver answers for.
    TestHttpsServer server(ca.wrongHost,
                           [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{\"ok\":true}"); });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    const net::RequestOptions options{2500, 2500, 16};
    const struct Case {
        const char* name;
        int delayMs;
        std::string said; // the reply's body or the error
    } cases[] = {
        {"slower than either time-out", 3000, "{\"ok\":true}"},
        {"slower than both together", 8000, "Host name resolution for \"other.example\" failed."},
    };
    std::size_t answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = PostThroughSlowResolver(std::chrono::milliseconds(c.delayMs), server.Port(), options);
        if (out.skipped)
            GTEST_SKIP() << "needs root, " << kResolverAddress << ":53 and a mount namespace";
        EXPECT_GE(out.questions, 1) << "the name went through the slow resolver";
        EXPECT_EQ(out.said, c.said);
        EXPECT_EQ(out.ok, c.said == "{\"ok\":true}");
        answered += out.ok;
        if (!out.ok)
            EXPECT_EQ(out.answers, 0) << "the request ended without waiting for the resolver";
        EXPECT_EQ(server.Requests().size(), answered);
    }
}
