// Reports the vendor API asked to have sent later: kept beside the failure count, sent
// again first at the next run, kept while the service still asks for later.
#include "tests/updater/updater_run_fixture.h"

#include "package/pending_reports.h"

namespace velmora::testsupport {
namespace {

using package::PendingReport;

std::vector<std::string> Bodies(const std::vector<PendingReport>& reports)
{
    std::vector<std::string> out;
    for (const auto& r : reports)
        out.push_back(r.endpoint + " " + r.body);
    return out;
}

// A failed run's report, answered with each status: kept only when the service asked for later.
TEST_F(UpdaterRunTest, AFailureReportAnsweredTooManyOrUnavailableIsKeptForTheNextRun)
{
    packageStatus = 404; // the download fails: exit code 10 and its report
    struct Case {
        int status;
        std::string body;
        bool kept;
    } cases[] = {
        {429, "{\"ok\":false,\"erro\":\"LIMITE_DE_ESCRITAS\"}", true},
        {503, "{\"ok\":false,\"erro\":\"BANCO_INDISPONIVEL\"}", true},
        {507, "{\"ok\":false,\"erro\":\"ESPACO_INSUFICIENTE\"}", true},
        {500, "<html>erro</html>", false},
        {400, "{\"ok\":false,\"erro\":\"CAMPO_INVALIDO:codigo\"}", false},
        {200, "{\"ok\":true}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("HTTP " + std::to_string(c.status));
        fs::remove(app + package::kPendingReportsFile);
        reportAnswer = [&](const HttpRequestRecord&) { return HttpResponseSpec::Json(c.body, c.status); };
        const std::size_t before = server->Requests().size();
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Download));
        const auto reqs = server->Requests();
        ASSERT_GT(reqs.size(), before);
        ASSERT_EQ(reqs.back().target, "/v1/atualizacao_falha.php");
        const auto kept = package::PendingReports(app);
        if (c.kept) {
            EXPECT_EQ(Bodies(kept), std::vector<std::string>{"/atualizacao_falha.php " + reqs.back().body});
            EXPECT_TRUE(
                WaitForLogLine("Relato guardado para a próxima execução (HTTP " + std::to_string(c.status) + ")."));
        } else {
            EXPECT_TRUE(kept.empty()) << ReadFile(app + package::kPendingReportsFile);
            EXPECT_FALSE(fs::exists(app + package::kPendingReportsFile));
        }
        EXPECT_NE(ReadFile(app + "velmora-update.falhas").find("7 "), std::string::npos) << "beside the failure count";
    }
}

// The applied report refused with 429: the next run sends it before anything else, in
// order with any other kept; a service still refusing keeps them, once each.
TEST_F(UpdaterRunTest, AnAppliedReportRefusedForNowArrivesAtALaterRun)
{
    int refuse = 429;
    reportAnswer = [&](const HttpRequestRecord&) {
        return refuse ? HttpResponseSpec::Json("{\"ok\":false,\"erro\":\"LIMITE_DE_ESCRITAS\"}", refuse)
                      : HttpResponseSpec::Json("{\"ok\":true}");
    };
    const std::string applied7 = "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":7}";
    const std::string applied8 = "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":8}";
    ASSERT_EQ(RunInProcess(Args("7")), ToInt(ExitCode::Done));
    EXPECT_EQ(Bodies(package::PendingReports(app)), std::vector<std::string>{"/atualizacao_marcar.php " + applied7});

    // The next update, with the service unavailable: the kept report is tried first and stays.
    refuse = 503;
    package = SignedZip(members, "ETQ_ROTULANA", 8, signer);
    std::size_t before = server->Requests().size();
    ASSERT_EQ(RunInProcess(Args("8")), ToInt(ExitCode::Done));
    auto reqs = server->Requests();
    ASSERT_GT(reqs.size(), before + 1);
    EXPECT_EQ(reqs[before].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[before].body, applied7);
    EXPECT_EQ(reqs[before + 1].target, "/pacote.zip") << "before the run's own work";
    EXPECT_EQ(Bodies(package::PendingReports(app)),
              (std::vector<std::string>{"/atualizacao_marcar.php " + applied7, "/atualizacao_marcar.php " + applied8}));

    // The service takes them: both arrive, in order, and nothing stays kept.
    refuse = 0;
    before = server->Requests().size();
    ASSERT_EQ(RunInProcess(Args("8")), ToInt(ExitCode::Done)); // installed already: only its report
    reqs = server->Requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before].body, applied7);
    EXPECT_EQ(reqs[before + 1].body, applied8);
    EXPECT_EQ(reqs[before + 2].body, applied8);
    EXPECT_FALSE(fs::exists(app + package::kPendingReportsFile));
    EXPECT_TRUE(WaitForLogLine("OK relato pendente. Resp={\"ok\":true}"));
}

// The file's reading: only reports the updater writes, the newest kMaxPendingReports.
TEST(PendingReportsFile, KeepsOnlyWhatTheUpdaterWrites)
{
    const std::string good = "/atualizacao_falha.php {\"tipo\":\"ETQ_ROTULANA\",\"update_id\":7}";
    struct Case {
        const char* name;
        std::string text;
        std::size_t reports;
    } cases[] = {
        {"one report", good + "\n", 1},
        {"CR LF", good + "\r\n", 1},
        {"unknown endpoint", "/mensagem_lida.php {\"ids\":[1]}\n", 0},
        {"body not an object", "/atualizacao_marcar.php 7\n", 0},
        {"no body", "/atualizacao_marcar.php\n", 0},
        {"last line cut short", good + "\n/atualizacao_marcar.php {\"tipo\":\"ETQ", 1},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(package::ParsePendingReports(c.text).size(), c.reports);
    }
    std::vector<PendingReport> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({"/atualizacao_marcar.php", "{\"update_id\":" + std::to_string(i) + "}"});
    const auto kept = package::ParsePendingReports(package::PendingReportsText(many));
    ASSERT_EQ(kept.size(), package::kMaxPendingReports);
    EXPECT_EQ(kept.front().body, "{\"update_id\":" + std::to_string(40 - package::kMaxPendingReports) + "}");
    EXPECT_EQ(kept.back().body, "{\"update_id\":39}");
}

} // namespace
} // namespace velmora::testsupport
