// A rollout to a share of the installations, steered from the command line while the
// service runs, and paused by itself when the update fails too often.
#include "tests/server/service_fixture.h"

namespace {

// Many installations from this one address, as a proxy's clients would be.
class RolloutTest : public ServiceTest {
protected:
    void Configure(ServeOptions& o) override
    {
        o.limits.newInstallationsPerHourPerAddress = 1000000;
        o.limits.writesPerMinutePerAddress = 1000000;
        o.limits.countedReportsPerNetwork = 1000000;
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
        Post("/atualizacao.php", Who(codigo.c_str())); // only installations offered the update count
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

INSTANTIATE_TEST_SUITE_P(Backends, RolloutTest, ::testing::ValuesIn(kBackends), BackendName);
