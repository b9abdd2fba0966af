// The whole updater: the real program in a temporary application folder against a local
// HTTPS server, each failing step with its exit code and last log line, and what a run
// reports and starts again.
#include "tests/updater/updater_run_fixture.h"

using namespace velmora::testsupport;
using namespace velmora::updater;

TEST_F(UpdaterRunTest, FullRunOfTheRealProgram)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    // Another user plants links under the names an earlier run took: at a victim's folder and
    // at the program. They must be neither followed nor emptied.
    ::chmod(root.c_str(), 0755);
    ::chmod(temp.c_str(), 01777);
    const std::string victim = root + "/victim/";
    fs::create_directories(victim);
    WriteFile(victim + "documento.txt", "keep me");
    std::string err;
    ASSERT_EQ(RunUnprivileged(
                  [&](std::string&) {
                      return ::symlink(victim.c_str(), (temp + "velmora_update_7").c_str()) == 0
                             && ::symlink((app + "rotulana").c_str(), (temp + "velmora_update_7.zip").c_str()) == 0;
                  },
                  err),
              1);

    EXPECT_EQ(RunProgram(Args()), ToInt(ExitCode::Done));

    auto lines = LogLines();
    ASSERT_GE(lines.size(), 7u);
    const std::regex zipLine("zipPath=" + temp + "velmora_update_7_[0-9a-f]{16}\\.zip");
    const std::regex dirLine("extractDir=" + temp + "velmora_update_7_[0-9a-f]{16}/");
    EXPECT_TRUE(std::regex_match(lines[5], zipLine)) << lines[5];
    EXPECT_TRUE(std::regex_match(lines[6], dirLine)) << lines[6];
    lines.erase(lines.begin() + 5, lines.begin() + 7);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "--- VelmoraUpdater iniciado ---",
                         "appDir=" + app,
                         "appExe=" + app + "rotulana",
                         "updateId=7",
                         "urlZip=" + server->Url("/pacote.zip"),
                         "Baixando ZIP...",
                         "Assinatura OK.",
                         "Extraindo ZIP no TEMP...",
                         "Aguardando EXE liberar (app fechar de verdade)...",
                         "EXE liberado (unlock OK).",
                         "Aplicando atualização (copiando arquivos do TEMP -> appDir)...",
                         "Atualizado: " + app + "modelos/padrao.zpl",
                         "Atualizado: " + app + "rotulana",
                         "Marcando atualização aplicada...",
                         "OK marcar aplicada. Resp={\"ok\":true}\n",
                         "Relançando app...",
                         "Relaunch: " + app + "rotulana",
                         "Finalizado com sucesso.",
                     }));
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    EXPECT_EQ(ReadFile(app + "modelos/padrao.zpl"), "^XA^FDteste^FS^XZ");
    EXPECT_EQ(ReadFile(victim + "documento.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(temp + "velmora_update_7")) << "another user's link is left alone";
    EXPECT_FALSE(fs::exists(app + "velmora-manifest.json"));
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_EQ(ReadFile(app + "velmoraupdater.log").find(kKey), std::string::npos) << "the key is never logged";
    EXPECT_EQ(TempLeftovers(), std::vector<std::string>{}) << "the run removes its own temporary files";

    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[1].body, "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":7}");
    EXPECT_EQ(OwnHeaders(reqs[1]), (HeaderList{
                       {"Content-Type", "application/json; charset=utf-8"},
                       {"Accept", "application/json"},
                       {"X-APP-KEY", kKey},
                       {"User-Agent", "VelmoraUpdater/1.0"}}));
    EXPECT_EQ(WaitForFile(app + "relaunched.txt"), app.substr(0, app.size() - 1) + "\n");
}

TEST_F(UpdaterRunTest, EachFailingStepEndsWithItsCode)
{
    std::string console;
    EXPECT_EQ(RunInProcess({}, &console), ToInt(ExitCode::CommandLine));
    EXPECT_EQ(console, "Uso: VelmoraUpdater.exe --api=... --key=... --tipo=... --codigo=... --update_id=... --url=...\n");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"--- VelmoraUpdater iniciado ---", "appDir=" + app,
                                                    "ERRO: parâmetros inválidos"}));

    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> setup;
        ExitCode code;
        std::string error; // the "ERRO" line, or its start when it ends in a temporary name
    } cases[] = {
        {"empty update number", [](auto& a) { a[4] = "--update_id="; }, ExitCode::CommandLine, "ERRO: parâmetros inválidos"},
        {"update number 0", [](auto& a) { a[4] = "--update_id=0"; }, ExitCode::CommandLine, "ERRO: update_id inválido: 0"},
        {"update number abc", [](auto& a) { a[4] = "--update_id=abc"; }, ExitCode::CommandLine, "ERRO: update_id inválido: abc"},
        {"url in capitals", [](auto& a) { a[5] = "--URL=https://x"; }, ExitCode::CommandLine, "ERRO: parâmetros inválidos"},
        {"not found", [this](auto&) { packageStatus = 404; }, ExitCode::Download,
         "ERRO download: Unexpected response status code: 404"},
        {"plain http", [](auto& a) { a[5] = "--url=http://127.0.0.1/p.zip"; }, ExitCode::Download,
         "ERRO download: URL scheme \"http\" refused: only https is allowed"},
        {"empty package", [this](auto&) { package.clear(); }, ExitCode::Download, "ERRO: ZIP tamanho 0"},
        {"not a zip", [this](auto&) { package = "<html>erro</html>"; }, ExitCode::Extraction,
         "ERRO unzip: Corrupt ZIP file " + temp + "velmora_update_7_"},
        {"older than installed", [this](auto&) { WriteFile(app + "velmora-update.atual", "9\n"); }, ExitCode::Package,
         "ERRO assinatura: atualização 7 não é posterior à instalada (9)"},
        {"program still running",
         [this](auto&) {
             // Holds the lock as the running label program does.
             lockHolder = HoldProgramLock();
         },
         ExitCode::Wait, "ERRO: Timeout aguardando EXE liberar: rotulana"},
        {"folder in the way", [this](auto&) { fs::create_directories(app + "modelos/padrao.zpl"); }, ExitCode::Install,
         "ERRO aplicando atualização: Falha substituindo \"" + app + "modelos/padrao.zpl\": Falha ao copiar \"" + temp +
             "velmora_update_7_"},
    };
    const std::string goodPackage = package;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        fs::remove(app + "velmora-update.atual");
        fs::remove(app + "velmora-update.falhas");
        package = goodPackage;
        packageStatus = 200;
        std::vector<std::string> args = Args();
        c.setup(args);
        const auto before = Snapshot();
        const std::size_t requestsBefore = server->Requests().size();
        EXPECT_EQ(RunInProcess(args, &console), ToInt(c.code));
        const auto lines = LogLines();
        const auto error = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
        ASSERT_NE(error, lines.end());
        EXPECT_EQ(error->substr(0, c.error.size()), c.error);
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
            lockHolder = -1;
        }
        if (c.code == ExitCode::CommandLine) {
            // The program that closed for the offer comes back; nothing else follows.
            EXPECT_EQ(std::vector<std::string>(error + 1, lines.end()),
                      (std::vector<std::string>{"EXE liberado (unlock OK).", "Relançando app...",
                                                "Relaunch: " + app + "rotulana"}));
            if (c.error != "ERRO: parâmetros inválidos") {
                EXPECT_EQ(console, "") << "nothing on the console for a bad update number";
            }
            continue;
        }
        fs::remove_all(app + "modelos/padrao.zpl");
        EXPECT_EQ(Snapshot(), before) << "the application folder is as it was";
        EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
        // "ID COUNT" first, as older readers read it; then the time and the refused runs.
        const std::string count = ReadFile(app + "velmora-update.falhas");
        EXPECT_EQ(count.substr(0, 4), "7 1\n") << count;
        EXPECT_EQ(count.substr(count.rfind(' ')), c.code == ExitCode::Package ? " 1\n" : " 0\n") << count;
        // The vendor hears of it, without the key in the body.
        const auto reqs = server->Requests();
        ASSERT_GT(reqs.size(), requestsBefore);
        EXPECT_EQ(reqs.back().target, "/v1/atualizacao_falha.php");
        const auto body = nlohmann::json::parse(reqs.back().body);
        EXPECT_EQ(body["update_id"], 7);
        EXPECT_EQ(body["codigo_saida"], ToInt(c.code));
        EXPECT_EQ(body["erro"], *error);
        EXPECT_EQ(reqs.back().body.find(kKey), std::string::npos);
        // The program that closed for the update comes back, unless it never closed.
        const bool relaunched = std::find(lines.begin(), lines.end(), "Relaunch: " + app + "rotulana") != lines.end();
        EXPECT_EQ(relaunched, c.code != ExitCode::Wait);
    }
}

TEST_F(UpdaterRunTest, AFailedReportDoesNotLockTheSellerOut)
{
    auto args = Args();
    args[0] = "--api=https://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/";
    EXPECT_EQ(RunInProcess(args), ToInt(ExitCode::Done));
    const auto lines = LogLines();
    const auto warn = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("WARN: Falha ao marcar aplicada: ", 0) == 0; });
    ASSERT_NE(warn, lines.end());
    EXPECT_NE(warn->find("Connect to 127.0.0.1:"), std::string::npos) << *warn;
    EXPECT_EQ(lines.back(), "Finalizado com sucesso.");
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);

    // The vendor still offers update 7: the next run reports it and relaunches, no download.
    fs::remove(app + "velmoraupdater.log");
    const std::size_t before = server->Requests().size();
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, "/v1/atualizacao_marcar.php");
    const auto again = LogLines();
    EXPECT_NE(std::find(again.begin(), again.end(), "Relaunch: " + app + "rotulana"), again.end());
    EXPECT_EQ(again.back(), "Finalizado com sucesso.");
}

// The program closed itself for an offer the updater cannot read: it comes back whenever
// the product names a program that is there, once it has ended.
TEST_F(UpdaterRunTest, ABadCommandLineStillBringsTheProgramBack)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> setup;
        bool relaunched;
    } cases[] = {
        {"update number 0", [](auto& a) { a[4] = "--update_id=0"; }, true},
        {"no package url", [](auto& a) { a.erase(a.begin() + 5); }, true},
        {"program left under the probe name",
         [this](auto& a) {
             a[4] = "--update_id=-5";
             fs::rename(app + "rotulana", app + "rotulana.__locktest");
         },
         true},
        {"unknown product", [](auto& a) { a[2] = "--tipo=OUTRO"; a[4] = "--update_id=0"; }, false},
        {"no product", [](auto& a) { a[2] = "--tipo="; }, false},
        {"program missing", [this](auto& a) { a[4] = "--update_id=0"; fs::remove(app + "rotulana"); }, false},
        {"program still running",
         [this](auto& a) {
             a[4] = "--update_id=0";
             lockHolder = HoldProgramLock();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        fs::remove(app + "relaunched.txt");
        fs::remove(app + "rotulana.__locktest");
        WriteFile(app + "rotulana", kNewProgram);
        ::chmod((app + "rotulana").c_str(), 0755);
        std::vector<std::string> args = Args();
        c.setup(args);
        EXPECT_EQ(RunInProcess(args), ToInt(ExitCode::CommandLine));
        const auto lines = LogLines();
        const bool relaunchLine = std::find(lines.begin(), lines.end(), "Relaunch: " + app + "rotulana") != lines.end();
        EXPECT_EQ(relaunchLine, c.relaunched);
        if (c.relaunched) {
            EXPECT_EQ(WaitForFile(app + "relaunched.txt"), app.substr(0, app.size() - 1) + "\n");
        }
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
            lockHolder = -1;
        }
        EXPECT_FALSE(fs::exists(app + "velmora-update.falhas")) << "no update to count against";
        EXPECT_EQ(server->Requests().size(), 0u) << "nothing reported";
    }
}

// A run killed between the probe's two renames left the program under the probe name: the
// next run puts it back before anything else and installs over it.
TEST_F(UpdaterRunTest, AProgramLeftUnderTheProbeNameIsPutBack)
{
    fs::rename(app + "rotulana", app + "rotulana.__locktest");
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    EXPECT_FALSE(fs::exists(app + "rotulana.__locktest"));
    const auto lines = LogLines();
    const auto put = std::find(lines.begin(), lines.end(),
                               "EXE devolvido ao seu nome (teste de bloqueio interrompido): " + app + "rotulana");
    ASSERT_NE(put, lines.end());
    EXPECT_LT(put - lines.begin(),
              std::find(lines.begin(), lines.end(), "Baixando ZIP...") - lines.begin());
}

// Runs killed before their clean-up leave their package and extraction folder in the
// temporary folder; a later run removes this user's that are more than a day old, never
// following a link.
TEST_F(UpdaterRunTest, EarlierRunsLeftoversOlderThanADayAreRemoved)
{
    ::chmod(root.c_str(), 0755);
    const std::string victim = root + "/victim/";
    fs::create_directories(victim);
    WriteFile(victim + "documento.txt", "keep me");
    auto age = [](const std::string& path, int hours) {
        const std::time_t when = std::time(nullptr) - hours * 3600;
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    // A killed run's extraction folder, with a link inside to something that must stay.
    const std::string oldDir = temp + "velmora_update_3_00112233445566aa";
    fs::create_directories(oldDir + "/modelos");
    WriteFile(oldDir + "/modelos/padrao.zpl", "x");
    fs::create_symlink(victim, oldDir + "/modelos/link");
    fs::create_symlink(victim + "documento.txt", oldDir + "/arquivo");
    age(oldDir + "/modelos", 30);
    age(oldDir, 30);
    WriteFile(temp + "velmora_update_3_00112233445566aa.zip", "PK");
    age(temp + "velmora_update_3_00112233445566aa.zip", 25);
    // Kept: too young, another user's, another name, a link.
    WriteFile(temp + "velmora_update_4_recent.zip", "PK");
    age(temp + "velmora_update_4_recent.zip", 23);
    WriteFile(temp + "velmora_update_5_other.zip", "PK");
    ASSERT_EQ(::chown((temp + "velmora_update_5_other.zip").c_str(), 65534, 65534), 0);
    age(temp + "velmora_update_5_other.zip", 48);
    WriteFile(temp + "outro_velmora_update_6.zip", "PK");
    age(temp + "outro_velmora_update_6.zip", 48);
    fs::create_symlink(victim, temp + "velmora_update_link");
    age(temp + "velmora_update_link", 48);

    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"outro_velmora_update_6.zip", "velmora_update_4_recent.zip",
                                              "velmora_update_5_other.zip", "velmora_update_link"}));
    EXPECT_EQ(ReadFile(victim + "documento.txt"), "keep me");
    const auto lines = LogLines();
    for (const std::string& removed : {oldDir, oldDir + ".zip"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Removido resto de execução anterior: " + removed), lines.end())
            << removed;
}

// The service keeps 4096 bytes of a failure's error and refuses a longer one: the report is
// cut to fit, and an answer that refuses it is a warning, not a delivery.
TEST_F(UpdaterRunTest, AFailureReportFitsTheServiceAndARefusalIsNoDelivery)
{
    // A member the manifest does not list, with a name longer than the service keeps.
    std::string longName;
    while (longName.size() < 6000)
        longName += "pasta-ção/";
    longName += "extra.txt";
    auto extra = members;
    extra.push_back({longName, "x", 8});
    struct Case {
        const char* name;
        std::function<HttpResponseSpec(const std::string& erro)> answer; // as the service answers
        std::string line;                                                 // start of the report's line
    } cases[] = {
        {"the service's limit",
         [](const std::string& erro) {
             return erro.size() > 4096 ? HttpResponseSpec::Json("{\"ok\":false,\"erro\":\"CAMPO_GRANDE_DEMAIS:erro\"}", 400)
                                       : HttpResponseSpec::Json("{\"ok\":true}");
         },
         "OK falha reportada. Resp={\"ok\":true}"},
        {"an update the service does not know",
         [](const std::string&) {
             return HttpResponseSpec::Json("{\"ok\":false,\"erro\":\"ATUALIZACAO_DESCONHECIDA\"}", 404);
         },
         "WARN: Falha ao reportar falha: recusada (HTTP 404): {\"ok\":false,\"erro\":\"ATUALIZACAO_DESCONHECIDA\"}"},
        {"an ok status saying no",
         [](const std::string&) { return HttpResponseSpec::Json("{\"ok\":false}"); },
         "WARN: Falha ao reportar falha: recusada (HTTP 200): {\"ok\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        std::string received;
        failureAnswer = [&](const HttpRequestRecord& r) {
            received = nlohmann::json::parse(r.body)["erro"];
            return c.answer(received);
        };
        // Signed, but the manifest does not list it.
        package = [&] {
            auto files = extra;
            const std::string manifest = ManifestFor(members, "ETQ_ROTULANA", 7);
            files.push_back({"velmora-manifest.json", manifest, 0});
            files.push_back({"velmora-manifest.sig", signer.Sign(manifest) + "\n", 0});
            return BuildZip(files);
        }();
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Package));
        const auto lines = LogLines();
        const auto error = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
        ASSERT_NE(error, lines.end());
        EXPECT_GT(error->size(), 4096u);
        EXPECT_LE(received.size(), 4096u);
        EXPECT_GT(received.size(), 4090u);
        EXPECT_EQ(error->substr(0, received.size()), received);
        const auto report = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("OK falha reportada", 0) == 0 || l.rfind("WARN: Falha ao reportar falha", 0) == 0;
        });
        ASSERT_NE(report, lines.end());
        EXPECT_EQ(*report, c.line);
    }
}
