// velmora-api in the test process, over HTTPS with a test CA, driven by the same HTTP layer
// the programs use; and the label program's client and the updater's report against it.
#include "net/http_client.h"
#include "server/http_service.h"
#include "package/package_crypto.h"
#include "package/package_rules.h"
#include "tests/support/private_postgres.h"
#include "updater/report.h"
#include "tests/support/signing.h"
#include "updater/updater_main.h"
#include "server/store.h"
#include "tests/support/test_ca.h"
#include "service/untApiMensagens.h"
#include "service/update_check.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The backends every test of the service runs against.
enum class Db { Sqlite, Postgres };
const Db kBackends[] = {Db::Sqlite, Db::Postgres};
std::string BackendName(const ::testing::TestParamInfo<Db>& info)
{
    return info.param == Db::Sqlite ? "SQLite" : "PostgreSQL";
}

// The package folder the command line is given with a PostgreSQL database ("" for SQLite,
// whose folder lies beside its file).
std::string g_packageDir;

class ServiceTest : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-api.XXXXXX";
        dir = ::mkdtemp(tmpl);
        StoreOptions options;
        if (GetParam() == Db::Postgres) {
            pg = std::make_unique<PrivatePostgres>();
            std::string err;
            ASSERT_TRUE(pg->Start(err)) << err;
            db = pg->Uri();
            options.packageDir = g_packageDir = dir + "/pacotes";
        } else {
            db = dir + "/api.db";
            g_packageDir.clear();
        }
        store = std::make_unique<Store>(db, true, options);
        key = store->AddProduct("ETQ_ROTULANA");
        otherKey = store->AddProduct("NF_EMISSOR");
        ServeOptions o;
        o.certPem = ca.server.certPem;
        o.keyPem = ca.server.keyPem;
        o.publicUrl = "https://downloads.example";
        o.accessLog = false;
        o.threads = 4;
        Configure(o);
        service = std::make_unique<HttpService>(*store, o);
        std::string err;
        ASSERT_TRUE(service->Bind(err)) << err;
        thread = std::thread([this] { service->Run(); });
        base = "https://localhost:" + std::to_string(service->Port());
    }
    virtual void Configure(ServeOptions&) {}
    void TearDown() override
    {
        if (service) {
            service->Stop();
            thread.join();
        }
        service.reset();
        store.reset();
        pg.reset();
        fs::remove_all(dir);
    }

    struct Result {
        long status;
        Json body;
    };
    Result Post(const std::string& path, const std::string& body, const std::string& k)
    {
        std::vector<net::HttpHeader> headers{{"Content-Type", "application/json; charset=utf-8"}};
        if (!k.empty())
            headers.push_back({"X-App-Key", k});
        auto r = net::PostJson(base + path, headers, body, {2000, 5000, 16});
        EXPECT_TRUE(r.ok) << r.error;
        return {r.status, Json::parse(r.body, nullptr, false)};
    }
    Result Post(const std::string& path, const Json& body) { return Post(path, body.dump(), key); }

    std::string Package(const std::string& marker)
    {
        const std::string path = dir + "/" + marker + ".zip";
        WriteFile(path, BuildZip({{"rotulana", marker, 8}}));
        return path;
    }

    const TestCa& ca = TrustedTestCa();
    std::unique_ptr<PrivatePostgres> pg; // for the PostgreSQL backend
    std::string dir, db, key, otherKey, base;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpService> service;
    std::thread thread;
};

Json Who(const char* codigo) { return {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}}; }

Json Failure(const char* codigo, std::int64_t updateId, int exitCode, const std::string& erro)
{
    return {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", updateId}, {"codigo_saida", exitCode},
            {"erro", erro}};
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The rows of one table of the status report.
std::vector<std::string> TableRows(const std::string& status, const std::string& title)
{
    std::vector<std::string> rows;
    const auto at = status.find(title + "\n");
    if (at == std::string::npos)
        return rows;
    std::istringstream lines(status.substr(at));
    std::string line;
    std::getline(lines, line); // title
    std::getline(lines, line); // column names
    while (std::getline(lines, line) && !line.empty() && line != "(nenhum)")
        rows.push_back(line);
    return rows;
}

struct Command {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs velmora-api with args and waits for it.
Command RunApi(const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        std::vector<std::string> all = args;
        const auto at = std::find(all.begin(), all.end(), "--db");
        if (at != all.end() && at + 1 != all.end() && IsPostgresUri(at[1]) && !g_packageDir.empty())
            all.insert(all.end(), {"--pacotes", g_packageDir});
        std::vector<char*> argv{const_cast<char*>(VELMORA_API_BIN)};
        for (const auto& a : all)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_API_BIN, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Command c;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        c.output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}


// "velmora-api serve --plain" on a loopback port of its own, with extra options and
// environment; stopped with SIGTERM when it goes out of scope.
class ServeChild {
public:
    ServeChild(const std::string& db, const std::string& dir, const std::vector<std::string>& extra,
               const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        static int next = 0;
        m_log = dir + "/serve-" + std::to_string(next) + ".log";
        m_port = 26000 + static_cast<int>(::getpid() % 4000) + 4000 * (next++ % 2);
        std::vector<std::string> args{"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(m_port),
                                      "--public-url", "https://x", "--plain"};
        if (IsPostgresUri(db))
            args.insert(args.end(), {"--pacotes", g_packageDir});
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(VELMORA_API_BIN)};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VELMORA_API_BIN, argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !Ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServeChild()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool Ready() const { return ReadFile(m_log).find("servindo") != std::string::npos; }
    std::string Log() const { return ReadFile(m_log); }
    // kill -9: nothing is written on the way out.
    void Kill()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    struct Reply {
        int status = 0;
        std::string head;
        Json body;
    };
    // One POST on a connection of its own.
    Reply Post(const std::string& path, const std::string& key, const Json& body, long timeoutSeconds = 5) const
    {
        Reply r;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval bound{timeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return r;
        }
        const std::string text = body.dump();
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-App-Key: " + key
                                  + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto end = got.find("\r\n\r\n");
        if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
            return r;
        r.status = std::stoi(got.substr(9, 3));
        r.head = got.substr(0, end);
        r.body = Json::parse(got.substr(end + 4), nullptr, false);
        return r;
    }

private:
    std::string m_log;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace

TEST_P(ServiceTest, UpdatesAreOfferedUntilApplied)
{
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    const auto first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::string("Versão 1"), {});
    const auto second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const auto onlyFor7 = store->PublishUpdate("ETQ_ROTULANA", Package("v3"), std::string("Só a 7"), {"7"});

    auto r = Post("/atualizacao.php", Who("1"));
    EXPECT_EQ(r.status, 200);
    // The URL names the package with a token no one can guess: it alone gives the package out.
    const std::string secondName = store->PackageOf(second);
    EXPECT_TRUE(std::regex_match(secondName, std::regex(std::to_string(second) + "-[0-9a-f]{32}\\.zip"))) << secondName;
    EXPECT_EQ(r.body, Json({{"tem_atualizacao", true}, {"update_id", second},
                            {"zip_url", "https://downloads.example/pacotes/" + secondName}}));
    EXPECT_NE(store->PackageOf(first).substr(2), secondName.substr(2)) << "a token per package";
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body["update_id"], second) << "offered again until applied";
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7);
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["mensagem"], "Só a 7");

    EXPECT_EQ(Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", second}}).body,
              Json({{"ok", true}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7) << "per installation";
    r = Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", 999}});
    EXPECT_EQ(r.status, 404);

    // The package behind zip_url, and nothing else below /pacotes/.
    std::string got;
    auto download = [&](const std::string& path) {
        got.clear();
        return net::Download(base + path, {}, [&](const char* d, std::size_t n) { return got.append(d, n), true; },
                             {2000, 5000, 16});
    };
    EXPECT_TRUE(download("/pacotes/" + secondName).ok);
    EXPECT_EQ(got, ReadFile(dir + "/v2.zip"));
    const std::string token = secondName.substr(secondName.find('-') + 1, 32);
    std::string otherToken = store->PackageOf(onlyFor7);
    otherToken[otherToken.size() - 5] = otherToken[otherToken.size() - 5] == '0' ? '1' : '0';
    const std::vector<std::string> bad{
        "/pacotes/%2e%2e%2fapi.db", "/pacotes/..%2Fapi.db", "/pacotes/99.zip", "/pacotes/1.zip.old", "/api.db",
        "/pacotes/%2e%2e/%2e%2e/etc/passwd",
        // the number alone, another number with this token, a token one digit off or short
        "/pacotes/" + std::to_string(second) + ".zip", "/pacotes/" + std::to_string(onlyFor7) + ".zip",
        "/pacotes/" + std::to_string(onlyFor7) + "-" + token + ".zip", "/pacotes/" + otherToken,
        "/pacotes/" + std::to_string(second) + "-" + token.substr(0, 31) + ".zip"};
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        auto res = download(path);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.error, "Unexpected response status code: 404");
    }
}

TEST_P(ServiceTest, MessagesComeAgainUntilReadPerInstallation)
{
    const auto broadcast = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Para todos");
    const auto direct = store->PostMessage("ETQ_ROTULANA", std::string("1"), "Só para 1");
    store->PostMessage("NF_EMISSOR", std::nullopt, "Outro produto");

    auto r = Post("/mensagens.php", Who("1"));
    ASSERT_EQ(r.body["mensagens"].size(), 2u);
    EXPECT_EQ(r.body["mensagens"][0]["id"], broadcast);
    EXPECT_EQ(r.body["mensagens"][0]["mensagem"], "Para todos");
    EXPECT_EQ(r.body["mensagens"][1]["mensagem"], "Só para 1");
    EXPECT_EQ(r.body["mensagens"][0]["criada_em"].get<std::string>().size(), 19u);
    EXPECT_EQ(Post("/mensagens.php", Who("2")).body["mensagens"].size(), 1u);

    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"ids", {broadcast, direct, direct, 424242}}});
    EXPECT_EQ(r.body, Json({{"ok", true}, {"marcadas", 2}}));
    EXPECT_EQ(Post("/mensagens.php", Who("1")).body["mensagens"].size(), 0u);
    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "2"}, {"ids", {direct}}});
    EXPECT_EQ(r.body["marcadas"], 0) << "not addressed to 2";
    // Up to 1000 ids in one request.
    std::vector<std::int64_t> many(999, 424242);
    many.push_back(broadcast);
    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "3"}, {"ids", many}});
    EXPECT_EQ(r.body, Json({{"ok", true}, {"marcadas", 1}}));
    EXPECT_EQ(Post("/mensagens.php", Who("2")).body["mensagens"][0]["id"], broadcast) << "read per installation";
}

TEST_P(ServiceTest, RefusesBadKeysAndBadRequests)
{
    store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {}); // update 1 exists
    const std::string who = Who("1").dump();
    struct Case {
        const char* name;
        std::string path, body, key;
        long status;
        std::string erro;
    } cases[] = {
        {"wrong key", "/mensagens.php", who, std::string(64, 'a'), 401, "CHAVE_INVALIDA"},
        {"no key", "/mensagens.php", who, "", 401, "CHAVE_INVALIDA"},
        {"other product's key", "/atualizacao.php", who, otherKey, 401, "CHAVE_INVALIDA"},
        {"unknown product", "/mensagens.php", Json({{"tipo", "NADA"}, {"codigo", "1"}}).dump(), key, 401, "CHAVE_INVALIDA"},
        {"malformed", "/mensagens.php", "{\"tipo\":", key, 400, "JSON_INVALIDO"},
        {"trailing garbage", "/mensagens.php", who + "x", key, 400, "JSON_INVALIDO"},
        {"array", "/mensagens.php", "[1]", key, 400, "CORPO_NAO_E_OBJETO"},
        {"no tipo", "/mensagens.php", "{\"codigo\":\"1\"}", key, 400, "CAMPO_AUSENTE:tipo"},
        {"numeric codigo", "/atualizacao.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":1}", key, 400, "CAMPO_INVALIDO:codigo"},
        {"codigo of 21 digits", "/atualizacao.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", std::string(21, '7')}}).dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
        {"codigo of 60 KB", "/mensagens.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", std::string(60000, '7')}}).dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
        {"codigo not decimal", "/mensagens.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "12a"}}).dump(), key, 400,
         "CAMPO_INVALIDO:codigo"},
        {"tipo of 65 characters", "/atualizacao.php", Json({{"tipo", std::string(65, 'A')}, {"codigo", "1"}}).dump(), key,
         400, "CAMPO_INVALIDO:tipo"},
        {"tipo in lower case", "/atualizacao.php", Json({{"tipo", "etq_rotulana"}, {"codigo", "1"}}).dump(), key, 400,
         "CAMPO_INVALIDO:tipo"},
        {"ids not array", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":3}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"ids of text", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":[\"3\"]}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"1001 ids", "/mensagem_lida.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"},
                                                 {"ids", std::vector<int>(1001, 1)}}).dump(), key, 400,
         "CAMPO_INVALIDO:ids"},
        {"no update_id", "/atualizacao_marcar.php", who, key, 400, "CAMPO_AUSENTE:update_id"},
        {"oversized", "/mensagens.php", "{\"tipo\":\"" + std::string(70000, 'x') + "\"}", key, 413, "CORPO_GRANDE_DEMAIS"},
        {"other path", "/admin.php", who, key, 404, "NAO_ENCONTRADO"},
        {"failure, unknown update", "/atualizacao_falha.php", Failure("1", 999, 10, "x").dump(), key, 404,
         "ATUALIZACAO_DESCONHECIDA"},
        {"failure, wrong key", "/atualizacao_falha.php", Failure("1", 1, 10, "x").dump(), otherKey, 401,
         "CHAVE_INVALIDA"},
        {"failure, no exit code", "/atualizacao_falha.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"},
                                                                  {"update_id", 1}, {"erro", "x"}}).dump(),
         key, 400, "CAMPO_AUSENTE:codigo_saida"},
        {"failure, exit code 0", "/atualizacao_falha.php", Failure("1", 1, 0, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo_saida"},
        {"failure, exit code 256", "/atualizacao_falha.php", Failure("1", 1, 256, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo_saida"},
        {"failure, erro not text", "/atualizacao_falha.php",
         Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", 1}, {"codigo_saida", 10}, {"erro", 5}}).dump(),
         key, 400, "CAMPO_INVALIDO:erro"},
        {"failure, erro too long", "/atualizacao_falha.php", Failure("1", 1, 10, std::string(4097, 'e')).dump(), key,
         400, "CAMPO_GRANDE_DEMAIS:erro"},
        {"failure, codigo not decimal", "/atualizacao_falha.php", Failure("1a", 1, 10, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo"},
        {"failure, codigo of 21 digits", "/atualizacao_falha.php", Failure("123456789012345678901", 1, 10, "x").dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Post(c.path, c.body, c.key);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", c.erro}}));
    }
    std::string got;
    auto get = net::Download(base + "/mensagens.php", {}, [&](const char* d, std::size_t n) { return got.append(d, n), true; },
                             {2000, 5000, 16});
    EXPECT_EQ(get.error, "Unexpected response status code: 405");
}

TEST_P(ServiceTest, TheLabelProgramsClientAndTheUpdatersReportTalkToIt)
{
    const auto update = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::string("Atualizando"), {"3735928559"});
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Bem-vindo");
    using namespace rotulana::service;
    TUpdateInfo info;
    std::string err;
    const TIdentity id{key, "ETQ_ROTULANA", "3735928559", base};
    ASSERT_TRUE(CheckUpdate(id, info, err)) << err;
    EXPECT_TRUE(info.HasUpdate);
    EXPECT_EQ(info.UpdateId, update);
    EXPECT_EQ(info.Message, "Atualizando");
    TMensagensAPI list;
    ASSERT_TRUE(FetchMessages({key, " etq_rotulana ", "3735928559", base}, list, err)) << err;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Id, message);
    std::int32_t marked = 0;
    ASSERT_TRUE(MarkMessagesRead(id, {list[0].Id}, marked, err)) << err;
    EXPECT_EQ(marked, 1);

    std::string resp;
    ASSERT_TRUE(updater::HttpPostJson(base + "/atualizacao_marcar.php", key,
                                      updater::ReportBody("ETQ_ROTULANA", "3735928559", static_cast<std::int32_t>(update)),
                                      resp, err))
        << err;
    EXPECT_EQ(resp, "{\"ok\":true}");
    ASSERT_TRUE(CheckUpdate(id, info, err)) << err;
    EXPECT_FALSE(info.HasUpdate);
}

TEST_P(ServiceTest, PublishedWithTheKeyInstalledWithItsPublicHalf)
{
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));
    const std::string src = dir + "/pacote.zip";
    // A manifest left in the package by someone else is replaced, not trusted.
    WriteFile(src, BuildZip({{"rotulana", "#!/bin/sh\nexit 0\n", 8, 0, false, 0100755},
                             {"dados/", "", 0},
                             {"dados/a.txt", "conteúdo", 8},
                             {"velmora-manifest.json", "{}", 0}}));
    const auto id = store->PublishUpdate("ETQ_ROTULANA", src, std::nullopt, {}, signingKey);

    const std::string app = dir + "/app/";
    fs::create_directories(app);
    WriteFile(app + "velmora-update.pub", vendor.PublicKeyLine() + "\n");
    updater::RunSettings settings;
    settings.ownExePath = app + "VelmoraUpdater";
    settings.tempFolder = dir + "/temp";
    fs::create_directories(settings.tempFolder);
    std::ostringstream console;
    // The package lies in the store; the service hands it out under the public URL's path.
    const std::vector<std::string> args{"--api=" + base, "--key=" + key, "--tipo=ETQ_ROTULANA", "--codigo=42",
                                        "--update_id=" + std::to_string(id),
                                        "--url=" + base + Api::PackagePath(store->PackageOf(id))};
    EXPECT_EQ(updater::RunUpdater(args, settings, console), 0) << ReadFile(app + "velmoraupdater.log");
    EXPECT_EQ(ReadFile(app + "dados/a.txt"), "conteúdo");
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), std::to_string(id) + "\n");
    EXPECT_NE(ReadFile(app + "velmoraupdater.log").find("Assinatura OK."), std::string::npos);
    rotulana::service::TUpdateInfo info;
    std::string err;
    ASSERT_TRUE(rotulana::service::CheckUpdate({key, "ETQ_ROTULANA", "42", base}, info, err)) << err;
    EXPECT_FALSE(info.HasUpdate) << "reported applied by the updater";
}

TEST_P(ServiceTest, FailedUpdatesAreCountedPerUpdateWithTheLastError)
{
    const auto first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {});
    const auto second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const auto otherProducts = store->PublishUpdate("NF_EMISSOR", Package("nf"), std::nullopt, {});

    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", first, 10, "Erro ao baixar: 404")).body, Json({{"ok", true}}));
    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", first, 21, "")).body, Json({{"ok", true}}))
        << "an empty error text still counts";
    // The updater's own request helper, with its header form; a text quoting the key and
    // a forged line in it.
    std::string resp, err;
    const Json third = Failure("22", first, 20, "ERRO chave " + key + "\n2026-01-01 forjada\x1b[2J");
    ASSERT_TRUE(updater::HttpPostJson(base + "/atualizacao_falha.php", key, third.dump(), resp, err)) << err;
    EXPECT_EQ(resp, "{\"ok\":true}");
    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", second, 13, "assinatura")).status, 200);
    auto r = Post("/atualizacao_falha.php", Failure("11", otherProducts, 10, "x"));
    EXPECT_EQ(r.status, 404) << "another product's update";

    // Reported failures do not stop the offer: the updater decides when to give up.
    EXPECT_EQ(Post("/atualizacao.php", Who("11")).body["update_id"], second);

    const std::string status = store->StatusReport();
    const std::vector<std::string> rows = TableRows(status, "Falhas");
    ASSERT_EQ(rows.size(), 2u) << status;
    std::istringstream firstRow(rows[0]);
    std::string id, tipo, count, installations;
    firstRow >> id >> tipo >> count >> installations;
    EXPECT_EQ(id, std::to_string(first));
    EXPECT_EQ(count, "3");
    EXPECT_EQ(installations, "2");
    EXPECT_NE(rows[0].find(" 20 "), std::string::npos) << "the last exit code: " << rows[0];
    EXPECT_NE(rows[0].find("ERRO chave ***\\x0a2026-01-01 forjada\\x1b[2J"), std::string::npos)
        << "the last error, key masked, controls escaped: " << rows[0];
    EXPECT_EQ(status.find(key), std::string::npos);
    EXPECT_NE(rows[1].find("assinatura"), std::string::npos) << rows[1];
}

// publish-update, the command itself: each package the updater refuses is refused with
// the reason and a non-zero exit, and nothing is published.
TEST_P(ServiceTest, PublishUpdateRefusesWhatEveryUpdaterRefuses)
{
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));

    // Enough files with long names that the manifest outgrows what an updater reads (4 MiB).
    std::vector<ZipMember> tooMany;
    const std::string deep = std::string(240, 'a') + "/" + std::string(240, 'b') + "/" + std::string(240, 'c') + "/";
    for (int i = 0; i < 5200; ++i)
        tooMany.push_back({deep + std::string(240, 'n') + std::to_string(i), "", 0});

    struct Case {
        const char* name;
        std::vector<ZipMember> members;
        std::string reason;
    } cases[] = {
        {"not UTF-8", {{"a\xff.txt", "x"}}, "fora de UTF-8"},
        {"control character", {{"a\nb.txt", "x"}}, "caracteres de controle"},
        {"escape sequence", {{"a\x1b[2J.txt", "x"}}, "caracteres de controle"},
        {"backslash", {{"dados\\a.txt", "x"}}, "caractere proibido"},
        {"dot component", {{"./rotulana", "x"}}, "fora da pasta ou ambíguo"},
        {"parent", {{"../rotulana", "x"}}, "fora da pasta ou ambíguo"},
        {"absolute", {{"/etc/rotulana", "x"}}, "absoluto"},
        {"duplicate", {{"rotulana", "a"}, {"rotulana", "b"}}, "item repetido"},
        {"duplicate but for case", {{"Rotulana", "a"}, {"rotulana", "b"}}, "item repetido"},
        {"file and folder", {{"dados", "a"}, {"dados/b.txt", "b"}}, "arquivo e pasta"},
        {"symbolic link", {{"rotulana", "/etc/passwd", 0, 0, false, 0120777}}, "link simbólico"},
        {"encrypted", {{"rotulana", "x", 0, 0x0001}}, "encryption is not supported"},
        {"bzip2", {{"rotulana", "x", 12}}, "Unsupported compression format 12"},
        {"installed update", {{"velmora-update.atual", "99\n"}}, "nome reservado"},
        {"updater log", {{"VelmoraUpdater.log", "x"}}, "nome reservado"},
        {"failure counter", {{"velmora-update.falhas", "x"}}, "nome reservado"},
        {"installation record", {{"velmora-update.registro", "x"}}, "nome reservado"},
        {"manifest in other case", {{"Velmora-Manifest.json", "{}"}}, "nome reservado"},
        {"manifest too large for updaters", tooMany, "velmora-manifest.json grande demais"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir + "/recusado.zip";
        ASSERT_TRUE(WriteFile(src, BuildZip(c.members)));
        const Command run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", src,
                                    "--signing-key", signingKey});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(store->PackageDir())) << "nothing stored";
        fs::remove(src);
    }
    EXPECT_TRUE(TableRows(store->StatusReport(), "Atualizações").empty());
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}})) << "nothing published";

    // Key rotation and the updater itself travel in packages.
    const std::string src = dir + "/aceito.zip";
    ASSERT_TRUE(WriteFile(src, BuildZip({{"rotulana", "novo", 8},
                                         {"VelmoraUpdater", "atualizador", 8},
                                         {"VelmoraUpdater.exe", "MZ", 8},
                                         {"velmora-update.pub", vendor.PublicKeyLine() + "\nchave-nova\n", 0}})));
    const Command run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", src,
                                "--signing-key", signingKey});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::int64_t id = std::stoll(run.output);
    std::vector<package::PublicKey> keys(1);
    ASSERT_TRUE(package::Base64Decode(vendor.PublicKeyLine(), keys[0]));
    package::VerifiedPackage verified;
    std::string err;
    ASSERT_TRUE(package::VerifyPackage(store->PackageDir() + "/" + store->PackageOf(id), keys, "ETQ_ROTULANA",
                                       id, verified, err))
        << err;
    std::vector<std::string> listed;
    for (const auto& f : verified.manifest.files)
        listed.push_back(f.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"rotulana", "VelmoraUpdater", "VelmoraUpdater.exe", "velmora-update.pub"}));
}

// A key found in the wild: a second key goes out with an update, the leaked one is
// revoked, and from then on refused.
TEST_P(ServiceTest, ALeakedKeyIsReplacedAndRevoked)
{
    const Command added = RunApi({"add-key", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const std::string successor = Trimmed(added.output);
    ASSERT_EQ(successor.size(), 64u) << successor;
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* reason;
    } refusals[] = {
        {"unknown key", {"--chave", std::string(64, 'f')}, 1, "chave não encontrada"},
        {"another product's key", {"--chave", otherKey}, 1, "chave não encontrada"},
        {"unknown id", {"--id", "999"}, 1, "chave não encontrada"},
        {"both", {"--chave", key, "--id", "1"}, 2, "revoke-key precisa"},
        {"neither", {}, 2, "revoke-key precisa"},
        {"id not a number", {"--id", "um"}, 2, "revoke-key precisa"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args{"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Command run = RunApi(args);
        EXPECT_EQ(run.exitCode, r.exitCode);
        EXPECT_NE(run.output.find(r.reason), std::string::npos) << run.output;
    }
    const Command unknownProduct = RunApi({"add-key", "--db", db, "--tipo", "OUTRO"});
    EXPECT_EQ(unknownProduct.exitCode, 1);
    EXPECT_NE(unknownProduct.output.find("produto desconhecido"), std::string::npos) << unknownProduct.output;

    // Revoked from another process: this service has not checked the key yet, so it asks
    // the database and finds it revoked.
    const Command revoked = RunApi({"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA", "--chave", key});
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    for (const char* path : {"/atualizacao.php", "/mensagens.php", "/mensagem_lida.php"}) {
        SCOPED_TRACE(path);
        Json body = Who("1");
        body["ids"] = Json::array();
        const Result r = Post(path, body.dump(), key);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", "CHAVE_INVALIDA"}}));
        EXPECT_EQ(Post(path, body.dump(), successor).status, 200);
    }
    const Command last = RunApi({"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA", "--chave", successor});
    EXPECT_EQ(last.exitCode, 1) << "the product would have no key left";
    EXPECT_NE(last.output.find("única chave em uso"), std::string::npos) << last.output;
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);

    // By its id, from the status report; here revoked in this process, which forgets the
    // keys it had checked.
    const std::string third = store->AddKey("ETQ_ROTULANA");
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);
    const auto keys = TableRows(RunApi({"status", "--db", db}).output, "Chaves");
    std::string successorId;
    for (const std::string& row : keys)
        if (row.find(Store::HashKey(successor).substr(0, 12)) != std::string::npos)
            successorId = row.substr(0, row.find(' '));
    ASSERT_FALSE(successorId.empty());
    store->RevokeKey("ETQ_ROTULANA", std::nullopt, std::stoll(successorId));
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 401) << "at once";
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), third).status, 200);
    const auto products = TableRows(store->StatusReport(), "Produtos");
    ASSERT_EQ(products.size(), 2u);
    std::istringstream row(products[0]);
    std::string tipo, inUse, revokedCount;
    row >> tipo >> inUse >> revokedCount;
    EXPECT_EQ(tipo + " " + inUse + " " + revokedCount, "ETQ_ROTULANA 1 2");
}

// Key holders can make many installations: status counts them, and lists them only when
// asked; what clients sent is shown escaped.
TEST_P(ServiceTest, StatusSumsUpInstallationsAndListsThemOnRequest)
{
    const auto update = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {});
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(Post("/atualizacao.php", Who(std::to_string(1000 + i).c_str())).status, 200);
    for (const char* codigo : {"1000", "1001", "1002"})
        ASSERT_EQ(Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"ids", {message}}}).status, 200);
    // An error text that would turn the rest of the line around on a terminal.
    const std::string forged = "falhou \u202Eexe.txt\u2066 fim";
    ASSERT_EQ(Post("/atualizacao_falha.php", Failure("1000", update, 10, forged)).status, 200);

    store->FlushSeen(); // what the service writes every two seconds, now
    const Command summary = RunApi({"status", "--db", db});
    ASSERT_EQ(summary.exitCode, 0) << summary.output;
    EXPECT_TRUE(TableRows(summary.output, "Instalações").empty()) << summary.output;
    EXPECT_EQ(summary.output.find("1017"), std::string::npos) << "no installation listed";
    const auto perProduct = TableRows(summary.output, "Instalações por produto");
    ASSERT_EQ(perProduct.size(), 2u) << summary.output;
    std::istringstream row(perProduct[0]);
    std::string tipo, total, recent, fresh;
    row >> tipo >> total >> recent >> fresh;
    EXPECT_EQ(tipo + " " + total + " " + recent + " " + fresh, "ETQ_ROTULANA 25 25 25");
    const auto messages = TableRows(summary.output, "Mensagens");
    ASSERT_EQ(messages.size(), 1u);
    std::istringstream messageRow(messages[0]);
    std::string id, mtipo, to, readBy;
    messageRow >> id >> mtipo >> to >> readBy;
    EXPECT_EQ(readBy, "3") << messages[0];

    const Command all = RunApi({"status", "--db", db, "--todas"});
    ASSERT_EQ(all.exitCode, 0) << all.output;
    EXPECT_EQ(TableRows(all.output, "Instalações").size(), 25u) << all.output;
    EXPECT_EQ(TableRows(all.output, "Leituras").size(), 3u);
    EXPECT_EQ(TableRows(all.output, "Aplicadas").size(), 0u);
    const auto failures = TableRows(all.output, "Falhas por instalação");
    ASSERT_EQ(failures.size(), 1u) << all.output;
    for (const std::string& text : {summary.output, all.output}) {
        EXPECT_NE(text.find("falhou \\xe2\\x80\\xaeexe.txt\\xe2\\x81\\xa6 fim"), std::string::npos) << text;
        EXPECT_EQ(text.find("\u202E"), std::string::npos);
        EXPECT_EQ(text.find("\u2066"), std::string::npos);
    }
}

// The admin commands take the product and installation codes a client could use, nothing else.
TEST_P(ServiceTest, AdminCommandsRefuseCodesNoClientCouldUse)
{
    const std::string zip = Package("v1");
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));
    const std::vector<std::string> publish{"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", zip,
                                           "--signing-key", signingKey, "--codigo", "7"};
    auto publishFor = [&](const std::string& codigo) {
        std::vector<std::string> args = publish;
        args.insert(args.end(), {"--codigo", codigo});
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"lower-case product", {"add-product", "--db", db, "--tipo", "etq_nova"}, "--tipo inválido: etq_nova"},
        {"product of 65 characters", {"add-product", "--db", db, "--tipo", std::string(65, 'A')}, "--tipo inválido"},
        {"product with a blank", {"add-product", "--db", db, "--tipo", "ETQ NOVA"}, "--tipo inválido"},
        {"product turning the text around", {"add-product", "--db", db, "--tipo", "ETQ\u202EAVON"},
         "--tipo inválido: ETQ\\xe2\\x80\\xaeAVON"},
        {"product with a line break", {"add-key", "--db", db, "--tipo", "ETQ_ROTULANA\n"}, "--tipo inválido: ETQ_ROTULANA\\x0a"},
        {"message for a code with a letter", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo", "12a",
                                              "--texto", "t"}, "--codigo inválido: 12a"},
        {"message for a negative code", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo", "-1",
                                         "--texto", "t"}, "--codigo inválido"},
        {"message for full-width digits", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo",
                                           "\uFF11\uFF12", "--texto", "t"}, "--codigo inválido"},
        {"update for 21 digits", publishFor(std::string(21, '9')), "--codigo inválido"},
        {"update for an empty code", publishFor(""), "--codigo inválido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    }
    const std::string status = store->StatusReport();
    EXPECT_EQ(TableRows(status, "Produtos").size(), 2u) << status;
    EXPECT_TRUE(TableRows(status, "Mensagens").empty()) << status;
    EXPECT_TRUE(TableRows(status, "Atualizações").empty()) << status;
    const Command accepted = RunApi(publishFor("4294967295"));
    EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
}

TEST(ServeCommandLine, LooseOptionsAreRefusedWithTheUsage)
{
    char tmpl[] = "/tmp/velmora-cli.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::vector<std::string> serve{"serve", "--db", db, "--public-url", "https://x", "--plain"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = serve;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"port past 65535", with({"--listen", ":99999"}), "porta de 1 a 65535"},
        {"port 0", with({"--listen", "127.0.0.1:0"}), "porta de 1 a 65535"},
        {"empty port", with({"--listen", "127.0.0.1:"}), "porta de 1 a 65535"},
        {"port not a number", with({"--listen", "127.0.0.1:http"}), "porta de 1 a 65535"},
        {"port with a sign", with({"--listen", "127.0.0.1:+80"}), "porta de 1 a 65535"},
        {"no port", with({"--listen", "127.0.0.1"}), "porta de 1 a 65535"},
        {"bare IPv6", with({"--listen", "::1:8443"}), "porta de 1 a 65535"},
        {"threads 0", with({"--listen", "127.0.0.1:8443", "--threads", "0"}), "--threads deve ser"},
        {"threads 65", with({"--listen", "127.0.0.1:8443", "--threads", "65"}), "--threads deve ser"},
        {"threads 40000", with({"--listen", "127.0.0.1:8443", "--threads", "40000"}), "--threads deve ser"},
        {"no download floor", with({"--listen", "127.0.0.1:8443", "--taxa-minima-download", "0"}),
         "--taxa-minima-download deve ser"},
        {"unknown option", with({"--listen", "127.0.0.1:8443", "--porta", "1"}), "opção desconhecida"},
        {"repeated option", with({"--listen", "127.0.0.1:8443", "--listen", "127.0.0.1:9443"}), "opção repetida"},
        {"plain and a certificate", with({"--listen", "127.0.0.1:8443", "--cert", "c.pem", "--key", "k.pem"}),
         "--cert e --key, ou de --plain"},
        {"stray argument", with({"--listen", "127.0.0.1:8443", "extra"}), "argumento inesperado"},
        {"codigo twice in a message", {"post-message", "--db", db, "--tipo", "X", "--codigo", "1", "--codigo", "2",
                                       "--texto", "t"}, "opção repetida"},
        {"negative disk reserve", with({"--listen", "127.0.0.1:8443", "--espaco-minimo", "-1"}), "--espaco-minimo deve ser"},
        {"disk reserve in words", with({"--listen", "127.0.0.1:8443", "--espaco-minimo", "muito"}), "--espaco-minimo deve ser"},
        {"no writes per key", with({"--listen", "127.0.0.1:8443", "--escritas-por-minuto-por-chave", "0"}),
         "--escritas-por-minuto-por-chave deve ser"},
        {"writes per address past the bound", with({"--listen", "127.0.0.1:8443", "--escritas-por-minuto-por-endereco",
                                                     "1000001"}), "--escritas-por-minuto-por-endereco deve ser"},
        {"no new installations", with({"--listen", "127.0.0.1:8443", "--instalacoes-novas-por-hora-por-endereco", "0"}),
         "--instalacoes-novas-por-hora-por-endereco deve ser"},
        {"status with a value", {"status", "--db", db, "--todas", "sim"}, "argumento inesperado"},
        {"no database connections", with({"--listen", "127.0.0.1:8443", "--conexoes-por-thread", "0"}),
         "--conexoes-por-thread deve ser"},
        {"unknown command", {"apagar", "--db", db}, "comando desconhecido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("uso: velmora-api"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST(ServeCommandLine, SigtermStopsServingAndWritesTheInstallationsSeen)
{
    char tmpl[] = "/tmp/velmora-cli.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    const int port = 24000 + static_cast<int>(::getpid() % 5000);
    const std::string log = dir + "/serve.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        ::execl(VELMORA_API_BIN, VELMORA_API_BIN, "serve", "--db", db.c_str(), "--listen", listen.c_str(),
                "--public-url", "https://x", "--plain", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100 && ReadFile(log).find("servindo") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Seen, then held open: the idle keep-alive connection must not keep the service up.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval bound{5, 0};
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ReadFile(log);
    const std::string body = Who("77").dump();
    const std::string request = "POST /atualizacao.php HTTP/1.1\r\nHost: x\r\nX-App-Key: " + key
                              + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; reply.find("{\"tem_atualizacao\":false}") == std::string::npos
                    && (n = ::recv(idle, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_NE(reply.find("{\"tem_atualizacao\":false}"), std::string::npos) << reply;

    ::kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(idle);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
    const auto seen = TableRows(RunApi({"status", "--db", db, "--todas"}).output, "Instalações");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("77"), std::string::npos);
    fs::remove_all(dir);
}

// The limits are settings of serve: a reserve larger than this disk refuses writes, a cap
// of one new installation an hour refuses the second.
TEST(ServeCommandLine, LimitsAreSettingsOfServe)
{
    char tmpl[] = "/tmp/velmora-cli.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    {
        ServeChild serve(db, dir, {"--espaco-minimo", "999999999", "--instalacoes-novas-por-hora-por-endereco", "1"});
        ASSERT_TRUE(serve.Ready()) << serve.Log();
        EXPECT_EQ(serve.Post("/atualizacao.php", key, Who("1")).body, Json({{"tem_atualizacao", false}}));
        const auto second = serve.Post("/atualizacao.php", key, Who("2"));
        EXPECT_EQ(second.status, 429);
        EXPECT_EQ(second.body, Json({{"ok", false}, {"erro", "LIMITE_DE_INSTALACOES_NOVAS"}}));
        EXPECT_TRUE(std::regex_search(second.head, std::regex("\r\nRetry-After: [1-9][0-9]*(\r|$)"))) << second.head;
        Json read = Who("1");
        read["ids"] = {1};
        const auto write = serve.Post("/mensagem_lida.php", key, read);
        EXPECT_EQ(write.status, 507);
        EXPECT_EQ(write.body, Json({{"ok", false}, {"erro", "ESPACO_INSUFICIENTE"}}));
        EXPECT_EQ(serve.Post("/mensagens.php", key, Who("1")).status, 200) << "reads are still served";
    }
    {
        ServeChild serve(db, dir, {"--escritas-por-minuto-por-endereco", "1"});
        ASSERT_TRUE(serve.Ready()) << serve.Log();
        Json read = Who("1");
        read["ids"] = {1};
        EXPECT_EQ(serve.Post("/mensagem_lida.php", key, read).status, 200);
        const auto second = serve.Post("/mensagem_lida.php", key, read);
        EXPECT_EQ(second.status, 429);
        EXPECT_EQ(second.body, Json({{"ok", false}, {"erro", "LIMITE_DE_ESCRITAS"}}));
    }
    fs::remove_all(dir);
}

// With SHA-256 gone from OpenSSL (a provider configuration that offers none), no key can
// be checked: every request is refused, even against a key stored while the hash failed.
TEST(ServeCommandLine, KeysAreRefusedWhenSHA256IsUnavailable)
{
    char tmpl[] = "/tmp/velmora-cli.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    {
        Store store(db, false);
        store.AddKey("ETQ_ROTULANA");
    }
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "UPDATE app_keys SET key_hash = '' WHERE id = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(c);
    const std::string config = dir + "/sem-sha256.cnf";
    ASSERT_TRUE(WriteFile(config, "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                  "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n"));
    {
        ServeChild serve(db, dir, {}, {{"OPENSSL_CONF", config}});
        ASSERT_TRUE(serve.Ready()) << serve.Log();
        for (const std::string& k : {std::string(64, 'b'), key}) {
            const auto r = serve.Post("/atualizacao.php", k, Who("1"));
            EXPECT_EQ(r.status, 500) << r.head;
            EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", "ERRO_INTERNO"}}));
        }
    }
    {
        ServeChild serve(db, dir, {});
        ASSERT_TRUE(serve.Ready()) << serve.Log();
        EXPECT_EQ(serve.Post("/atualizacao.php", key, Who("1")).status, 200) << "the same service with SHA-256";
    }
    fs::remove_all(dir);
}

namespace {

// Many installations from this one address, as a proxy's clients would be.
class RolloutTest : public ServiceTest {
protected:
    void Configure(ServeOptions& o) override
    {
        o.limits.newInstallationsPerHourPerAddress = 1000000;
        o.limits.writesPerMinutePerAddress = 1000000;
    }

    // The update each code is offered (0 for none), asked over HTTPS by four clients at once.
    std::vector<std::int64_t> Offers(const std::vector<std::string>& codes)
    {
        std::vector<std::int64_t> got(codes.size(), -1);
        std::vector<std::thread> clients;
        for (std::size_t first = 0; first < 4; ++first)
            clients.emplace_back([&, first] {
                for (std::size_t i = first; i < codes.size(); i += 4) {
                    const Result r = Post("/atualizacao.php", Json{{"tipo", "ETQ_ROTULANA"}, {"codigo", codes[i]}}.dump(), key);
                    if (r.status == 200 && r.body.is_object())
                        got[i] = r.body.value("tem_atualizacao", false) ? r.body.value("update_id", std::int64_t{-1}) : 0;
                }
            });
        for (auto& c : clients)
            c.join();
        return got;
    }
    std::set<std::string> OfferedThat(const std::vector<std::string>& codes, const std::vector<std::int64_t>& offers,
                                      std::int64_t update)
    {
        std::set<std::string> out;
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (offers[i] == update)
                out.insert(codes[i]);
        return out;
    }
    // A change made by another process is answered within a second.
    void Rollout(std::int64_t update, std::vector<std::string> change)
    {
        std::vector<std::string> args{"rollout", "--db", db, "--update", std::to_string(update)};
        args.insert(args.end(), change.begin(), change.end());
        const Command run = RunApi(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    std::string Distribution(std::int64_t update)
    {
        store->FlushSeen(); // the offers made so far
        const Command run = RunApi({"status", "--db", db});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        for (const std::string& row : TableRows(run.output, "Distribuição"))
            if (row.rfind(std::to_string(update) + " ", 0) == 0)
                return row;
        return "";
    }
};

bool Subset(const std::set<std::string>& small, const std::set<std::string>& large)
{
    return std::includes(large.begin(), large.end(), small.begin(), small.end());
}

} // namespace

TEST_P(RolloutTest, AShareOfTheInstallationsGetsTheUpdateAndTheVendorSteersIt)
{
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));
    std::vector<std::string> codes;
    for (int i = 0; i < 1500; ++i)
        codes.push_back(std::to_string(7000000 + 37 * i));
    // An earlier update for the first 100 installations, none of which applied it yet.
    std::vector<std::string> older{"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", Package("v1"),
                                   "--signing-key", signingKey};
    for (int i = 0; i < 100; ++i)
        older.insert(older.end(), {"--codigo", codes[static_cast<std::size_t>(i)]});
    Command run = RunApi(older);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::int64_t first = std::stoll(run.output);
    run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", Package("v2"), "--signing-key",
                  signingKey, "--percentual", "10"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::int64_t second = std::stoll(run.output);
    const std::set<std::string> firstHundred(codes.begin(), codes.begin() + 100);

    // Whoever is outside the newest update's rollout gets what it would get without it.
    auto expectOthers = [&](const std::vector<std::int64_t>& offers, const std::set<std::string>& in) {
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (in.count(codes[i]))
                continue;
            SCOPED_TRACE(codes[i]);
            EXPECT_EQ(offers[i], firstHundred.count(codes[i]) ? first : 0);
        }
    };
    std::vector<std::int64_t> offers = Offers(codes);
    const std::set<std::string> at10 = OfferedThat(codes, offers, second);
    EXPECT_GT(at10.size(), 100u);
    EXPECT_LT(at10.size(), 200u);
    expectOthers(offers, at10);
    EXPECT_EQ(OfferedThat(codes, Offers(codes), second), at10) << "the same installations at every call";
    EXPECT_NE(Distribution(second).find(" 10% "), std::string::npos) << Distribution(second);

    Rollout(second, {"--percentual", "50"});
    offers = Offers(codes);
    const std::set<std::string> at50 = OfferedThat(codes, offers, second);
    EXPECT_GT(at50.size(), 650u);
    EXPECT_LT(at50.size(), 850u);
    EXPECT_TRUE(Subset(at10, at50)) << "in at 10 %, in at 50 %";
    expectOthers(offers, at50);

    // One of the first hundred applies the newer update: the older one is not offered to it again.
    std::string applied;
    for (const std::string& c : at50)
        if (firstHundred.count(c))
            applied = c;
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", applied}, {"update_id", second}}).status,
              200);

    Rollout(second, {"--pausar"});
    offers = Offers(codes);
    EXPECT_TRUE(OfferedThat(codes, offers, second).empty()) << "paused";
    EXPECT_EQ(offers[static_cast<std::size_t>(std::find(codes.begin(), codes.end(), applied) - codes.begin())], 0)
        << "nothing older than an update applied";
    EXPECT_EQ(OfferedThat(codes, offers, first).size(), 99u);
    EXPECT_NE(Distribution(second).find(" pausada"), std::string::npos) << Distribution(second);

    Rollout(second, {"--retomar"});
    std::set<std::string> stillOwed = at50;
    stillOwed.erase(applied);
    EXPECT_EQ(OfferedThat(codes, Offers(codes), second), stillOwed) << "resumed: the same half";

    Rollout(second, {"--retirar"});
    offers = Offers(codes);
    EXPECT_TRUE(OfferedThat(codes, offers, second).empty()) << "withdrawn";
    expectOthers(offers, {applied});
    std::istringstream row(Distribution(second));
    std::string id, tipo, percent, offered, appliedCount, failed, limit, of, minimum, state;
    row >> id >> tipo >> percent >> offered >> appliedCount >> failed >> limit >> of >> minimum;
    std::getline(row >> std::ws, state);
    state = Trimmed(state);
    EXPECT_EQ(percent, "50%");
    EXPECT_EQ(offered, std::to_string(at50.size()));
    EXPECT_EQ(appliedCount, "1");
    EXPECT_EQ(failed, "0");
    EXPECT_EQ(limit + " " + of + " " + minimum, ">5% de 20") << "the default limits";
    EXPECT_EQ(state, "retirada");

    // A withdrawn update does not come back; its package does, under a new number.
    for (const char* change : {"--retomar", "--pausar"}) {
        run = RunApi({"rollout", "--db", db, "--update", std::to_string(second), change});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("foi retirada"), std::string::npos) << run.output;
    }
    run = RunApi({"rollout", "--db", db, "--update", "999", "--pausar"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("atualização desconhecida: 999"), std::string::npos) << run.output;
    run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--de-update", std::to_string(first),
                  "--signing-key", signingKey, "--mensagem", "De volta"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::int64_t again = std::stoll(run.output);
    EXPECT_GT(again, second);
    std::vector<package::PublicKey> keys(1);
    ASSERT_TRUE(package::Base64Decode(vendor.PublicKeyLine(), keys[0]));
    package::VerifiedPackage verified, original;
    std::string err;
    EXPECT_TRUE(package::VerifyPackage(store->PackageDir() + "/" + store->PackageOf(again), keys, "ETQ_ROTULANA",
                                       again, verified, err))
        << "signed for its new number: " << err;
    ASSERT_TRUE(package::VerifyPackage(store->PackageDir() + "/" + store->PackageOf(first), keys, "ETQ_ROTULANA",
                                       first, original, err))
        << err;
    auto listed = [](const package::VerifiedPackage& p) {
        std::vector<std::string> files;
        for (const auto& f : p.manifest.files)
            files.push_back(f.name + " " + std::to_string(f.size) + " " + f.sha256);
        return files;
    };
    EXPECT_EQ(listed(verified), listed(original)) << "the earlier update's files";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Result back = Post("/atualizacao.php", Who(applied.c_str()));
    EXPECT_EQ(back.body["update_id"], again) << "the one that applied the newer update too";
    EXPECT_EQ(back.body["mensagem"], "De volta");
}

TEST_P(RolloutTest, AnUpdateThatFailsTooOftenIsPausedByItself)
{
    RolloutSettings rollout;
    rollout.pauseFailures = 10 * kPercentUnit;
    rollout.pauseMinimum = 20;
    const auto id = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {}, "", rollout);
    auto report = [&](int n, bool failed) {
        const std::string codigo = std::to_string(5000 + n);
        const Result r = failed ? Post("/atualizacao_falha.php", Failure(codigo.c_str(), id, 22, "não iniciou"))
                                : Post("/atualizacao_marcar.php",
                                       {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", id}});
        EXPECT_EQ(r.status, 200);
    };
    auto offered = [&] { return Post("/atualizacao.php", Who("999")).body.value("tem_atualizacao", false); };

    testing::internal::CaptureStderr();
    // Two failures of twenty reports are 10 %: not above the limit.
    for (int n = 0; n < 18; ++n)
        report(n, false);
    report(18, true);
    report(19, true);
    EXPECT_TRUE(offered());
    // An installation that applied it and then failed counts as failed: 3 of 20.
    report(0, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(offered()) << "paused at once on the instance that took the report";
    EXPECT_NE(log.find("velmora-api: atualização " + std::to_string(id)
                       + " pausada automaticamente: 3 de 20 instalações relataram falha (15%, acima do limite de 10%)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    const Command status = RunApi({"status", "--db", db});
    const std::vector<std::string> rows = TableRows(status.output, "Distribuição");
    ASSERT_EQ(rows.size(), 1u) << status.output;
    std::istringstream row(rows[0]);
    std::string rowId, tipo, percent, offers, applied, failed, limit, of, minimum, state;
    row >> rowId >> tipo >> percent >> offers >> applied >> failed >> limit >> of >> minimum;
    std::getline(row >> std::ws, state);
    state = Trimmed(state);
    EXPECT_EQ(rowId, std::to_string(id));
    EXPECT_EQ(percent, "100%");
    EXPECT_EQ(applied, "18");
    EXPECT_EQ(failed, "3");
    EXPECT_EQ(limit + " " + of + " " + minimum, ">10% de 20");
    EXPECT_EQ(state, "pausada automaticamente");

    // Resumed, it is judged by the reports from then on: one failure is below the minimum.
    ASSERT_EQ(RunApi({"rollout", "--db", db, "--update", std::to_string(id), "--retomar"}).exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    report(30, true);
    EXPECT_TRUE(offered());
}

TEST(ServeCommandLine, RolloutOptionsAreRefusedWithTheUsage)
{
    char tmpl[] = "/tmp/velmora-cli.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    ASSERT_EQ(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).exitCode, 0);
    const std::vector<std::string> publish{"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--signing-key",
                                           dir + "/k.pem"};
    auto publishWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = publish;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    auto rollout = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"rollout", "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::string zip = dir + "/p.zip";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"no package", publishWith({}), "--zip CAMINHO ou de --de-update N"},
        {"a package and an update", publishWith({"--zip", zip, "--de-update", "1"}), "--zip CAMINHO ou de --de-update N"},
        {"update not a number", publishWith({"--de-update", "um"}), "--zip CAMINHO ou de --de-update N"},
        {"update 0", publishWith({"--de-update", "0"}), "--zip CAMINHO ou de --de-update N"},
        {"percentage 0", publishWith({"--zip", zip, "--percentual", "0"}), "--percentual deve ser"},
        {"percentage 0.0", publishWith({"--zip", zip, "--percentual", "0.0"}), "--percentual deve ser"},
        {"percentage past 100", publishWith({"--zip", zip, "--percentual", "100.01"}), "--percentual deve ser"},
        {"negative percentage", publishWith({"--zip", zip, "--percentual", "-5"}), "--percentual deve ser"},
        {"five decimals", publishWith({"--zip", zip, "--percentual", "10.00001"}), "--percentual deve ser"},
        {"percentage with a sign", publishWith({"--zip", zip, "--percentual", "10%"}), "--percentual deve ser"},
        {"percentage in exponent form", publishWith({"--zip", zip, "--percentual", "1e1"}), "--percentual deve ser"},
        {"percentage without digits after the point", publishWith({"--zip", zip, "--percentual", "10."}),
         "--percentual deve ser"},
        {"empty percentage", publishWith({"--zip", zip, "--percentual", ""}), "--percentual deve ser"},
        {"failure limit past 100", publishWith({"--zip", zip, "--pausa-falhas", "101"}), "--pausa-falhas deve ser"},
        {"negative failure limit", publishWith({"--zip", zip, "--pausa-falhas", "-1"}), "--pausa-falhas deve ser"},
        {"minimum 0", publishWith({"--zip", zip, "--pausa-minimo", "0"}), "--pausa-minimo deve ser"},
        {"minimum in words", publishWith({"--zip", zip, "--pausa-minimo", "vinte"}), "--pausa-minimo deve ser"},
        {"repeated percentage", publishWith({"--zip", zip, "--percentual", "5", "--percentual", "6"}), "opção repetida"},
        {"rollout without a change", rollout({"--update", "1"}), "um só entre"},
        {"rollout with two changes", rollout({"--update", "1", "--pausar", "--retomar"}), "um só entre"},
        {"percentage and withdrawal", rollout({"--update", "1", "--percentual", "5", "--retirar"}), "um só entre"},
        {"rollout without an update", rollout({"--pausar"}), "um só entre"},
        {"rollout of update 0", rollout({"--update", "0", "--pausar"}), "um só entre"},
        {"rollout of update -1", rollout({"--update", "-1", "--pausar"}), "um só entre"},
        {"rollout to 0 %", rollout({"--update", "1", "--percentual", "0"}), "--percentual deve ser"},
        {"rollout past 100 %", rollout({"--update", "1", "--percentual", "150"}), "--percentual deve ser"},
        {"pause with a value", rollout({"--update", "1", "--pausar", "sim"}), "argumento inesperado"},
        {"rollout of a product", rollout({"--update", "1", "--tipo", "ETQ_ROTULANA", "--pausar"}), "opção desconhecida"},
        {"rollout failure limit", rollout({"--update", "1", "--pausa-falhas", "5"}), "opção desconhecida"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("uso: velmora-api"), std::string::npos) << run.output;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::ValuesIn(kBackends), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, RolloutTest, ::testing::ValuesIn(kBackends), BackendName);

// Several instances on one PostgreSQL database, and the database's faults under one.
class SharedDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-shared.XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string err;
        ASSERT_TRUE(pg.Start(err)) << err;
        db = pg.Uri();
        g_packageDir = dir + "/pacotes";
        vendor.WritePrivateKey(dir + "/assinatura.pem");
    }
    void TearDown() override
    {
        g_packageDir.clear();
        fs::remove_all(dir);
    }
    std::string Package(const std::string& marker)
    {
        const std::string path = dir + "/" + marker + ".zip";
        WriteFile(path, BuildZip({{"rotulana", marker, 8}}));
        return path;
    }
    std::int64_t Publish(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", Package("v"),
                                      "--signing-key", dir + "/assinatura.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Command run = RunApi(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.exitCode == 0 ? std::stoll(run.output) : -1;
    }
    static std::int64_t Offered(const ServeChild& s, const std::string& key, const char* codigo)
    {
        const auto r = s.Post("/atualizacao.php", key, Who(codigo));
        if (r.status != 200 || !r.body.is_object())
            return -1;
        return r.body.value("tem_atualizacao", false) ? r.body.value("update_id", std::int64_t{-1}) : 0;
    }
    // Milliseconds until done() holds, asked every 20 ms; -1 past limitMs.
    static long Until(const std::function<bool()>& done, long limitMs = 5000)
    {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            if (done())
                return ms;
            if (ms > limitMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    PrivatePostgres pg;
    TestSigner vendor;
    std::string dir, db;
    const std::vector<std::string> kGenerous{"--escritas-por-minuto-por-endereco", "1000000",
                                             "--instalacoes-novas-por-hora-por-endereco", "1000000"};
};

// Commands started at once on a database without tables: one makes them under the lock,
// the others wait and find them. Then what one instance or the command line writes, the
// other instance answers by within a second, and both add to the same installations.
TEST_F(SharedDatabaseTest, TwoInstancesServeWhatEitherAndTheCommandLineWrite)
{
    std::vector<std::thread> starters;
    std::vector<Command> inits(4);
    for (Command& c : inits)
        starters.emplace_back([&] { c = RunApi({"init", "--db", db}); });
    for (auto& t : starters)
        t.join();
    for (const Command& c : inits)
        EXPECT_EQ(c.exitCode, 0) << c.output;
    auto a = std::make_unique<ServeChild>(db, dir, kGenerous);
    auto b = std::make_unique<ServeChild>(db, dir, kGenerous);
    ASSERT_TRUE(a->Ready()) << a->Log();
    ASSERT_TRUE(b->Ready()) << b->Log();
    EXPECT_EQ(pg.Value("SELECT version FROM schema_version"), "3");
    const Command added = RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const std::string key = Trimmed(added.output);

    // Both answered "nothing" and keep that answer a while; the publication must show anyway.
    ASSERT_EQ(Offered(*a, key, "1"), 0);
    ASSERT_EQ(Offered(*b, key, "1"), 0);
    const std::int64_t update = Publish();
    long ms = Until([&] { return Offered(*a, key, "1") == update && Offered(*b, key, "1") == update; });
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000) << "a publication reaches both instances within a second";

    // Applied on a: b stops offering it.
    ASSERT_EQ(Offered(*b, key, "2"), update);
    ASSERT_EQ(a->Post("/atualizacao_marcar.php", key, Json{{"tipo", "ETQ_ROTULANA"}, {"codigo", "2"}, {"update_id", update}})
                  .status,
              200);
    ms = Until([&] { return Offered(*b, key, "2") == 0; });
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000) << "an applied report on one instance stops the offer on the other";

    // A message read on a is gone on b.
    const Command posted = RunApi({"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "Olá"});
    ASSERT_EQ(posted.exitCode, 0) << posted.output;
    const std::int64_t message = std::stoll(posted.output);
    ASSERT_EQ(b->Post("/mensagens.php", key, Who("3")).body["mensagens"].size(), 1u);
    Json read = Who("3");
    read["ids"] = {message};
    EXPECT_EQ(a->Post("/mensagem_lida.php", key, read).body, Json({{"ok", true}, {"marcadas", 1}}));
    ms = Until([&] { return b->Post("/mensagens.php", key, Who("3")).body["mensagens"] == Json::array(); });
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000) << "a message read on one instance is gone on the other";

    // The same installation seen by both: their batches add up on stop. A code not asked
    // about before, so no batch still holds earlier requests of it.
    for (int i = 0; i < 7; ++i) {
        Offered(*a, key, "9");
        Offered(*b, key, "9");
    }
    a.reset(); // SIGTERM: each writes what it has seen
    b.reset();
    EXPECT_EQ(pg.Value("SELECT requests FROM installations WHERE codigo = '9'"), "14");
}

// A staged rollout paused by failure reports sent to one instance is not offered by the other.
TEST_F(SharedDatabaseTest, ARolloutPausedThroughOneInstanceStopsOnTheOther)
{
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    ServeChild a(db, dir, kGenerous), b(db, dir, kGenerous);
    ASSERT_TRUE(a.Ready() && b.Ready()) << a.Log() << b.Log();
    const std::int64_t update = Publish({"--pausa-minimo", "3", "--pausa-falhas", "50", "--percentual", "10"});
    ASSERT_GT(update, 0);
    // The same share on both instances: the same installations, about a tenth of them.
    std::set<std::string> onA, onB;
    for (int i = 0; i < 300; ++i) {
        const std::string codigo = std::to_string(5000 + i);
        if (Offered(a, key, codigo.c_str()) == update)
            onA.insert(codigo);
        if (Offered(b, key, codigo.c_str()) == update)
            onB.insert(codigo);
    }
    EXPECT_EQ(onA, onB);
    EXPECT_GE(onA.size(), 10u);
    EXPECT_LE(onA.size(), 60u);
    const Command raised = RunApi({"rollout", "--db", db, "--update", std::to_string(update), "--percentual", "100"});
    ASSERT_EQ(raised.exitCode, 0) << raised.output;
    ASSERT_GE(Until([&] { return Offered(b, key, "900") == update; }), 0);
    for (const char* codigo : {"901", "902", "903"}) {
        const Json failure{{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", update}, {"codigo_saida", 22},
                           {"erro", "saiu com 1"}};
        ASSERT_EQ(a.Post("/atualizacao_falha.php", key, failure).status, 200);
    }
    const long ms = Until([&] { return Offered(b, key, "900") == 0; });
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000) << "paused on a, still offered by b";
    EXPECT_EQ(Offered(a, key, "900"), 0);
    const Command status = RunApi({"status", "--db", db});
    EXPECT_NE(status.output.find("pausada automaticamente"), std::string::npos) << status.output;
}

// kill -9 of an instance under write load: every write it acknowledged is in the database.
TEST_F(SharedDatabaseTest, AnInstanceKilledUnderWritesLosesNoAcknowledgedOne)
{
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    const std::int64_t message = std::stoll(RunApi({"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "x"}).output);
    ServeChild serve(db, dir, kGenerous);
    ASSERT_TRUE(serve.Ready()) << serve.Log();
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                const std::string codigo = std::to_string(w * 1000000 + i);
                Json read = Who(codigo.c_str());
                read["ids"] = {message};
                const auto r = serve.Post("/mensagem_lida.php", key, read);
                if (r.status == 0)
                    return; // the instance is gone
                if (r.status == 200 && r.body == Json({{"ok", true}, {"marcadas", 1}})) {
                    std::lock_guard lock(mutex);
                    acknowledged.push_back(codigo);
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    serve.Kill();
    stop = true;
    for (auto& t : writers)
        t.join();
    ASSERT_GT(acknowledged.size(), 20u) << serve.Log();
    std::string list;
    for (const std::string& codigo : acknowledged)
        list += (list.empty() ? "'" : ",'") + codigo + "'";
    EXPECT_EQ(pg.Value("SELECT COUNT(*) FROM message_reads WHERE codigo IN (" + list + ")"),
              std::to_string(acknowledged.size()));
}

// The database stopped under a running instance: 503 BANCO_INDISPONIVEL promptly while it
// is away, served again soon after it is back, without restarting the instance.
TEST_F(SharedDatabaseTest, TheDatabaseRestartedUnderAnInstance)
{
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    ServeChild serve(db, dir, kGenerous);
    ASSERT_TRUE(serve.Ready()) << serve.Log();
    ASSERT_EQ(serve.Post("/mensagens.php", key, Who("1")).status, 200);
    std::string err;
    ASSERT_TRUE(pg.StopServer(err)) << err;
    Json read = Who("1");
    read["ids"] = {1};
    for (int i = 0; i < 3; ++i) {
        for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
                 {"/mensagens.php", Who("1")}, {"/mensagem_lida.php", read}, {"/atualizacao.php", Who("5")}}) {
            SCOPED_TRACE(path);
            const auto start = std::chrono::steady_clock::now();
            const auto r = serve.Post(path, key, body);
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", "BANCO_INDISPONIVEL"}}));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
    ASSERT_TRUE(pg.StartServer(err)) << err;
    const long ms = Until([&] { return serve.Post("/mensagens.php", key, Who("1")).status == 200; }, 15000);
    EXPECT_GE(ms, 0) << serve.Log();
    EXPECT_LE(ms, 10000);
    EXPECT_EQ(serve.Post("/mensagem_lida.php", key, read).status, 200);
}

// A database that takes connections and queries and answers nothing (its processes
// stopped): the request is answered 503 within the call time-out instead of hanging, and
// served again once the database answers.
TEST_F(SharedDatabaseTest, AStalledDatabaseIsAnsweredWithinTheTimeOut)
{
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const std::string key = Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    ServeChild serve(db, dir, kGenerous);
    ASSERT_TRUE(serve.Ready()) << serve.Log();
    ASSERT_EQ(serve.Post("/mensagens.php", key, Who("1")).status, 200);
    std::string err;
    ASSERT_TRUE(pg.Freeze(true, err)) << err;
    const auto start = std::chrono::steady_clock::now();
    Json read = Who("1");
    read["ids"] = {1};
    const auto r = serve.Post("/mensagem_lida.php", key, read, 20);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(pg.Freeze(false, err)) << err;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", "BANCO_INDISPONIVEL"}}));
    // The call's 5 s, with room for a loaded machine; without a bound it waits for SIGCONT.
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    const long ms = Until([&] { return serve.Post("/mensagens.php", key, Who("1")).status == 200; }, 15000);
    EXPECT_GE(ms, 0) << serve.Log();
    EXPECT_LE(ms, 10000);
}
