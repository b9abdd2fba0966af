// velmora-api against hostile clients over real loopback sockets: slow and oversized
// headers, loose lengths and codings, pipelining, ranges, slow readers, connection caps,
// refusals over TLS, forged log lines, an admin command fed by a slow pipe, and stopping;
// and the dashboard's listener against the same cases.
// Every loop is bounded and ends by itself.
#include "server/http_service.h"
#include "server/painel_http.h"
#include "server/rate_limit.h"
#include "tests/support/signing.h"
#include "server/store.h"
#include "tests/support/test_ca.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A plain TCP client that writes whatever it is told and reads what comes back.
class RawClient {
public:
    // address: an IPv4 or IPv6 literal; receiveBuffer: SO_RCVBUF before connecting (0: the default).
    explicit RawClient(int port, const std::string& address = "127.0.0.1", int receiveBuffer = 0)
    {
        sockaddr_storage a{};
        socklen_t size = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            size = sizeof *v4;
        } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            size = sizeof *v6;
        }
        m_fd = ::socket(a.ss_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        m_connected = size != 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), size) == 0;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int Fd() const { return m_fd; }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Whatever arrives within the wait, until the server closes; "closed" tells which.
    std::string Receive(std::chrono::milliseconds wait, bool* closed = nullptr)
    {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (closed)
            *closed = false;
        return got;
    }
    // One whole response (headers and a Content-Length body), or what came before the wait ended.
    std::string ReceiveResponse(std::chrono::milliseconds wait = 5000ms)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            const auto end = m_pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto cl = m_pending.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    length = std::stoul(m_pending.substr(cl + 16));
                if (m_pending.size() >= end + 4 + length) {
                    std::string one = m_pending.substr(0, end + 4 + length);
                    m_pending.erase(0, one.size());
                    return one;
                }
            }
            bool closed = false;
            m_pending += Receive(100ms, &closed);
            if (closed)
                break;
        }
        return std::exchange(m_pending, "");
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending;
};

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string BodyOf(const std::string& response)
{
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// A TLS client as a simple one is written: it sends everything with blocking writes
// (first, a pause, then second) and only then reads, until the server ends the session.
struct TlsExchange {
    bool connected = false, sent = false;
    std::string received;
};
TlsExchange SendAllThenRead(int port, const std::string& first, std::chrono::milliseconds pause = {},
                            const std::string& second = "")
{
    TlsExchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{10, 0}; // a stuck exchange fails instead of hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1
        && SSL_connect(ssl) == 1) {
        out.connected = true;
        auto writeAll = [&](const std::string& bytes) {
            for (std::size_t at = 0; at < bytes.size();) {
                const int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
                if (n <= 0)
                    return false;
                at += static_cast<std::size_t>(n);
            }
            return true;
        };
        out.sent = writeAll(first);
        if (out.sent && !second.empty()) {
            std::this_thread::sleep_for(pause);
            out.sent = writeAll(second);
        }
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            out.received.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-hostile.XXXXXX";
        dir = ::mkdtemp(tmpl);
        store = std::make_unique<Store>(dir + "/api.db", true);
        key = store->AddProduct("ETQ_ROTULANA");
        options.plain = true;
        options.publicUrl = "https://downloads.example";
        options.threads = 1; // one I/O thread: whatever holds it up shows at once
        options.headerTimeout = 600ms;
        options.bodyTimeout = 600ms;
        options.idleTimeout = 1500ms;
        logPath = dir + "/access.log";
        options.accessLog = true;
        options.logTo = std::fopen(logPath.c_str(), "w");
    }
    void Start()
    {
        service = std::make_unique<HttpService>(*store, options);
        std::string err;
        ASSERT_TRUE(service->Bind(err)) << err;
        running = std::async(std::launch::async, [this] { service->Run(); });
    }
    void TearDown() override
    {
        if (service) {
            service->Stop();
            EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
        }
        service.reset();
        store.reset();
        if (options.logTo)
            std::fclose(options.logTo);
        fs::remove_all(dir);
    }
    std::string Request(const std::string& path, const std::string& body, const std::string& extra = "")
    {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key
             + "\r\nContent-Type: application/json; charset=utf-8\r\n" + extra
             + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string Check(const char* codigo) { return Request("/atualizacao.php", Who(codigo)); }
    static std::string Who(const char* codigo)
    {
        return std::string("{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"") + codigo + "\"}";
    }

    std::string dir, key, logPath;
    ServeOptions options;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpService> service;
    std::future<void> running;
};

} // namespace

TEST_F(HostileTest, ANormalClientIsAnsweredWhileSlowHeadersAreHeldAndTheyGet408)
{
    Start();
    // Slow clients: a request line, then one header byte at a time.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(service->Port()));
        ASSERT_TRUE(slow.back()->Send("POST /atualizacao.php HTTP/1.1\r\nX-Slow: "));
    }
    RawClient normal(service->Port());
    for (int i = 0; i < 5; ++i) {
        for (auto& s : slow)
            s->Send("a");
        ASSERT_TRUE(normal.Send(Check("1")));
        const std::string reply = normal.ReceiveResponse(2000ms);
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
        EXPECT_EQ(BodyOf(reply), "{\"tem_atualizacao\":false}");
        std::this_thread::sleep_for(50ms);
    }
    // Dripping does not extend the header deadline: each slow client gets its 408 and is closed.
    for (int round = 0; round < 20; ++round) {
        for (auto& s : slow)
            s->Send("b");
        std::this_thread::sleep_for(50ms);
    }
    for (auto& s : slow) {
        bool closed = false;
        const std::string got = s->Receive(3000ms, &closed);
        EXPECT_EQ(StatusLine(got), "HTTP/1.1 408 Request Timeout");
        EXPECT_NE(got.find("TEMPO_ESGOTADO"), std::string::npos);
        EXPECT_TRUE(closed);
    }
}

TEST_F(HostileTest, LimitsAndLooseFramingGetTheirReplyAndTheConnectionClosed)
{
    Start();
    const std::string who = Who("1");
    std::string manyFields, bigField(17 * 1024, 'v');
    for (int i = 0; i < 101; ++i)
        manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
    const std::string head = "POST /atualizacao.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"101 header fields", head + manyFields + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 431 Request Header Fields Too Large"},
        {"17 KB header block", head + "X-Big: " + bigField + "\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body over 64 KiB", head + "Content-Length: 70000\r\n\r\n" + std::string(70000, ' '), "HTTP/1.1 413 Payload Too Large"},
        {"chunked body over 64 KiB", head + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + std::string(70000, ' ') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"length with letters", head + "Content-Length: 39abc\r\n\r\n" + who, "HTTP/1.1 400 Bad Request"},
        {"length with a sign", head + "Content-Length: +" + std::to_string(who.size()) + "\r\n\r\n" + who,
         "HTTP/1.1 400 Bad Request"},
        {"two equal lengths", head + "Content-Length: " + std::to_string(who.size()) + "\r\nContent-Length: "
                                  + std::to_string(who.size()) + "\r\n\r\n" + who, "HTTP/1.1 400 Bad Request"},
        {"a list of lengths", head + "Content-Length: " + std::to_string(who.size()) + ", " + std::to_string(who.size())
                                  + "\r\n\r\n" + who, "HTTP/1.1 400 Bad Request"},
        {"length and chunked", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(service->Port());
        client.Send(c.request);
        bool closed = false;
        const std::string got = client.Receive(3000ms, &closed);
        EXPECT_EQ(StatusLine(got), c.status) << got.substr(0, 300);
        EXPECT_TRUE(closed);
    }
}

TEST_F(HostileTest, OnlyExactlyChunkedIsTakenAndNothingBehindARefusedCodingIsAnswered)
{
    Start();
    const std::string who = Who("1");
    const std::string chunked = "10\r\n" + who.substr(0, 16) + "\r\n" + [&] {
        std::ostringstream size;
        size << std::hex << who.size() - 16;
        return size.str();
    }() + "\r\n" + who.substr(16) + "\r\n0\r\n\r\n";
    const std::string head = "POST /atualizacao.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key + "\r\n";
    // Each request carries a second one where a reader of another coding would see body.
    const std::string hidden = Check("2");
    struct Case {
        const char* name;
        std::string request;
    } refused[] = {
        {"gzip alone", head + "Transfer-Encoding: gzip\r\n\r\n" + hidden},
        {"chunked, identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden},
        {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked + hidden},
        {"gzip then chunked in two fields", head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked
                                                + hidden},
        {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + hidden},
        {"a longer name", head + "Transfer-Encoding: xchunked\r\n\r\n" + hidden},
        {"gzip and a length", head + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + hidden},
        {"a length and chunked", head + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + hidden},
        {"chunked in HTTP/1.0", "POST /atualizacao.php HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nX-App-Key: " + key
                                    + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + hidden},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        RawClient client(service->Port());
        ASSERT_TRUE(client.Send(c.request));
        bool closed = false;
        const std::string got = client.Receive(3000ms, &closed);
        EXPECT_EQ(StatusLine(got), "HTTP/1.1 400 Bad Request") << got;
        EXPECT_NE(got.find("REQUISICAO_INVALIDA"), std::string::npos) << got;
        EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << "one reply only: " << got;
        EXPECT_TRUE(closed);
    }
    // Exactly chunked, in any letter case, is read as the body it frames.
    for (const char* coding : {"chunked", "Chunked"}) {
        SCOPED_TRACE(coding);
        RawClient client(service->Port());
        ASSERT_TRUE(client.Send(head + "Transfer-Encoding: " + coding + "\r\n\r\n" + chunked + hidden));
        for (int i = 0; i < 2; ++i) {
            const std::string got = client.ReceiveResponse();
            EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
            EXPECT_EQ(BodyOf(got), "{\"tem_atualizacao\":false}");
        }
    }
}

TEST_F(HostileTest, RefusalsOverTlsAreReadByAClientThatSendsEverythingFirst)
{
    std::signal(SIGPIPE, SIG_IGN); // a reset connection must fail a write, not end the tests
    const TestCa& ca = TrustedTestCa();
    options.plain = false;
    options.certPem = ca.server.certPem;
    options.keyPem = ca.server.keyPem;
    Start();
    const std::string head = "POST /mensagens.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key + "\r\n";
    const std::string body(70000, ' ');
    struct Case {
        const char* name;
        int times;
        std::string first;
        std::chrono::milliseconds pause;
        std::string second;
        const char* status;
    } cases[] = {
        {"70 KB body", 20, head + "Content-Length: 70000\r\n\r\n" + body, 0ms, "", "HTTP/1.1 413 Payload Too Large"},
        {"70 KB chunked body", 10, head + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + body + "\r\n0\r\n\r\n", 0ms, "",
         "HTTP/1.1 413 Payload Too Large"},
        {"17 KB header and a body", 20,
         head + "X-Big: " + std::string(17 * 1024, 'v') + "\r\nContent-Length: 70000\r\n\r\n" + body, 0ms, "",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // Past the header time-out the client goes on sending, more than the socket buffers
        // hold, before it reads.
        {"header past its time", 3, head + "X-Slow: ", 900ms, std::string(300000, 'a'), "HTTP/1.1 408 Request Timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.times; ++i) {
            SCOPED_TRACE(i);
            const TlsExchange got = SendAllThenRead(service->Port(), c.first, c.pause, c.second);
            ASSERT_TRUE(got.connected);
            EXPECT_TRUE(got.sent) << "the service reads what it refuses before it closes";
            EXPECT_EQ(StatusLine(got.received), c.status) << got.received.substr(0, 300);
        }
    }
}

TEST_F(HostileTest, PipelinedRequestsAreAnsweredInOrder)
{
    Start();
    RawClient client(service->Port());
    ASSERT_TRUE(client.Send(Check("1") + Request("/mensagens.php", Who("2")) + "GET /pacotes/99.zip HTTP/1.1\r\nHost: x\r\n\r\n"
                            + Request("/atualizacao_marcar.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"update_id\":7}")));
    EXPECT_EQ(BodyOf(client.ReceiveResponse()), "{\"tem_atualizacao\":false}");
    EXPECT_EQ(BodyOf(client.ReceiveResponse()), "{\"ok\":true,\"mensagens\":[]}");
    EXPECT_EQ(BodyOf(client.ReceiveResponse()), "{\"ok\":false,\"erro\":\"NAO_ENCONTRADO\"}");
    EXPECT_EQ(BodyOf(client.ReceiveResponse()), "{\"ok\":false,\"erro\":\"ATUALIZACAO_DESCONHECIDA\"}");

    // A HEAD reply has its length but no body: the next reply follows its header at once.
    RawClient head(service->Port());
    ASSERT_TRUE(head.Send("HEAD /mensagens.php HTTP/1.1\r\nHost: x\r\n\r\n" + Check("1")));
    std::string got;
    for (int i = 0; i < 50 && got.find("tem_atualizacao") == std::string::npos; ++i)
        got += head.Receive(100ms);
    ASSERT_EQ(StatusLine(got), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4, 17), "HTTP/1.1 200 OK\r\n") << got;
}

TEST_F(HostileTest, RangesOfAPackage)
{
    const std::string src = dir + "/p.zip";
    std::string content;
    for (int i = 0; content.size() < 914; ++i)
        content += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(WriteFile(src, content));
    // Stored unsigned as it is: the bytes below are the file's.
    ASSERT_TRUE(WriteFile(src, BuildZip({{"rotulana", content, 0}})));
    const auto id = store->PublishUpdate("ETQ_ROTULANA", src, std::nullopt, {});
    const std::string file = ReadFile(store->PackageDir() + "/" + store->PackageOf(id));
    const std::string n = std::to_string(file.size());
    Start();
    struct Case {
        std::string range;
        const char* status;
        std::string contentRange, body;
    } cases[] = {
        {"", "HTTP/1.1 200 OK", "", file},
        {"bytes=0-9", "HTTP/1.1 206 Partial Content", "bytes 0-9/" + n, file.substr(0, 10)},
        {"bytes=10-", "HTTP/1.1 206 Partial Content", "bytes 10-" + std::to_string(file.size() - 1) + "/" + n, file.substr(10)},
        {"bytes=-10", "HTTP/1.1 206 Partial Content",
         "bytes " + std::to_string(file.size() - 10) + "-" + std::to_string(file.size() - 1) + "/" + n,
         file.substr(file.size() - 10)},
        {"bytes=-99999", "HTTP/1.1 206 Partial Content", "bytes 0-" + std::to_string(file.size() - 1) + "/" + n, file},
        {"bytes=5-99999", "HTTP/1.1 206 Partial Content", "bytes 5-" + std::to_string(file.size() - 1) + "/" + n,
         file.substr(5)},
        {"bytes=" + n + "-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + n, "{\"ok\":false,\"erro\":\"FAIXA_INVALIDA\"}"},
        {"bytes=99999-100000", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + n,
         "{\"ok\":false,\"erro\":\"FAIXA_INVALIDA\"}"},
        {"bytes=-0", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + n, "{\"ok\":false,\"erro\":\"FAIXA_INVALIDA\"}"},
        {"bytes=9-5", "HTTP/1.1 200 OK", "", file},        // not a range: ignored
        {"bytes=0-1,4-5", "HTTP/1.1 200 OK", "", file},    // several: the whole file
        {"items=0-1", "HTTP/1.1 200 OK", "", file},
    };
    RawClient client(service->Port()); // one keep-alive connection for all
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        ASSERT_TRUE(client.Send("GET /pacotes/" + store->PackageOf(id) + " HTTP/1.1\r\nHost: x\r\n"
                                + (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n"));
        const std::string got = client.ReceiveResponse();
        EXPECT_EQ(StatusLine(got), c.status);
        const auto cr = got.find("Content-Range: ");
        EXPECT_EQ(cr == std::string::npos ? "" : got.substr(cr + 15, got.find("\r\n", cr) - cr - 15), c.contentRange);
        EXPECT_EQ(BodyOf(got), c.body);
    }
}

TEST_F(HostileTest, ASlowReaderIsCutOffWhileANormalDownloadCompletes)
{
    options.minDownloadRate = 64 * 1024;
    options.downloadRateWindow = 1000ms;
    // Larger than what the sockets' buffers on both sides can take in before the reader reads.
    std::string content(16 * 1024 * 1024, '\0');
    std::uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    const std::string src = dir + "/grande.zip";
    ASSERT_TRUE(WriteFile(src, BuildZip({{"rotulana", content, 0}})));
    content.clear();
    const auto id = store->PublishUpdate("ETQ_ROTULANA", src, std::nullopt, {});
    const std::string file = ReadFile(store->PackageDir() + "/" + store->PackageOf(id));
    Start();
    // Where the update check says the package is.
    RawClient check(service->Port());
    ASSERT_TRUE(check.Send(Check("1")));
    const auto offer = nlohmann::json::parse(BodyOf(check.ReceiveResponse()), nullptr, false);
    ASSERT_TRUE(offer.is_object() && offer.value("tem_atualizacao", false)) << offer.dump();
    const std::string url = offer["zip_url"].get<std::string>();
    ASSERT_EQ(url.rfind(options.publicUrl, 0), 0u) << url;
    const std::string get = "GET " + url.substr(options.publicUrl.size()) + " HTTP/1.1\r\nHost: x\r\n\r\n";

    // A tiny receive buffer, a few bytes now and then.
    RawClient slow(service->Port(), "127.0.0.1", 1024);
    ASSERT_TRUE(slow.Send(get));
    auto dripping = std::async(std::launch::async, [&] {
        std::size_t read = 0;
        for (int i = 0; i < 300; ++i) { // 30 s at most
            char buf[256];
            const ssize_t n = ::recv(slow.Fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return std::make_pair(true, read); // the service ended it
            if (n > 0)
                read += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(100ms);
        }
        return std::make_pair(false, read);
    });

    RawClient normal(service->Port());
    ASSERT_TRUE(normal.Send(get));
    const std::string got = normal.ReceiveResponse(60s);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
    EXPECT_TRUE(BodyOf(got) == file) << "the whole package, " << BodyOf(got).size() << " of " << file.size() << " bytes";

    const auto [cut, read] = dripping.get();
    EXPECT_TRUE(cut) << "the slow reader still held its download after 30 s";
    EXPECT_LT(read, file.size());
}

TEST_F(HostileTest, APackageReadThatStallsHoldsNoOtherConnectionUp)
{
    const std::string src = dir + "/p.zip";
    ASSERT_TRUE(WriteFile(src, BuildZip({{"rotulana", "v1", 0}})));
    const auto id = store->PublishUpdate("ETQ_ROTULANA", src, std::nullopt, {});
    // A file that stalls whoever opens it, as a hung network file system does: a FIFO
    // with no writer yet.
    const std::string path = store->PackageDir() + "/" + store->PackageOf(id);
    ASSERT_TRUE(fs::remove(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Start(); // one I/O thread
    RawClient download(service->Port());
    ASSERT_TRUE(download.Send("GET /pacotes/" + store->PackageOf(id) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawClient other(service->Port());
    ASSERT_TRUE(other.Send(Check("1")));
    EXPECT_EQ(StatusLine(other.ReceiveResponse(20000ms)), "HTTP/1.1 200 OK") << "answered while the read stalls";
    // The stall ends; a FIFO is no package.
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    EXPECT_EQ(StatusLine(download.ReceiveResponse(20000ms)), "HTTP/1.1 404 Not Found");
}

TEST_F(HostileTest, IPv6ClientsAreCountedPerSlash64)
{
    struct Case {
        const char* address;
        const char* group;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},     // IPv4-mapped: the IPv4 address
        {"::ffff:203.0.113.8", "203.0.113.8"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:0:0:0:FFFF", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},  // the next /64 is another client
        {"2001:db8::1:0:0:1", "2001:db8::/64"},
        {"::1", "::/64"},
        {"fe80::1234:5678", "fe80::/64"},
        {"nao-e-endereco", "nao-e-endereco"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientOfAddress(c.address), c.group) << c.address;
}

TEST_F(HostileTest, ConnectionsPastTheCapPerAddressAreRefused)
{
    options.maxConnectionsPerAddress = 3;
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        options.host = address;
        service = std::make_unique<HttpService>(*store, options);
        std::string err;
        if (!service->Bind(err)) {
            service.reset();
            ASSERT_STREQ(address, "::1") << err;
            GTEST_SKIP() << "no IPv6 loopback here: " << err;
        }
        running = std::async(std::launch::async, [this] { service->Run(); });
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawClient>(service->Port(), address));
            ASSERT_TRUE(held.back()->Send(Check("1")));
            EXPECT_EQ(StatusLine(held.back()->ReceiveResponse()), "HTTP/1.1 200 OK");
        }
        RawClient fourth(service->Port(), address);
        bool closed = false;
        fourth.Receive(3000ms, &closed);
        EXPECT_TRUE(closed) << "refused past the cap";
        held.pop_back();
        // The freed place is taken again (the server sees the close shortly after).
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            RawClient again(service->Port(), address);
            again.Send(Check("1"));
            answered = StatusLine(again.ReceiveResponse(1000ms)) == "HTTP/1.1 200 OK";
            if (!answered)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(answered);
        held.clear();
        service->Stop();
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        service.reset();
    }
}

TEST_F(HostileTest, AccessLogLinesCannotBeForged)
{
    Start();
    RawClient client(service->Port());
    // A C1 control (CSI) and a byte that is not UTF-8 pass the HTTP parser in a target.
    ASSERT_TRUE(client.Send("GET /x\xc2\x9b" "2J\xff HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(client.ReceiveResponse()), "HTTP/1.1 404 Not Found");
    // A right-to-left override and an isolate: well-formed UTF-8 that turns the line around.
    ASSERT_TRUE(client.Send("GET /y\xe2\x80\xaegol.txt\xe2\x81\xa6 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(client.ReceiveResponse()), "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(client.Send("GET /a\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(client.ReceiveResponse()), "HTTP/1.1 400 Bad Request");
    service->Stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    service.reset();
    std::fflush(options.logTo);
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find(" GET /x\\xc2\\x9b2J\\xff 404 "), std::string::npos) << log;
    EXPECT_NE(log.find(" GET /y\\xe2\\x80\\xaegol.txt\\xe2\\x81\\xa6 404 "), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(HostileTest, AThreadHoldingTheLogStreamHoldsNoRequestUp)
{
    // Another thread writing to the log's stream (an error line to a stderr that a full
    // pipe holds, say) holds the stream's lock: an I/O thread that needed it for its
    // access log would stop there, and every connection it holds with it.
    options.threads = 2;
    Start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<RawClient>(service->Port()));
    {
        ::flockfile(options.logTo);
        struct Unlock {
            FILE* f;
            ~Unlock() { ::funlockfile(f); }
        } unlock{options.logTo};
        for (int round = 0; round < 3; ++round)
            for (auto& c : clients) {
                ASSERT_TRUE(c->Send(Check("1")));
                ASSERT_EQ(BodyOf(c->ReceiveResponse()), "{\"tem_atualizacao\":false}") << "round " << round;
            }
    }
    service->Stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    service.reset();
    const std::string log = ReadFile(logPath);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12) << log;
}

TEST_F(HostileTest, ClientWritesGoOnWhileAPublicationReadsASlowSource)
{
    Start();
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    const auto first = store->PublishUpdate("ETQ_ROTULANA", [&] {
        const std::string p = dir + "/v1.zip";
        WriteFile(p, BuildZip({{"rotulana", "v1"}}));
        return p;
    }(), std::nullopt, {});
    const std::string fifo = dir + "/lento.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The admin command as its own process would: its own connection to the database.
    Store admin(dir + "/api.db", false);
    auto publishing = std::async(std::launch::async, [&] {
        return admin.PublishUpdate("ETQ_ROTULANA", fifo, std::nullopt, {});
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string package = BuildZip({{"rotulana", "v2"}});
    ASSERT_EQ(::write(writer, package.data(), 10), 10); // the publication is now reading

    RawClient client(service->Port());
    ASSERT_TRUE(client.Send(Request("/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"5\",\"ids\":["
                                                               + std::to_string(message) + "]}")));
    EXPECT_EQ(BodyOf(client.ReceiveResponse(5000ms)), "{\"ok\":true,\"marcadas\":1}");
    ASSERT_TRUE(client.Send(Request("/atualizacao_marcar.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"5\",\"update_id\":"
                                                                   + std::to_string(first) + "}")));
    EXPECT_EQ(BodyOf(client.ReceiveResponse(5000ms)), "{\"ok\":true}");
    EXPECT_EQ(publishing.wait_for(0ms), std::future_status::timeout) << "still reading its source";

    ASSERT_EQ(::write(writer, package.data() + 10, package.size() - 10), static_cast<ssize_t>(package.size() - 10));
    ::close(writer);
    ASSERT_EQ(publishing.wait_for(30s), std::future_status::ready);
    const auto second = publishing.get();
    EXPECT_GT(second, first);
    EXPECT_EQ(ReadFile(store->PackageDir() + "/" + store->PackageOf(second)), package);
}

TEST_F(HostileTest, AClientWriteWaitsForALockedDatabaseInsteadOfFailing)
{
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    store = std::make_unique<Store>(dir + "/api.db", false, 100ms); // gives up waiting quickly
    Start();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/api.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RawClient client(service->Port());
    ASSERT_TRUE(client.Send(Request("/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"5\",\"ids\":["
                                                               + std::to_string(message) + "]}")));
    EXPECT_EQ(client.Receive(1000ms), "") << "still waiting, ten busy time-outs later";
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string reply = client.ReceiveResponse(5000ms);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(reply), "{\"ok\":true,\"marcadas\":1}");
    sqlite3_close(holder);
}

TEST_F(HostileTest, StopFinishesWhatIsInFlightAndClosesIdleConnections)
{
    options.idleTimeout = 60s; // only the stop may end the idle connection
    Start();
    RawClient idle(service->Port());
    ASSERT_TRUE(idle.Send(Check("1")));
    EXPECT_EQ(StatusLine(idle.ReceiveResponse()), "HTTP/1.1 200 OK");
    RawClient late(service->Port());
    ASSERT_TRUE(late.Send("POST /atualizacao.php HTTP/1.1\r\nHost: x\r\n")); // half a request
    service->Stop();
    EXPECT_EQ(running.wait_for(5s), std::future_status::ready) << "Run returned";
    bool closed = false;
    idle.Receive(2000ms, &closed);
    EXPECT_TRUE(closed);
    RawClient after(service->Port());
    EXPECT_FALSE(after.Connected()) << "no longer accepting";
    service.reset();
}

namespace {

// A TLS client that writes whatever it is told and reads what comes back, as RawClient
// does over plain TCP. Non-blocking below TLS, so that a wait is never longer than asked.
class TlsClient {
public:
    explicit TlsClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval bound{10, 0}; // the handshake fails rather than hangs
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(m_ssl, m_fd) == 1
                   && SSL_connect(m_ssl) == 1;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~TlsClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        ::close(m_fd);
    }
    TlsClient(const TlsClient&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes, std::chrono::milliseconds wait = 10000ms)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (std::size_t at = 0; at < bytes.size();) {
            const int n = SSL_write(m_ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            const int e = SSL_get_error(m_ssl, n);
            if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || !WaitFor(e, until))
                return false;
        }
        return true;
    }
    // Whatever arrives within the wait, until the server ends the stream; "closed" tells which.
    std::string Receive(std::chrono::milliseconds wait, bool* closed = nullptr)
    {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        if (closed)
            *closed = false;
        for (;;) {
            char buf[16384];
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            const int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!WaitFor(e, until))
                    return got;
                continue;
            }
            if (closed)
                *closed = true;
            return got;
        }
    }
    // One whole response with a Content-Length body, or what came before the wait ended.
    std::string ReceiveResponse(std::chrono::milliseconds wait = 5000ms)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            const auto end = m_pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto cl = m_pending.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    length = std::stoul(m_pending.substr(cl + 16));
                if (m_pending.size() >= end + 4 + length) {
                    std::string one = m_pending.substr(0, end + 4 + length);
                    m_pending.erase(0, one.size());
                    return one;
                }
            }
            bool closed = false;
            m_pending += Receive(100ms, &closed);
            if (closed)
                break;
        }
        return std::exchange(m_pending, "");
    }

private:
    bool WaitFor(int sslError, std::chrono::steady_clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{m_fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_connected = false;
    std::string m_pending;
};

// The API's listener and the dashboard's, both over TLS on one store: every hostile case
// runs against both ports and gets the same reply.
class BothListenersTest : public HostileTest {
protected:
    struct Port {
        const char* name;
        int port;
        std::string head; // a request line and the fields the listener needs, up to the framing
    };
    void StartBoth()
    {
        std::signal(SIGPIPE, SIG_IGN);
        const TestCa& ca = TrustedTestCa();
        options.plain = false;
        options.certPem = ca.server.certPem;
        options.keyPem = ca.server.keyPem;
        Start();
        painelOptions.certPem = ca.server.certPem;
        painelOptions.keyPem = ca.server.keyPem;
        painelOptions.dbPath = dir + "/api.db";
        painelOptions.headerTimeout = options.headerTimeout;
        painelOptions.bodyTimeout = options.bodyTimeout;
        painelOptions.idleTimeout = options.idleTimeout;
        painel = std::make_unique<PainelService>(*store, painelOptions);
        std::string err;
        ASSERT_TRUE(painel->Bind(err)) << err;
        painel->Start();
        ports = {{"API", service->Port(), "POST /atualizacao.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key + "\r\n"},
                 {"painel", painel->Port(), "POST /pausar HTTP/1.1\r\nHost: x\r\n"}};
    }
    void TearDown() override
    {
        painel.reset();
        HostileTest::TearDown();
    }
    PainelOptions painelOptions;
    std::unique_ptr<PainelService> painel;
    std::vector<Port> ports;
};

} // namespace

TEST_F(BothListenersTest, LimitsAndLooseFramingGetTheSameReplyOnBothPorts)
{
    StartBoth();
    std::string manyFields;
    for (int i = 0; i < 101; ++i)
        manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
    const std::string big(70000, ' ');
    for (const Port& p : ports) {
        SCOPED_TRACE(p.name);
        struct Case {
            const char* name;
            std::string request;
            const char* status;
        } cases[] = {
            {"101 header fields", p.head + manyFields + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 431 Request Header Fields Too Large"},
            {"17 KB header block", p.head + "X-Big: " + std::string(17 * 1024, 'v') + "\r\nContent-Length: 2\r\n\r\n{}",
             "HTTP/1.1 431 Request Header Fields Too Large"},
            {"body over 64 KiB", p.head + "Content-Length: 70000\r\n\r\n" + big, "HTTP/1.1 413 Payload Too Large"},
            {"chunked body over 64 KiB", p.head + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\n0\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large"},
            {"length with letters", p.head + "Content-Length: 2abc\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
            {"two lengths", p.head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
            {"length and chunked", p.head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 400 Bad Request"},
            {"gzip alone", p.head + "Transfer-Encoding: gzip\r\n\r\n" + Check("2"), "HTTP/1.1 400 Bad Request"},
            {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 400 Bad Request"},
            {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"HTTP/1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TlsClient client(p.port);
            ASSERT_TRUE(client.Connected());
            EXPECT_TRUE(client.Send(c.request)) << "what is refused is read before the close";
            bool closed = false;
            const std::string got = client.Receive(10000ms, &closed);
            EXPECT_EQ(StatusLine(got), c.status) << got.substr(0, 300);
            EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << "one reply only: " << got.substr(0, 300);
            EXPECT_TRUE(closed);
        }
    }
}

TEST_F(BothListenersTest, SlowHeadersGet408AndIdleConnectionsAreClosedOnBothPorts)
{
    StartBoth();
    for (const Port& p : ports) {
        SCOPED_TRACE(p.name);
        TlsClient slow(p.port), idle(p.port);
        ASSERT_TRUE(slow.Connected() && idle.Connected());
        ASSERT_TRUE(slow.Send(p.head + "X-Slow: "));
        // Dripping does not extend the header deadline.
        std::string got;
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            slow.Send("a");
            got += slow.Receive(100ms, &closed);
        }
        EXPECT_EQ(StatusLine(got), "HTTP/1.1 408 Request Timeout") << got.substr(0, 300);
        EXPECT_TRUE(closed);
        // A connection that sends nothing ends at the idle deadline.
        idle.Receive(20000ms, &closed);
        EXPECT_TRUE(closed) << "an idle connection is closed";
    }
}

TEST_F(BothListenersTest, ConnectionsPastTheCapPerAddressAreRefusedOnBothPorts)
{
    options.maxConnectionsPerAddress = 3;
    painelOptions.maxConnectionsPerAddress = 3;
    StartBoth();
    for (const Port& p : ports) {
        SCOPED_TRACE(p.name);
        std::vector<std::unique_ptr<TlsClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<TlsClient>(p.port));
            ASSERT_TRUE(held.back()->Connected());
        }
        {
            TlsClient fourth(p.port);
            EXPECT_FALSE(fourth.Connected()) << "refused past the cap";
        }
        held.pop_back();
        // The freed place is taken again once the server has seen the close.
        bool connected = false;
        for (int i = 0; i < 100 && !connected; ++i) {
            TlsClient again(p.port);
            connected = again.Connected();
            if (!connected)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(connected);
    }
}

TEST_F(BothListenersTest, AMethodNotAllowedNamesTheAllowedOnesAndStopClosesIdleConnections)
{
    StartBoth();
    TlsClient api(service->Port());
    ASSERT_TRUE(api.Send("GET /atualizacao.php HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = api.ReceiveResponse();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos) << reply;

    // A dashboard connection that waits for its next request is closed at the stop, and
    // nothing more is accepted.
    TlsClient idle(painel->Port());
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(idle.ReceiveResponse()), "HTTP/1.1 401 Unauthorized");
    const int port = painel->Port();
    auto stopping = std::async(std::launch::async, [&] { painel->Stop(); });
    bool closed = false;
    idle.Receive(5000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
    RawClient after(port);
    EXPECT_FALSE(after.Connected()) << "no longer accepting";
}
