// The HTTP layer against a real local HTTPS server: what goes on the wire, and every
// failure with its text and its layer.
#include "net/http_client.h"
#include "net/http_common.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::testsupport;
using Action = HttpResponseSpec::Action;

namespace {

// libcurl's memory calls, installed before its first use in this process: its copies of
// texts that name this header fail, as they would when memory runs out.
constexpr const char* kUncopyable = "X-Velmora-Uncopyable";
char* CopyText(const char* text) { return std::strstr(text, kUncopyable) ? nullptr : ::strdup(text); }
struct CurlMemory : ::testing::Environment {
    void SetUp() override { curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, std::free, std::realloc, CopyText, std::calloc); }
};
[[maybe_unused]] auto* const curlMemory = ::testing::AddGlobalTestEnvironment(new CurlMemory);

class HttpClientTest : public ::testing::Test {
protected:
    const TestCa& ca = TrustedTestCa();
    net::RequestOptions fast{1000, 1000, 16};
};

// A listener whose accept backlog is full: further connections are never completed.
struct FullBacklog {
    int listenFd = -1, port = 0;
    std::vector<int> clients;
    FullBacklog()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd, 0);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            clients.push_back(c);
        }
        // Let the first handshakes land in the queue, so it is full for the next one.
        ::usleep(200 * 1000);
    }
    ~FullBacklog()
    {
        for (int c : clients)
            ::close(c);
        ::close(listenFd);
    }
};

} // namespace

TEST_F(HttpClientTest, SendsCallerHeadersInOrderAndNothingOfItsOwn)
{
    TestHttpsServer server(ca.server, [](const HttpRequestRecord&) {
        return HttpResponseSpec::Json("{\"ok\":true}");
    });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    // Large enough that libcurl would otherwise ask for "Expect: 100-continue".
    const std::string body = "{\"texto\":\"" + std::string(3000, 'x') + "\u00e7\"}";
    auto reply = net::PostJson(server.Url("/api/x.php"),
                               {{"Content-Type", "application/json; charset=utf-8"},
                                {"Accept", "application/json"},
                                {"X-App-Key", "k"}},
                               body, fast);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true}");

    const auto req = server.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/x.php");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(OwnHeaders(req), (HeaderList{{"Content-Type", "application/json; charset=utf-8"},
                                           {"Accept", "application/json"},
                                           {"X-App-Key", "k"}}));
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
}

TEST_F(HttpClientTest, AnyStatusIsAReplyAndRedirectsKeepThePost)
{
    int hops = 0;
    TestHttpsServer server(ca.server, [&](const HttpRequestRecord& req) {
        if (req.target.rfind("/hop", 0) == 0 && ++hops <= 3)
            return HttpResponseSpec::Redirect("/hop" + std::to_string(hops), 302, "<html>moved</html>");
        return HttpResponseSpec::Json("{\"ok\":false,\"erro\":\"FALHA\"}", 500);
    });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    auto reply = net::PostJson(server.Url("/hop"), {}, "{\"a\":1}", fast);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"erro\":\"FALHA\"}");
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().body, "{\"a\":1}");
}

TEST_F(HttpClientTest, FailuresCarryTheirTextAndLayer)
{
    using Layer = net::ErrorLayer;
    const int closed = ClosedPort();
    FullBacklog backlog;

    TestHttpsServer silent(ca.server, [](const HttpRequestRecord&) {
        HttpResponseSpec r;
        r.action = Action::Silent;
        return r;
    });
    TestHttpsServer stall(ca.server, [](const HttpRequestRecord&) {
        HttpResponseSpec r = HttpResponseSpec::Json("{\"ok\":true,\"mensagens\":[]}");
        r.action = Action::StallInBody;
        r.stallAfter = 5;
        return r;
    });
    TestHttpsServer noHandshake(ca.server, {});
    TestHttpsServer wrongHost(ca.wrongHost, [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{}"); });
    TestHttpsServer otherCa(ca.otherCa, [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{}"); });
    int endless = 0;
    TestHttpsServer loop(ca.server, [&](const HttpRequestRecord&) {
        return HttpResponseSpec::Redirect("/again" + std::to_string(++endless), 301);
    });
    TestHttpsServer toHttp(ca.server, [&](const HttpRequestRecord&) {
        return HttpResponseSpec::Redirect("http://127.0.0.1:" + std::to_string(closed) + "/plain");
    });
    std::string err;
    for (TestHttpsServer* s : {&silent, &stall, &wrongHost, &otherCa, &loop, &toHttp})
        ASSERT_TRUE(s->Start(err)) << err;
    ASSERT_TRUE(noHandshake.Start(err, true)) << err;

    const std::string closedHost = "127.0.0.1:" + std::to_string(closed);
    struct Case {
        const char* name;
        std::string url;
        Layer layer;
        std::string error; // exact, or a prefix when it ends in "*"
        long status;
    } cases[] = {
        {"plain http", "http://127.0.0.1:" + std::to_string(closed) + "/x", Layer::Http,
         "URL scheme \"http\" refused: only https is allowed", 0},
        {"https that is no URL", "https://[::1/x", Layer::Http, "URL inválida: \"https://[::1/x\"", 0},
        {"https with a blank in its host", "https://host name/x", Layer::Http, "URL inválida: \"https://host name/x\"",
         0},
        {"closed port", "https://" + closedHost + "/x", Layer::Transport, "Connect to " + closedHost + " failed.", 0},
        {"connect time-out", "https://127.0.0.1:" + std::to_string(backlog.port) + "/x", Layer::Transport,
         "Connection to 127.0.0.1:" + std::to_string(backlog.port) + " timed out.", 0},
        {"unknown host", "https://host.invalid/x", Layer::Transport,
         "Host name resolution for \"host.invalid\" failed.", 0},
        {"silent reply", silent.Url("/x"), Layer::Http, "Error reading data from socket", 0},
        {"silent handshake", noHandshake.Url("/x"), Layer::Http, "Error reading data from socket", 0},
        {"stall in body", stall.Url("/x"), Layer::Http, "Error reading data from socket", 200},
        {"other host name", wrongHost.Url("/x"), Layer::Transport, "SSL: no alternative certificate subject name*", 0},
        {"other CA", otherCa.Url("/x"), Layer::Transport, "SSL certificate problem*", 0},
        {"17 redirects", loop.Url("/x"), Layer::Http, "Maximum allowed redirects reached : 16", 301},
        {"redirect to http", toHttp.Url("/x"), Layer::Http, "URL scheme \"http\" refused: only https is allowed", 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = net::PostJson(c.url, {}, "{}", fast);
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.layer, c.layer);
        if (c.error.back() == '*')
            EXPECT_EQ(reply.error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << reply.error;
        else
            EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_LT(elapsed, std::chrono::seconds(5)) << "time-outs bound every wait";
    }
}

// The key stays with its origin: a redirect to another port (another origin) receives the
// caller's Content-Type, Accept and User-Agent, never the key; hops within the first
// origin keep every header.
TEST_F(HttpClientTest, KeyHeaderStaysWithItsOrigin)
{
    TestHttpsServer other(ca.server, [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{\"ok\":true}"); });
    std::string err;
    ASSERT_TRUE(other.Start(err)) << err;
    TestHttpsServer api(ca.server, [&](const HttpRequestRecord& req) {
        if (req.target == "/v1/x.php")
            return HttpResponseSpec::Redirect("/v1/moved.php", 307);
        return HttpResponseSpec::Redirect(other.Url(req.target), req.method == "POST" ? 307 : 302);
    });
    ASSERT_TRUE(api.Start(err)) << err;

    const HeaderList sent{{"Content-Type", "application/json; charset=utf-8"},
                          {"Accept", "application/json"},
                          {"X-APP-KEY", "segredo"},
                          {"User-Agent", "VelmoraSistemas/1.0"}};
    std::vector<net::HttpHeader> headers;
    for (const auto& [name, value] : sent)
        headers.push_back({name, value});
    auto reply = net::PostJson(api.Url("/v1/x.php"), headers, "{}", fast);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    std::string downloaded;
    auto got = net::Download(api.Url("/pacote.zip"), {{"X-App-Key", "segredo"}},
                             [&](const char* d, std::size_t n) { return downloaded.append(d, n), true; }, fast);
    ASSERT_TRUE(got.ok) << got.error;

    const auto first = api.Requests();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(OwnHeaders(first[0]), sent);
    EXPECT_EQ(OwnHeaders(first[1]), sent) << "same origin: every header";
    const auto moved = other.Requests();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].method, "POST");
    EXPECT_EQ(moved[0].body, "{}");
    EXPECT_EQ(OwnHeaders(moved[0]), (HeaderList{{"Content-Type", "application/json; charset=utf-8"},
                                                {"Accept", "application/json"},
                                                {"User-Agent", "VelmoraSistemas/1.0"}}));
    EXPECT_EQ(moved[1].method, "GET");
    EXPECT_EQ(moved[1].Header("X-App-Key"), "") << "the download's key stays home too";
}

// A setting that guards the exchange and cannot be made stops the request before it goes
// out: here the CA bundle, whose name libcurl refuses (longer than it takes).
TEST_F(HttpClientTest, SettingThatCannotBeMadeStopsTheRequest)
{
    TestHttpsServer server(ca.server, [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{}"); });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    const std::string saved = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    ::setenv("SSL_CERT_FILE", std::string(8'000'001, 'a').c_str(), 1);
    auto reply = net::PostJson(server.Url("/x"), {}, "{}", fast);
    if (saved.empty())
        ::unsetenv("SSL_CERT_FILE");
    else
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.layer, net::ErrorLayer::Http);
    EXPECT_EQ(reply.error.rfind("Request not sent: CURLOPT_CAINFO could not be set (", 0), 0u) << reply.error;
    EXPECT_TRUE(server.Requests().empty());
}

// A header list libcurl cannot make (no memory for a copy) stops the request: it never goes
// out without the caller's headers, and the list made so far is freed (LeakSanitizer).
TEST_F(HttpClientTest, HeaderListThatCannotBeMadeStopsTheRequest)
{
    TestHttpsServer server(ca.server, [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{}"); });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    auto reply = net::PostJson(server.Url("/x"), {{"X-APP-KEY", "k"}, {kUncopyable, "1"}}, "{}", fast);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Request not sent: CURLOPT_HTTPHEADER could not be set (out of memory)");
    EXPECT_TRUE(server.Requests().empty());
}

// A peer that keeps the connection busy never trips the read time-out, which counts silence:
// the whole-exchange deadline ends it, redirects included; and a reply is read only up to
// its limit. Either way the request fails in the HTTP layer and returns.
TEST_F(HttpClientTest, DeadlineAndBodyLimitEndBusyPeers)
{
    auto trickled = [](HttpResponseSpec r) {
        r.action = Action::Trickle;
        return r;
    };
    auto endless = [](int pauseMs) {
        HttpResponseSpec r = HttpResponseSpec::Json(std::string(64 * 1024, ' '));
        r.action = Action::Endless;
        r.trickleMs = pauseMs;
        return r;
    };
    TestHttpsServer drip(ca.server, [&](const HttpRequestRecord&) {
        return trickled(HttpResponseSpec::Json("{\"ok\":true}          "));
    });
    // Each hop answers within the read time-out, the chain as a whole does not.
    TestHttpsServer slowHops(ca.server, [&](const HttpRequestRecord& req) {
        if (req.target.size() < 6)
            return trickled(HttpResponseSpec::Redirect(req.target + "/", 302, ".."));
        return HttpResponseSpec::Json("{\"ok\":true}");
    });
    TestHttpsServer flood(ca.server, [&](const HttpRequestRecord&) { return endless(10); });
    const std::string exact(256 * 1024, 'x');
    TestHttpsServer full(ca.server, [&](const HttpRequestRecord&) { return HttpResponseSpec::Json(exact); });
    std::string err;
    for (TestHttpsServer* s : {&drip, &slowHops, &flood, &full})
        ASSERT_TRUE(s->Start(err)) << err;

    const net::RequestOptions deadline{1000, 2000, 16, 3000};
    net::RequestOptions capped{1000, 2000, 16};
    capped.maxBodyBytes = exact.size();
    net::RequestOptions both = deadline;
    both.maxBodyBytes = 1024 * 1024;
    struct Case {
        const char* name;
        std::string url;
        net::RequestOptions options;
        std::string error; // empty: the reply is read whole
        long status;
    } cases[] = {
        {"a byte a second", drip.Url("/x"), deadline, "Tempo total esgotado: 3000 ms", 200},
        {"slow redirect hops", slowHops.Url("/x"), deadline, "Tempo total esgotado: 3000 ms", 302},
        {"endless body, limit", flood.Url("/x"), both, "Resposta maior que 1048576 bytes", 200},
        {"endless body, deadline only", flood.Url("/x"), deadline, "Tempo total esgotado: 3000 ms", 200},
        {"a reply of exactly the limit", full.Url("/x"), capped, "", 200},
        {"one byte past the limit", full.Url("/x"), [&] { auto o = capped; --o.maxBodyBytes; return o; }(),
         "Resposta maior que 262143 bytes", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = net::PostJson(c.url, {}, "{}", c.options);
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(elapsed, std::chrono::seconds(30)) << "the call returns";
        if (c.error.empty()) {
            EXPECT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(reply.body, exact);
            continue;
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.layer, net::ErrorLayer::Http);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.empty());
    }
    // The client hung up on the drip and the flood instead of reading them to the end.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(drip.Abandoned() == 1 && flood.Abandoned() == 2) && std::chrono::steady_clock::now() < until;)
        ::usleep(100 * 1000);
    EXPECT_EQ(drip.Abandoned(), 1);
    EXPECT_EQ(flood.Abandoned(), 2);
}

// A body shorter than its Content-Length is a failed exchange (WinHTTP ends it as if whole).
TEST(HttpCommon, ABodyShorterThanItsAnnouncedLengthEndedShort)
{
    struct Case {
        const char* contentLength;
        std::uint64_t received;
        bool endedShort;
    } cases[] = {
        {"", 0, false},
        {"", 100, false},
        {"100", 100, false},
        {"100", 99, true},
        {"100", 0, true},
        {" 100 ", 50, true},
        {"100", 150, false},
        {"0", 0, false},
        {"abc", 0, false},
        {"-1", 0, false},
        {"1e3", 5, false},
        {"18446744073709551615", 1, false},
        {"2147483648", 2147483647u, true},
        {"4294967296", 4294967296u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.contentLength + "\" " + std::to_string(c.received));
        EXPECT_EQ(net::EndedShort(c.contentLength, c.received), c.endedShort);
    }
}
