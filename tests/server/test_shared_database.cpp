#include "tests/server/service_fixture.h"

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
    EXPECT_EQ(pg.Value("SELECT version FROM schema_version"), "5");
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
        ASSERT_EQ(Offered(a, key, codigo), update) << "only installations offered the update count";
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
