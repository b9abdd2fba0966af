// velmora-api's command line: what it refuses with the usage, and "serve" as a child
// process stopped by a signal, with its limits and without SHA-256.
#include "tests/server/service_fixture.h"

namespace {

// A fresh SQLite database made by "init" in a folder of its own.
class ServeCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-cli.XXXXXX";
        dir = ::mkdtemp(tmpl);
        db = dir + "/api.db";
        ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string AddProduct() const
    {
        return Trimmed(RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"}).output);
    }
    std::string dir, db;
};

} // namespace

TEST_F(ServeCommandLine, LooseOptionsAreRefusedWithTheUsage)
{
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
        // The updaters download over HTTPS alone, and the package's name is appended as it is.
        {"plain mirror", with({"--listen", "127.0.0.1:8443", "--url-pacotes", "http://espelho.example/"}),
         "--url-pacotes deve ser"},
        {"mirror with a query", with({"--listen", "127.0.0.1:8443", "--url-pacotes", "https://e.example/?a="}),
         "--url-pacotes deve ser"},
        {"mirror with a fragment", with({"--listen", "127.0.0.1:8443", "--url-pacotes", "https://e.example/#"}),
         "--url-pacotes deve ser"},
        {"mirror with a line break", with({"--listen", "127.0.0.1:8443", "--url-pacotes", "https://e.example/\r\nX: y"}),
         "--url-pacotes deve ser"},
        {"mirror without a host", with({"--listen", "127.0.0.1:8443", "--url-pacotes", "https://"}),
         "--url-pacotes deve ser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("uso: velmora-api"), std::string::npos);
    }
}

TEST_F(ServeCommandLine, SigtermStopsServingAndWritesTheInstallationsSeen)
{
    const std::string key = AddProduct();
    const int port = 24000 + static_cast<int>(::getpid() % 5000);
    const std::string log = dir + "/serve.log";
    const pid_t pid = SpawnLogged(VELMORA_API_BIN,
                                  {"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port), "--public-url",
                                   "https://x", "--plain"},
                                  log);
    WaitForLog(log, "servindo");
    // Seen, then held open: the idle keep-alive connection must not keep the service up.
    const int idle = ConnectLoopback(port);
    ASSERT_GE(idle, 0) << ReadFile(log);
    const std::string request = PostRequestText("/atualizacao.php", key, Who("77").dump(), false);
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
}

// The limits are settings of serve: a reserve larger than this disk refuses writes, a cap
// of one new installation an hour refuses the second.
TEST_F(ServeCommandLine, LimitsAreSettingsOfServe)
{
    const std::string key = AddProduct();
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
}

// With SHA-256 gone from OpenSSL (a provider configuration that offers none), no key can
// be checked: every request is refused, even against a key stored while the hash failed.
TEST_F(ServeCommandLine, KeysAreRefusedWhenSHA256IsUnavailable)
{
    const std::string key = AddProduct();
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
}

TEST_F(ServeCommandLine, RolloutOptionsAreRefusedWithTheUsage)
{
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
        {"rollout failure limit in words", rollout({"--update", "1", "--pausa-falhas", "cinco"}), "--pausa-falhas deve ser"},
        {"rollout pause off with a limit", rollout({"--update", "1", "--sem-pausa-automatica", "--pausa-falhas", "5"}),
         "se excluem"},
        {"pause off with a value", rollout({"--update", "1", "--sem-pausa-automatica", "sim"}), "argumento inesperado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("uso: velmora-api"), std::string::npos) << run.output;
    }
}
