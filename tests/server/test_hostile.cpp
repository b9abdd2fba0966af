// velmora-api against hostile clients over real loopback sockets: slow and oversized
// headers, loose lengths, pipelining, ranges, connection caps, forged log lines, an admin
// command fed by a slow pipe, and stopping. Every loop is bounded and ends by itself.
#include "http_service.h"
#include "signing.h"
#include "store.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A plain TCP client that writes whatever it is told and reads what comes back.
class RawClient {
public:
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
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

TEST_F(HostileTest, ConnectionsPastTheCapPerAddressAreRefused)
{
    options.maxConnectionsPerAddress = 3;
    Start();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(service->Port()));
        ASSERT_TRUE(held.back()->Send(Check("1")));
        EXPECT_EQ(StatusLine(held.back()->ReceiveResponse()), "HTTP/1.1 200 OK");
    }
    RawClient fourth(service->Port());
    bool closed = false;
    fourth.Receive(3000ms, &closed);
    EXPECT_TRUE(closed) << "refused past the cap";
    held.pop_back();
    // The freed place is taken again (the server sees the close shortly after).
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        RawClient again(service->Port());
        again.Send(Check("1"));
        answered = StatusLine(again.ReceiveResponse(1000ms)) == "HTTP/1.1 200 OK";
        if (!answered)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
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
