// The server tests' shared parts: the backends every service test runs against, the
// service in the test process over HTTPS (ServiceTest), velmora-api's command line and a
// "serve" child on a loopback port.
#pragma once

#include "net/http_client.h"
#include "server/http_service.h"
#include "package/package_crypto.h"
#include "package/package_rules.h"
#include "tests/support/api_process.h"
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

// The backends every test of the service runs against.
enum class Db { Sqlite, Postgres };
inline constexpr Db kBackends[] = {Db::Sqlite, Db::Postgres};
std::string BackendName(const ::testing::TestParamInfo<Db>& info);

// The package folder the command line is given with a PostgreSQL database ("" for SQLite,
// whose folder lies beside its file).
extern std::string g_packageDir;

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

Json Who(const char* codigo);

Json Failure(const char* codigo, std::int64_t updateId, int exitCode, const std::string& erro);

std::string Trimmed(std::string s);

// The rows of one table of the status report.
std::vector<std::string> TableRows(const std::string& status, const std::string& title);

struct Command {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs velmora-api with args and waits for it.
Command RunApi(const std::vector<std::string>& args);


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
        m_pid = SpawnLogged(VELMORA_API_BIN, args, m_log, env);
        for (int i = 0; i < 100 && !Ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServeChild() { StopProcess(m_pid); }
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
    // One POST on a connection of its own, from the loopback address from when given.
    Reply Post(const std::string& path, const std::string& key, const Json& body, long timeoutSeconds = 5,
               const std::string& from = "") const
    {
        Reply r;
        const std::string got = PostOnce(m_port, path, key, body.dump(), timeoutSeconds, from);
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
