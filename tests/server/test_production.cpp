// The service as operators run it: health and readiness for load balancers, the
// certificate pair read again on SIGHUP, and a new instance taking over the address from
// an old one under load without a request lost.
#include "tests/server/service_fixture.h"
#include "tests/support/unprivileged.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <pwd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

struct Answer {
    int status = 0;
    std::string body;
};

Answer ParseAnswer(const std::string& got)
{
    Answer a;
    const auto end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return a;
    a.status = std::atoi(got.c_str() + 9);
    a.body = got.substr(end + 4);
    return a;
}

// One plain request with Connection: close.
Answer Ask(int port, const std::string& path, const std::string& method = "GET")
{
    return ParseAnswer(Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
}

int FreePortPair()
{
    return 30000 + static_cast<int>(::getpid() % 3000) * 2;
}

// Lines of the access log with this text.
std::size_t CountLines(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// "velmora-api serve" as nobody when the tests run as root, so that file permissions bite.
pid_t ServeUnprivileged(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> all{"serve"};
    all.insert(all.end(), args.begin(), args.end());
    if (::geteuid() != 0)
        return SpawnLogged(VELMORA_API_BIN, all, log);
    std::vector<std::string> dropped{"--reuid=nobody", "--regid=nogroup", "--clear-groups", VELMORA_API_BIN};
    dropped.insert(dropped.end(), all.begin(), all.end());
    return SpawnLogged("/usr/bin/setpriv", dropped, log);
}

} // namespace

// /healthz answers while the process serves, whatever the database does; /readyz follows
// the database (up, stopped, stalled) and the package folder, within its second.
TEST(Health, ReadinessFollowsTheDatabaseAndThePackageFolder)
{
    PrivatePostgres pg;
    std::string err;
    ASSERT_TRUE(pg.Start(err)) << err;
    const std::string shared = MakeSharedTempDir("velmora-prontidao");
    const std::string packages = shared + "/pacotes";
    fs::create_directories(packages);
    ::chmod(packages.c_str(), 0755);
    ASSERT_EQ(RunApi({"init", "--db", pg.Uri(), "--pacotes", packages}).exitCode, 0);
    const int port = FreePortPair();
    const std::string log = shared + "/serve.log";
    const pid_t pid = ServeUnprivileged({"--db", pg.Uri(), "--pacotes", packages, "--listen",
                                         "127.0.0.1:" + std::to_string(port), "--public-url", "https://x", "--plain"},
                                        log);
    ASSERT_TRUE(WaitForLog(log, "servindo", 400)) << ReadFile(log);

    const auto readyIs = [&](int status, const std::string& body) {
        Answer last;
        const bool reached = WaitFor([&] {
            last = Ask(port, "/readyz");
            return last.status == status && last.body == body;
        });
        EXPECT_TRUE(reached) << "wanted " << status << " " << body << ", last " << last.status << " " << last.body;
        // Alive all along: /healthz never asks the database.
        const Answer alive = Ask(port, "/healthz");
        EXPECT_EQ(alive.status, 200);
        EXPECT_EQ(alive.body, "ok\n");
    };
    readyIs(200, "ok\n");
    const Answer head = Ask(port, "/readyz", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(Ask(port, "/healthz", "POST").status, 405);

    {
        SCOPED_TRACE("package folder unreadable");
        ::chmod(packages.c_str(), 0);
        readyIs(503, "pasta de pacotes ilegível\n");
        ::chmod(packages.c_str(), 0755);
        readyIs(200, "ok\n");
    }
    {
        SCOPED_TRACE("database stalled");
        ASSERT_TRUE(pg.Freeze(true, err)) << err;
        readyIs(503, "banco de dados não respondeu em 1000 ms\n");
        ASSERT_TRUE(pg.Freeze(false, err)) << err;
        readyIs(200, "ok\n");
    }
    {
        SCOPED_TRACE("database stopped");
        ASSERT_TRUE(pg.StopServer(err)) << err;
        readyIs(503, "banco de dados indisponível\n");
        ASSERT_TRUE(pg.StartServer(err)) << err;
        readyIs(200, "ok\n");
    }
    StopProcess(pid);
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("velmora-api: não está pronto: banco de dados indisponível\n"), std::string::npos) << text;
    EXPECT_NE(text.find("velmora-api: pronto de novo\n"), std::string::npos) << text;
    // Balancers are not key holders: nothing of theirs is stored.
    EXPECT_TRUE(TableRows(RunApi({"status", "--db", pg.Uri(), "--pacotes", packages, "--todas"}).output,
                          "Instalações")
                    .empty());
    fs::remove_all(shared);
}

namespace {

// A TLS client that keeps its connection: which certificate the server showed, and
// requests on the same connection.
class TlsClient {
public:
    explicit TlsClient(int port)
    {
        m_ctx = ::SSL_CTX_new(::TLS_client_method());
        m_fd = ConnectLoopback(port, 10);
        if (!m_ctx || m_fd < 0)
            return;
        m_ssl = ::SSL_new(m_ctx);
        ::SSL_set_fd(m_ssl, m_fd);
        ::SSL_set_tlsext_host_name(m_ssl, "localhost");
        if (::SSL_connect(m_ssl) != 1) {
            ::SSL_free(m_ssl);
            m_ssl = nullptr;
        }
    }
    ~TlsClient()
    {
        if (m_ssl)
            ::SSL_free(m_ssl);
        if (m_fd >= 0)
            ::close(m_fd);
        ::SSL_CTX_free(m_ctx);
    }
    bool Connected() const { return m_ssl != nullptr; }

    // The server's certificate, DER.
    std::string Certificate() const
    {
        if (!m_ssl)
            return "";
        X509* cert = ::SSL_get1_peer_certificate(m_ssl);
        const std::string der = Der(cert);
        ::X509_free(cert);
        return der;
    }

    // A keep-alive GET; the answer.
    Answer Get(const std::string& path)
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (!m_ssl || ::SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) <= 0)
            return {};
        std::string got;
        char buf[4096];
        for (;;) {
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length = got.find("Content-Length: ");
                if (length != std::string::npos
                    && got.size() >= end + 4 + std::strtoul(got.c_str() + length + 16, nullptr, 10))
                    break;
            }
            const int n = ::SSL_read(m_ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return ParseAnswer(got);
    }

    static std::string Der(X509* cert)
    {
        if (!cert)
            return "";
        unsigned char* out = nullptr;
        const int n = ::i2d_X509(cert, &out);
        std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
        ::OPENSSL_free(out);
        return der;
    }
    static std::string DerOfFile(const std::string& pem)
    {
        FILE* f = std::fopen(pem.c_str(), "r");
        if (!f)
            return "";
        X509* cert = ::PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        const std::string der = Der(cert);
        ::X509_free(cert);
        return der;
    }

    static std::string AnotherKey()
    {
        EVP_PKEY* key = ::EVP_EC_gen("P-256");
        BIO* out = ::BIO_new(::BIO_s_mem());
        ::PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = ::BIO_get_mem_data(out, &data);
        std::string pem(data, n > 0 ? static_cast<std::size_t>(n) : 0);
        ::BIO_free(out);
        ::EVP_PKEY_free(key);
        return pem;
    }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
};

} // namespace

// SIGHUP reads the pair again, for the API and the dashboard: new connections get the new
// certificate, an open keep-alive connection goes on with its own, and a pair that does not
// load (a corrupt file, a key of another certificate) leaves the one in use.
TEST(CertificateReload, NewConnectionsGetTheNewPairOpenOnesGoOnABadPairKeepsTheOld)
{
    char tmpl[] = "/tmp/velmora-sighup.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const TestCa& ca = TrustedTestCa();
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem", db = dir + "/api.db";
    fs::copy_file(ca.server.certPem, cert);
    fs::copy_file(ca.server.keyPem, key);
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const int port = FreePortPair(), painelPort = port + 1;
    const std::string log = dir + "/serve.log";
    const pid_t pid = SpawnLogged(VELMORA_API_BIN,
                                  {"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port), "--public-url",
                                   "https://localhost", "--cert", cert, "--key", key, "--painel",
                                   "127.0.0.1:" + std::to_string(painelPort)},
                                  log);
    ASSERT_TRUE(WaitForLog(log, "servindo", 400)) << ReadFile(log);
    const std::string first = TlsClient::DerOfFile(ca.server.certPem);
    const std::string renewed = TlsClient::DerOfFile(ca.wrongHost.certPem);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, renewed);

    TlsClient open(port);
    ASSERT_TRUE(open.Connected());
    EXPECT_EQ(open.Certificate(), first);
    EXPECT_EQ(open.Get("/healthz").status, 200);

    const auto hangUp = [&](const std::string& logLine, std::size_t times) {
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        EXPECT_TRUE(WaitFor([&] { return CountLines(ReadFile(log), logLine) == times; })) << ReadFile(log);
    };
    fs::copy_file(ca.wrongHost.certPem, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(ca.wrongHost.keyPem, key, fs::copy_options::overwrite_existing);
    hangUp("velmora-api: certificado TLS recarregado: " + cert + "\n", 1);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("velmora-api: certificado TLS do painel recarregado\n") != std::string::npos; }));
    for (int p : {port, painelPort}) {
        SCOPED_TRACE(p);
        TlsClient fresh(p);
        EXPECT_EQ(fresh.Certificate(), renewed);
    }
    EXPECT_EQ(open.Get("/healthz").status, 200) << "the open connection goes on";
    EXPECT_EQ(open.Certificate(), first);

    const struct {
        const char* what;
        std::string certText, keyText;
    } bad[] = {
        {"corrupt certificate", "-----BEGIN CERTIFICATE-----\nnão é um certificado\n", ReadFile(ca.wrongHost.keyPem)},
        {"key of another certificate", ReadFile(ca.wrongHost.certPem), TlsClient::AnotherKey()},
    };
    std::size_t refused = 0;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        WriteFile(cert, b.certText);
        WriteFile(key, b.keyText);
        hangUp("velmora-api: certificado TLS não recarregado, o anterior continua: ", ++refused);
        for (int p : {port, painelPort}) {
            TlsClient fresh(p);
            EXPECT_EQ(fresh.Certificate(), renewed) << p;
        }
    }
    EXPECT_EQ(CountLines(ReadFile(log), "velmora-api: certificado TLS do painel não recarregado, o anterior continua: "),
              2u);
    StopProcess(pid);
    fs::remove_all(dir);
}

// Under load from the benchmark client (wrk, keep-alive), a new instance starts on the
// same address and the old one gets SIGTERM: no request fails, and what the two answered
// together is what the client got (it may have left up to one request per connection
// unread when it stopped, never more).
TEST(Restart, ANewInstanceTakesOverUnderLoadWithoutARequestLost)
{
    char tmpl[] = "/tmp/velmora-troca.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const Command added = RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    const std::string key = Trimmed(added.output);
    ASSERT_EQ(key.size(), 64u) << added.output;
    const int port = FreePortPair();
    const auto serve = [&](const std::string& log) {
        return SpawnLogged(VELMORA_API_BIN, {"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port),
                                             "--public-url", "https://x", "--plain", "--threads", "2"},
                           log);
    };
    const std::string oldLog = dir + "/velho.log", newLog = dir + "/novo.log";
    const pid_t old = serve(oldLog);
    ASSERT_TRUE(WaitForLog(oldLog, "servindo", 400)) << ReadFile(oldLog);

    const int connections = 8;
    WriteFile(dir + "/post.lua", "wrk.method = \"POST\"\n"
                                 "wrk.body = '{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\"}'\n"
                                 "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                                 "wrk.headers[\"X-App-Key\"] = \""
                                     + key
                                     + "\"\n"
                                       "function done(summary, latency, requests)\n"
                                       "  local e = summary.errors\n"
                                       "  io.write(string.format(\"RESULT %d %d %d %d %d %d\\n\", summary.requests,"
                                       " e.connect, e.read, e.write, e.status, e.timeout))\n"
                                       "end\n");
    const std::string wrkOut = dir + "/wrk.out";
    const pid_t wrk = SpawnLogged("/usr/bin/wrk", {"-t2", "-c" + std::to_string(connections), "-d600s", "-s",
                                                   dir + "/post.lua", "http://127.0.0.1:" + std::to_string(port) + "/atualizacao.php"},
                                  wrkOut);
    const std::string answered = "POST /atualizacao.php 200";
    ASSERT_TRUE(WaitFor([&] { return CountLines(ReadFile(oldLog), answered) >= 200; })) << ReadFile(wrkOut);

    const pid_t replacement = serve(newLog);
    ASSERT_TRUE(WaitForLog(newLog, "servindo", 400)) << ReadFile(newLog);
    ASSERT_TRUE(WaitFor([&] { return Ask(port, "/readyz").status == 200; }));
    ASSERT_EQ(::kill(old, SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(old, &status, WNOHANG) == old; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The client goes on with the new instance alone.
    const std::size_t before = CountLines(ReadFile(newLog), answered);
    ASSERT_TRUE(WaitFor([&] { return CountLines(ReadFile(newLog), answered) >= before + 200; })) << ReadFile(wrkOut);
    ::kill(wrk, SIGINT); // wrk prints its summary and ends
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(wrk, &status, WNOHANG) == wrk; }));
    StopProcess(replacement);

    const std::string out = ReadFile(wrkOut);
    std::istringstream result(out.substr(std::min(out.size(), out.find("RESULT "))));
    std::string word;
    long requests = -1, connectErrors = -1, readErrors = -1, writeErrors = -1, statusErrors = -1, timeouts = -1;
    result >> word >> requests >> connectErrors >> readErrors >> writeErrors >> statusErrors >> timeouts;
    ASSERT_EQ(word, "RESULT") << out;
    EXPECT_EQ(connectErrors + readErrors + writeErrors + statusErrors + timeouts, 0) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    const std::string oldText = ReadFile(oldLog), newText = ReadFile(newLog);
    const long served = static_cast<long>(CountLines(oldText, answered) + CountLines(newText, answered));
    const long all = static_cast<long>(CountLines(oldText, " /atualizacao.php ") + CountLines(newText, " /atualizacao.php "));
    std::printf("restart under load: old instance answered %zu, new %zu, wrk counted %ld\n",
                CountLines(oldText, answered), CountLines(newText, answered), requests);
    EXPECT_EQ(served, all) << "every answer was a 200";
    EXPECT_GE(served, requests);
    EXPECT_LE(served, requests + connections) << out;
    fs::remove_all(dir);
}
