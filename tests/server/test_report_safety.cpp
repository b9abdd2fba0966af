// The release safety net against key holders without real installations: what counts
// toward an update's automatic pause, what one network may decide or use up, a rolled-back
// installation offered its update again, and the vendor's hold on a running release's pause.
#include "tests/server/service_fixture.h"

namespace {

// Loopback addresses stand for the internet here: 127.1.N.H is host H of network N (a /24).
std::string From(int network, int host = 1) { return "127.1." + std::to_string(network) + "." + std::to_string(host); }

bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ReportSafetyTest : public ServiceTest {
protected:
    // The service in this process sees every installation at 127.0.0.1; "serve" children
    // keep the limits as shipped.
    void Configure(ServeOptions& o) override
    {
        o.limits.newInstallationsPerHourPerAddress = 1000000;
        o.limits.writesPerMinutePerAddress = 1000000;
        o.limits.countedReportsPerNetwork = 1000000;
    }

    // The update offered to codigo (0 for none), asked from the address from.
    static std::int64_t Ask(const ServeChild& api, const std::string& key, const std::string& codigo,
                            const std::string& from)
    {
        const auto r = api.Post("/atualizacao.php", key, Who(codigo.c_str()), 5, from);
        EXPECT_EQ(r.status, 200) << r.head;
        if (!r.body.is_object() || !r.body.value("tem_atualizacao", false))
            return 0;
        return r.body.value("update_id", std::int64_t{-1});
    }
    static int Applied(const ServeChild& api, const std::string& key, const std::string& codigo, std::int64_t update,
                       const std::string& from)
    {
        return api
            .Post("/atualizacao_marcar.php", key, {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", update}},
                  5, from)
            .status;
    }
    static int Failed(const ServeChild& api, const std::string& key, const std::string& codigo, std::int64_t update,
                      const std::string& from)
    {
        return api.Post("/atualizacao_falha.php", key, Failure(codigo.c_str(), update, 22, "não iniciou"), 5, from)
            .status;
    }
    // Whether an installation never seen before is offered the update now.
    std::int64_t OfferedToNewcomer(const ServeChild& api)
    {
        const int n = newcomers++;
        return Ask(api, key, std::to_string(990000 + n), From(250, 1 + n % 200));
    }
    // The update's row of the status report, its cells one blank apart.
    std::string DistributionRow(std::int64_t update)
    {
        store->FlushSeen();
        const Command run = RunApi({"status", "--db", db});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        for (const std::string& row : TableRows(run.output, "Distribuição"))
            if (row.rfind(std::to_string(update) + " ", 0) == 0) {
                std::istringstream cells(row);
                std::string cell, squeezed;
                while (cells >> cell)
                    squeezed += (squeezed.empty() ? "" : " ") + cell;
                return squeezed;
            }
        return "";
    }
    Command Rollout(std::int64_t update, std::vector<std::string> options)
    {
        std::vector<std::string> args{"rollout", "--db", db, "--update", std::to_string(update)};
        args.insert(args.end(), options.begin(), options.end());
        return RunApi(args);
    }
    int newcomers = 0;
};

// The probe's first attack: invented codes reporting failures, never offered the update or
// offered it from one network, neither pause a good release nor pause it again once the
// vendor resumed it. Real installations that fail still pause it.
TEST_P(ReportSafetyTest, InventedCodesCannotPauseAGoodRelease)
{
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    ServeChild api(db, dir, {});
    ASSERT_TRUE(api.Ready()) << api.Log();
    auto attack = [&](int round) {
        for (int i = 0; i < 20; ++i) {
            const std::string invented = std::to_string(700000 + 1000 * round + i);
            EXPECT_EQ(Failed(api, key, invented, id, From(200)), 200);
        }
        for (int i = 0; i < 20; ++i) {
            const std::string asked = std::to_string(800000 + 1000 * round + i);
            EXPECT_EQ(Ask(api, key, asked, From(201)), id);
            EXPECT_EQ(Failed(api, key, asked, id, From(201)), 200);
        }
    };
    attack(0);
    EXPECT_EQ(OfferedToNewcomer(api), id) << "a good release goes on\n" << api.Log();
    EXPECT_NE(DistributionRow(id).find(" ativa"), std::string::npos) << DistributionRow(id);

    ASSERT_EQ(Rollout(id, {"--pausar"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return OfferedToNewcomer(api) == 0; }));
    const Command resumed = Rollout(id, {"--retomar"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
    ASSERT_TRUE(WaitUntil([&] { return OfferedToNewcomer(api) == id; }));
    attack(1);
    EXPECT_EQ(OfferedToNewcomer(api), id) << "not paused again after the resume\n" << api.Log();
    EXPECT_EQ(api.Log().find("pausada automaticamente"), std::string::npos) << api.Log();

    // Twenty real installations, each in a network of its own, fail: that pauses it.
    for (int i = 0; i < 20; ++i) {
        const std::string real = std::to_string(100 + i);
        ASSERT_EQ(Ask(api, key, real, From(10 + i)), id);
        EXPECT_EQ(Failed(api, key, real, id, From(10 + i)), 200);
    }
    EXPECT_EQ(OfferedToNewcomer(api), 0) << api.Log();
    EXPECT_NE(api.Log().find("velmora-api: atualização " + std::to_string(id)
                             + " pausada automaticamente: 20 de 20 instalações relataram falha (100%, acima do limite "
                               "de 5%)\n"),
              std::string::npos)
        << api.Log();
}

// The probe's second attack: 500 applied reports from five addresses, for codes that asked
// for the update first, count three per network: 25 real failures pause the broken release
// (at the fifth, with the attacker's 15 counted).
TEST_P(ReportSafetyTest, InventedAppliedReportsCannotKeepABrokenReleaseRunning)
{
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    ServeChild api(db, dir, {});
    ASSERT_TRUE(api.Ready()) << api.Log();
    for (int address = 0; address < 5; ++address) {
        for (int i = 0; i < 100; ++i) {
            SCOPED_TRACE("address " + std::to_string(address) + ", report " + std::to_string(i));
            const std::string invented = std::to_string(600000 + 1000 * address + i);
            ASSERT_EQ(Ask(api, key, invented, From(210 + address)), id);
            ASSERT_EQ(Applied(api, key, invented, id, From(210 + address)), 200);
        }
    }
    for (int i = 0; i < 25; ++i) {
        const std::string real = std::to_string(100 + i);
        ASSERT_EQ(Ask(api, key, real, From(20 + i)), i < 5 ? id : 0) << "offered until the fifth failure";
        EXPECT_EQ(Failed(api, key, real, id, From(20 + i)), 200);
    }
    EXPECT_EQ(OfferedToNewcomer(api), 0);
    EXPECT_NE(api.Log().find("velmora-api: atualização " + std::to_string(id)
                             + " pausada automaticamente: 5 de 20 instalações relataram falha (25%, acima do limite "
                               "de 5%)\n"),
              std::string::npos)
        << api.Log();
    EXPECT_NE(DistributionRow(id).find("pausada automaticamente"), std::string::npos) << DistributionRow(id);
}

// Only an installation's latest report counts: one that failed and then applied the update
// counts as applied; one that applied and then failed, as failed. Installations never
// offered the update count for nothing, whatever they report.
TEST_P(ReportSafetyTest, EachInstallationCountsOnceWithItsLatestReport)
{
    RolloutSettings rollout;
    rollout.pauseFailures = 20 * kPercentUnit; // above 1 in 5
    rollout.pauseMinimum = 5;
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {}, "", rollout);
    ServeChild api(db, dir, {});
    ASSERT_TRUE(api.Ready()) << api.Log();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Ask(api, key, std::to_string(10 + i), From(30 + i)), id);
    // Two failures, then both apply it: 0 of 5 failed.
    for (int i = 0; i < 2; ++i)
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(Failed(api, key, std::to_string(10 + i), id, From(30 + i)), 200);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Applied(api, key, std::to_string(10 + i), id, From(30 + i)), 200);
    // Many never offered it fail: nothing counts.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Failed(api, key, std::to_string(50 + i), id, From(40 + i)), 200);
    EXPECT_EQ(OfferedToNewcomer(api), id) << api.Log();
    // One of the five fails after applying it: 1 of 5 is not above 20 %; a second is.
    EXPECT_EQ(Failed(api, key, "10", id, From(30)), 200);
    EXPECT_EQ(OfferedToNewcomer(api), id) << api.Log();
    EXPECT_EQ(Failed(api, key, "11", id, From(31)), 200);
    EXPECT_EQ(OfferedToNewcomer(api), 0) << api.Log();
    EXPECT_NE(api.Log().find(" pausada automaticamente: 2 de 5 instalações relataram falha (40%, "), std::string::npos)
        << api.Log();
}

// Many addresses of one network use up the key's writes for that network alone: the
// key's sellers elsewhere still report.
TEST_P(ReportSafetyTest, OneNetworkCannotUseUpTheKeysWritesElsewhere)
{
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    ServeChild api(db, dir, {"--escritas-por-minuto-por-chave", "100"});
    ASSERT_TRUE(api.Ready()) << api.Log();
    auto markRead = [&](const std::string& k, const char* tipo, int codigo, const std::string& from) {
        return api.Post("/mensagem_lida.php", k,
                        {{"tipo", tipo}, {"codigo", std::to_string(codigo)}, {"ids", Json::array()}}, 5, from);
    };
    int taken = 0, refused = 0;
    for (int host = 1; host <= 250; ++host) {
        const auto r = markRead(key, "ETQ_ROTULANA", 500000 + host, From(220, host));
        if (r.status == 200)
            ++taken;
        else if (r.status == 429 && r.body.value("erro", "") == "LIMITE_DE_ESCRITAS")
            ++refused;
    }
    EXPECT_GE(taken, 100);
    EXPECT_GE(refused, 100) << "the network's share of the key is used up";
    EXPECT_EQ(taken + refused, 250);
    int refusedAgain = 0;
    for (int host = 251; host <= 254; ++host)
        refusedAgain += markRead(key, "ETQ_ROTULANA", 500000 + host, From(220, host)).status == 429;
    EXPECT_GE(refusedAgain, 3) << "any address of that network";
    EXPECT_EQ(markRead(otherKey, "NF_EMISSOR", 1, From(220, 255)).status, 200) << "another key's share is its own";

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("seller " + std::to_string(i));
        const std::string real = std::to_string(100 + i);
        ASSERT_EQ(Ask(api, key, real, From(60 + i)), id);
        EXPECT_EQ(Failed(api, key, real, id, From(60 + i)), 200);
    }
}

// A failure with code 22 (the new program did not start: undone) after the installation
// reported the update applied puts the update back on offer for it; other failures do not,
// and a later applied report takes it off again.
TEST_P(ReportSafetyTest, AnInstallationThatRolledBackIsOfferedTheUpdateAgain)
{
    const std::int64_t first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {});
    const std::int64_t second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    auto offered = [&](const std::string& codigo) {
        const Result r = Post("/atualizacao.php", Who(codigo.c_str()));
        return r.body.value("tem_atualizacao", false) ? r.body.value("update_id", std::int64_t{-1}) : 0;
    };
    auto applied = [&](const std::string& codigo, std::int64_t update) {
        return Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", update}})
            .status;
    };
    struct Case {
        int exitCode;
        bool offeredAgain;
    } cases[] = {{22, true}, {21, false}, {10, false}, {24, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("exit code " + std::to_string(c.exitCode));
        const std::string codigo = std::to_string(4000 + n++);
        ASSERT_EQ(offered(codigo), second);
        ASSERT_EQ(applied(codigo, first), 200);
        ASSERT_EQ(applied(codigo, second), 200); // sent before the watch
        EXPECT_EQ(offered(codigo), 0);
        EXPECT_EQ(Post("/atualizacao_falha.php", Failure(codigo.c_str(), second, c.exitCode, "x")).status, 200);
        EXPECT_EQ(offered(codigo), c.offeredAgain ? second : 0) << "at once, on the instance that took the report";
        ASSERT_EQ(applied(codigo, second), 200);
        EXPECT_EQ(offered(codigo), 0) << "applied again";
    }
}

// The vendor changes the automatic pause of a running release: new limits judge the
// reports already counted at once; switched off, no failure pauses it.
TEST_P(ReportSafetyTest, TheVendorChangesTheAutomaticPauseOfARunningRelease)
{
    RolloutSettings rollout;
    rollout.pauseFailures = 50 * kPercentUnit;
    const std::int64_t id = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {}, "", rollout);
    auto offered = [&](const std::string& codigo) {
        const Result r = Post("/atualizacao.php", Who(codigo.c_str()));
        return r.body.value("tem_atualizacao", false) ? r.body.value("update_id", std::int64_t{-1}) : 0;
    };
    auto report = [&](const std::string& codigo, bool failed) {
        ASSERT_EQ(offered(codigo), id);
        const Result r = failed ? Post("/atualizacao_falha.php", Failure(codigo.c_str(), id, 22, "x"))
                                : Post("/atualizacao_marcar.php",
                                       {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", id}});
        EXPECT_EQ(r.status, 200);
    };
    for (int i = 0; i < 20; ++i)
        report(std::to_string(3000 + i), i < 2);
    EXPECT_NE(DistributionRow(id).find(">50% de 20 ativa"), std::string::npos) << DistributionRow(id);

    Command run = Rollout(id, {"--pausa-falhas", "5"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string ids = "atualização " + std::to_string(id);
    EXPECT_NE(run.output.find(ids + ": pausa automática acima de 5% de falhas, com ao menos 20 relatos\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(ids
                              + " pausada automaticamente: 2 de 20 instalações relataram falha (10%, acima do "
                                "limite de 5%)\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(DistributionRow(id).find(">5% de 20 pausada automaticamente"), std::string::npos) << DistributionRow(id);

    run = Rollout(id, {"--retomar", "--sem-pausa-automatica"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(ids + ": pausa automática desligada\n" + ids + ": 100% ativa\n"), std::string::npos)
        << run.output;
    EXPECT_NE(DistributionRow(id).find(" desligada ativa"), std::string::npos) << DistributionRow(id);
    ASSERT_TRUE(WaitUntil([&] { return offered("3100") == id; }));
    for (int i = 0; i < 20; ++i)
        report(std::to_string(3100 + i), true);
    EXPECT_EQ(offered("3200"), id) << "no failure pauses it";

    run = Rollout(id, {"--pausa-falhas", "10", "--pausa-minimo", "5"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(ids + " pausada automaticamente: 20 de 20 instalações relataram falha"),
              std::string::npos)
        << "the reports since the resume\n"
        << run.output;
    EXPECT_NE(DistributionRow(id).find(">10% de 5 pausada automaticamente"), std::string::npos) << DistributionRow(id);

    struct Refusal {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
        const char* says;
    } refusals[] = {
        {"off and a limit", {"--sem-pausa-automatica", "--pausa-falhas", "5"}, 2, "se excluem"},
        {"nothing to change", {}, 2, "um só entre"},
        {"minimum 0", {"--pausa-minimo", "0"}, 2, "--pausa-minimo deve ser"},
        {"limit past 100", {"--pausa-falhas", "101"}, 2, "--pausa-falhas deve ser"},
        {"two changes and a limit", {"--pausar", "--retomar", "--pausa-minimo", "3"}, 2, "um só entre"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        run = Rollout(id, r.options);
        EXPECT_EQ(run.exitCode, r.exitCode) << run.output;
        EXPECT_NE(run.output.find(r.says), std::string::npos) << run.output;
    }
    run = RunApi({"rollout", "--db", db, "--update", "999", "--pausa-minimo", "3"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("atualização desconhecida: 999"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportSafetyTest, ::testing::ValuesIn(kBackends), BackendName);

// A database of the schema before: the reports made then count as they did (installations
// offered the update, failed when any failure came), those of an update resumed since count
// no more.
TEST(ReportCountsSchema, TheReportsOfBeforeCountAsTheyDid)
{
    char tmpl[] = "/tmp/velmora-reports-schema.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string db = dir + "/api.db";
    auto sql = [&](const std::string& text) {
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(c, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(c);
    };
    auto rows = [&] {
        std::vector<std::string> out;
        sqlite3* c = nullptr;
        sqlite3_open(db.c_str(), &c);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(c,
                           "SELECT update_id || ' ' || codigo || ' ' || exit_code || ' [' || COALESCE(network, 'nula') "
                           "|| '] ' || current FROM update_reports ORDER BY update_id, codigo",
                           -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
        sqlite3_close(c);
        return out;
    };
    {
        Store store(db, true);
        store.AddProduct("ETQ_ROTULANA");
    }
    const char* t = "1767312000"; // 2026-01-02 00:00:00 UTC
    sql(std::string(
            "INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at) VALUES(1, '1.zip', 4, "
            "NULL, 1, ")
        + t + "), (1, '2.zip', 4, NULL, 1, " + t
        + ");"
          "UPDATE updates SET pause_base_reported = 4, pause_base_failed = 1 WHERE id = 2;"
          "INSERT INTO offered VALUES(1, '1', "
        + t + "), (1, '2', " + t + "), (1, '3', " + t + "), (2, '1', " + t
        + ");"
          "INSERT INTO applied VALUES(1, 1, '1', "
        + t + "), (1, 1, '2', " + t + "), (1, 1, '9', " + t
        + "), "
          "(2, 1, '1', "
        + t
        + ");"
          "INSERT INTO update_failures VALUES(1, 1, '2', 1, 22, 'x', "
        + t + ", 1), (1, 1, '3', 2, 10, 'x', " + t
        + ", 2), "
          "(1, 1, '8', 1, 10, 'x', "
        + t
        + ", 3);"
          "DROP TABLE update_reports; PRAGMA user_version = 4;");
    {
        Store store(db, false);
        EXPECT_EQ(rows(), (std::vector<std::string>{"1 1 0 [] 1", "1 2 22 [] 1", "1 3 10 [] 1", "2 1 0 [] 0"}))
            << "never offered, 8 and 9 count for nothing";
        EXPECT_FALSE(store.OfferFor(1, "1")) << "applied 2";
        // 2 of 3 failed on update 1: a limit of 30 % of at least 3 pauses it now.
        PauseChange limit;
        limit.failures = 30 * kPercentUnit;
        limit.minimum = 3;
        testing::internal::CaptureStderr();
        EXPECT_EQ(store.ChangePause(1, limit), "pausa automática acima de 30% de falhas, com ao menos 3 relatos");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("atualização 1 pausada automaticamente: 2 de 3 "),
                  std::string::npos);
    }
    fs::remove_all(dir);
}

// The networks whose share of a key and of an update's pause is one.
TEST(NetworkOfAddress, IsTheSlash24OrTheSlash48)
{
    struct Case {
        const char* address;
        const char* network;
    } cases[] = {
        {"203.0.113.77", "203.0.113.0/24"},
        {"203.0.113.0", "203.0.113.0/24"},
        {"127.1.220.255", "127.1.220.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.0/24"},
        {"2001:db8:abcd:12:1::5", "2001:db8:abcd::/48"},
        {"2001:db8:abcd:ffff::/64", "2001:db8:abcd::/48"}, // a client as the service names it
        {"2001:db8:abce::1", "2001:db8:abce::/48"},
        {"::1", "::/48"},
        {"nem-endereco", "nem-endereco"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(NetworkOfAddress(c.address), c.network);
    }
}

} // namespace
