// The whole updater: the real program in a temporary application folder against a local
// HTTPS server, and each failing step with its exit code and last log line.
#include "tests/support/https_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/signing.h"
#include "tests/support/test_ca.h"
#include "tests/support/unprivileged.h"
#include "updater/exit_codes.h"
#include "package/update_state.h"
#include "updater/updater_main.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <filesystem>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora::testsupport;
using namespace velmora::updater;

namespace fs = std::filesystem;

namespace {

const std::string kKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The relaunched program writes down where and that it ran.
const std::string kNewProgram = "#!/bin/sh\npwd > relaunched.txt\n";

class UpdaterRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-run app.XXXXXX";
        root = ::mkdtemp(tmpl);
        app = root + "/app/";
        temp = root + "/temp/";
        fs::create_directories(app);
        fs::create_directories(temp);
        WriteFile(app + "rotulana", "#!/bin/sh\nexit 0\n");
        ::chmod((app + "rotulana").c_str(), 0755);
        WriteFile(app + "velmora-update.pub", "outra linha que não é chave\n" + signer.PublicKeyLine() + "\r\n");
        package = SignedZip(members, "ETQ_ROTULANA", 7, signer);
        server = std::make_unique<TestHttpsServer>(ca.server, [this](const HttpRequestRecord& r) {
            if (failureAnswer && r.target.ends_with("/atualizacao_falha.php"))
                return failureAnswer(r);
            if (r.target == "/pacote.zip") {
                HttpResponseSpec res;
                res.status = packageStatus;
                res.body = package;
                if (stallPackage) {
                    res.action = HttpResponseSpec::Action::StallInBody;
                    res.stallAfter = package.size() / 2;
                }
                return res;
            }
            return HttpResponseSpec::Json("{\"ok\":true}\n");
        });
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
    }
    void TearDown() override
    {
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
        }
        fs::remove_all(root);
    }

    std::vector<std::string> Args(const std::string& updateId = "7")
    {
        return {"--api=" + server->Url("/v1"), "--key=" + kKey, "--tipo=ETQ_ROTULANA", "--codigo=3735928559",
                "--update_id=" + updateId, "--url=" + server->Url("/pacote.zip"), "--exe=rotulana"};
    }
    std::vector<std::string> LogLines() { return LogMessages(app + "velmoraupdater.log"); }
    int RunInProcess(const std::vector<std::string>& args, std::string* console = nullptr)
    {
        RunSettings s;
        s.ownExePath = app + "VelmoraUpdater";
        s.tempFolder = temp;
        s.net = {1000, 1000, 16, 60000};
        s.waitTimeoutMs = waitTimeoutMs;
        s.copyRetries = 2;
        s.copyDelayMs = 10;
        s.watchMs = watchMs;
        std::ostringstream out;
        const int rc = RunUpdater(args, s, out);
        if (console)
            *console = out.str();
        return rc;
    }

    // The real program, with TEMP set; its pid.
    pid_t StartProgram(const std::vector<std::string>& args)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> copy = args;
            std::vector<char*> argv{const_cast<char*>("VelmoraUpdater")};
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::setenv("TEMP", temp.c_str(), 1);
            ::execv((app + "VelmoraUpdater").c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }
    int RunProgram(const std::vector<std::string>& args)
    {
        const pid_t pid = StartProgram(args);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    bool WaitForLogLine(const std::string& line)
    {
        for (int i = 0; i < 3000; ++i) {
            const auto lines = LogLines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The started program's one line: the shell makes the file before it writes the line.
    std::string WaitForFile(const std::string& path)
    {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            if (fs::exists(path) && !(text = ReadFile(path)).empty() && text.back() == '\n')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return text;
    }
    // What runs of update 7 left in the temporary folder.
    std::vector<std::string> TempLeftovers()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().filename().string().rfind("velmora_update_7_", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    }

    // Every file of the application folder with its content.
    std::map<std::string, std::string> Snapshot()
    {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(app))
            if (e.is_regular_file() && e.path().filename() != "velmoraupdater.log"
                && e.path().filename() != "relaunched.txt" && e.path().filename() != "velmora-update.falhas"
                && e.path().filename() != "velmora-update.trava")
                files[e.path().string()] = ReadFile(e.path().string());
        return files;
    }

    const TestCa& ca = TrustedTestCa();
    TestSigner signer;
    const std::vector<ZipMember> members{{"rotulana", kNewProgram, 8, 0, false, 0100755},
                                         {"modelos/", "", 0},
                                         {"modelos/padrao.zpl", "^XA^FDteste^FS^XZ", 8}};
    std::string root, app, temp, package;
    int packageStatus = 200;
    bool stallPackage = false;
    pid_t lockHolder = -1;
    std::uint32_t watchMs = 20000, waitTimeoutMs = 400;
    std::function<HttpResponseSpec(const HttpRequestRecord&)> failureAnswer;
    std::unique_ptr<TestHttpsServer> server;
};

} // namespace

TEST_F(UpdaterRunTest, FullRunOfTheRealProgram)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    // Another user plants links under the names a run used to take: at a victim's folder and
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
             lockHolder = ::fork();
             if (lockHolder == 0) {
                 ::flock(::open((app + "rotulana").c_str(), O_RDONLY), LOCK_SH);
                 ::pause();
             }
             ::usleep(200 * 1000);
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

TEST_F(UpdaterRunTest, KilledAnywhereTheNextRunLeavesNoMixedFolder)
{
    // Many files, so that a kill can land between two of them; the last one is blocked by a
    // folder, which keeps the installer retrying until the kill.
    std::vector<ZipMember> many;
    for (int i = 0; i < 12; ++i)
        many.push_back({"dados/arquivo" + std::to_string(10 + i) + ".txt", "novo " + std::to_string(i), 8});
    many.push_back({"rotulana", kNewProgram, 8, 0, false, 0100755});
    many.push_back({"zz/ocupado.txt", "último", 8});
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    fs::create_directories(app + "dados");
    for (int i = 0; i < 12; ++i)
        WriteFile(app + "dados/arquivo" + std::to_string(10 + i) + ".txt", "velho " + std::to_string(i));

    many.push_back({"dados/grande.bin", std::string(64 << 20, '\0'), 8}); // slows the extraction down
    package = SignedZip(many, "ETQ_ROTULANA", 7, signer);
    const auto old = Snapshot();

    struct Case {
        const char* name;
        std::string marker; // the log line after which the kill comes
        bool blockLastFile;
    } cases[] = {
        {"during the download", "Baixando ZIP...", false},
        {"during the extraction", "Extraindo ZIP no TEMP...", false},
        {"during the installation", "Atualizado: " + app + "dados/arquivo15.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        stallPackage = c.marker == "Baixando ZIP...";
        if (c.blockLastFile) // a folder where the package has a file keeps the installer retrying
            fs::create_directories(app + "zz/ocupado.txt");
        const pid_t pid = StartProgram(Args());
        ASSERT_TRUE(WaitForLogLine(c.marker)) << c.marker;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        stallPackage = false;
        if (c.blockLastFile) {
            EXPECT_TRUE(fs::exists(app + "velmora-update.registro")) << "the record is left behind";
            EXPECT_EQ(ReadFile(app + "dados/arquivo10.txt"), "novo 0") << "the kill did land mid-installation";
            // The next run undoes it first; the obstacle still fails it, and nothing is mixed.
            EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Install));
            EXPECT_EQ(Snapshot(), old);
            fs::remove_all(app + "zz");
        }
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(ReadFile(app + "dados/arquivo" + std::to_string(10 + i) + ".txt"), "novo " + std::to_string(i));
        EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
        EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
        for (const auto& e : fs::recursive_directory_iterator(app))
            EXPECT_EQ(e.path().string().find(".velmora-old-"), std::string::npos) << e.path();
        // Back to the old version for the next case.
        for (const auto& e : fs::directory_iterator(app))
            if (e.path().filename() != "VelmoraUpdater")
                fs::remove_all(e.path());
        for (const auto& [path, content] : old) {
            fs::create_directories(fs::path(path).parent_path());
            WriteFile(path, content);
        }
        ::chmod((app + "rotulana").c_str(), 0755);
    }
}

TEST_F(UpdaterRunTest, ARefusalMidInstallationPutsEveryFileBack)
{
    std::vector<ZipMember> files{{"a.txt", "novo a", 8}, {"b/c.txt", "novo c", 8}, {"b/novo.txt", "novo", 8},
                                 {"config.ini", "novo ini", 8}, {"x.dat", "novo x", 8}, {"x.dat.old", "do pacote", 8},
                                 {"z/ocupado.txt", "novo z", 8}};
    package = SignedZip(files, "ETQ_ROTULANA", 7, signer);
    WriteFile(app + "a.txt", "velho a");
    fs::create_directories(app + "b");
    WriteFile(app + "b/c.txt", "velho c");
    WriteFile(app + "config.ini", "velho ini");
    WriteFile(app + "config.ini.old", "do usuário");
    WriteFile(app + "x.dat", "velho x");
    fs::create_directories(app + "z/ocupado.txt"); // a folder where the package has a file
    const auto before = Snapshot();
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Install));
    EXPECT_EQ(Snapshot(), before) << "byte for byte as before";
    EXPECT_FALSE(fs::exists(app + "b/novo.txt"));
    EXPECT_TRUE(fs::is_directory(app + "z/ocupado.txt"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.atual"));

    // Without the obstacle, the same package installs whole, and the user's files stay.
    fs::remove(app + "z/ocupado.txt");
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(app + "x.dat"), "novo x");
    EXPECT_EQ(ReadFile(app + "x.dat.old"), "do pacote");
    EXPECT_EQ(ReadFile(app + "config.ini"), "novo ini");
    EXPECT_EQ(ReadFile(app + "config.ini.old"), "do usuário");
    EXPECT_EQ(ReadFile(app + "z/ocupado.txt"), "novo z");
}

TEST_F(UpdaterRunTest, OnlyWhatTheVendorSignedIsInstalled)
{
    TestSigner stranger;
    auto withManifest = [&](std::vector<ZipMember> files, const std::string& manifest, const TestSigner& by) {
        files.push_back({"velmora-manifest.json", manifest, 0});
        files.push_back({"velmora-manifest.sig", by.Sign(manifest) + "\n", 0});
        return BuildZip(files);
    };
    auto tampered = members;
    tampered[2].data[3] ^= 1;
    auto extra = members;
    extra.push_back({"extra.dll", "not listed", 8});
    auto fewer = members;
    fewer.pop_back();
    const std::string pub = app + "velmora-update.pub";
    const std::string goodPub = ReadFile(pub);

    struct Case {
        const char* name;
        std::function<std::string()> package;
        std::function<void()> setup;
        std::string reason; // start of the text after "ERRO assinatura: "
    } cases[] = {
        {"flipped byte", [&] { return withManifest(tampered, ManifestFor(members, "ETQ_ROTULANA", 7), signer); }, {},
         "conteúdo difere do manifesto: modelos/padrao.zpl"},
        {"member not listed", [&] { return withManifest(extra, ManifestFor(members, "ETQ_ROTULANA", 7), signer); }, {},
         "arquivo fora do manifesto: extra.dll"},
        {"listed file missing", [&] { return withManifest(fewer, ManifestFor(members, "ETQ_ROTULANA", 7), signer); }, {},
         "arquivo do manifesto ausente no pacote: modelos/padrao.zpl"},
        {"another key", [&] { return SignedZip(members, "ETQ_ROTULANA", 7, stranger); }, {},
         "a assinatura do manifesto não confere"},
        {"another product", [&] { return SignedZip(members, "NF_EMISSOR", 7, signer); }, {},
         "manifesto de outro produto: NF_EMISSOR"},
        {"another update", [&] { return SignedZip(members, "ETQ_ROTULANA", 6, signer); }, {},
         "manifesto de outra atualização: 6"},
        {"unsigned", [&] { return BuildZip(members); }, {}, "pacote sem velmora-manifest.json"},
        {"no key file", [&] { return SignedZip(members, "ETQ_ROTULANA", 7, signer); }, [&] { fs::remove(pub); },
         "arquivo de chave pública ausente: " + pub},
        {"malformed key file", [&] { return SignedZip(members, "ETQ_ROTULANA", 7, signer); },
         [&] { WriteFile(pub, "não é base64\nAAAA\n"); }, "nenhuma chave pública válida em " + pub},
        {"replayed update", [&] { return SignedZip(members, "ETQ_ROTULANA", 7, signer); },
         [&] { WriteFile(app + "velmora-update.atual", "8\n"); }, "atualização 7 não é posterior à instalada (8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(pub, goodPub);
        fs::remove(app + "velmora-update.atual");
        if (c.setup)
            c.setup();
        package = c.package();
        const auto before = Snapshot();
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Package));
        const auto lines = LogLines();
        const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
        ASSERT_NE(last, lines.rend());
        EXPECT_EQ(last->substr(0, 17 + c.reason.size()), "ERRO assinatura: " + c.reason) << *last;
        EXPECT_EQ(Snapshot(), before) << "nothing in the application folder changed";
    }
    // A package may carry the next key: that is how keys rotate.
    WriteFile(pub, goodPub);
    fs::remove(app + "velmora-update.atual");
    auto rotating = members;
    rotating.push_back({"velmora-update.pub", stranger.PublicKeyLine() + "\n", 0});
    package = SignedZip(rotating, "ETQ_ROTULANA", 7, signer);
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(pub), stranger.PublicKeyLine() + "\n");
}

// One run per application folder: a second run while one holds the folder ends at once
// with its own code and line, and touches, reports and starts nothing.
TEST_F(UpdaterRunTest, ASecondRunWhileOneHoldsTheFolderTouchesNothing)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string lockFile = app + "velmora-update.trava";
    struct Case {
        const char* name;
        std::function<void()> hold;    // makes the folder unavailable
        std::function<void()> release; // and available again
        std::string line;
    } cases[] = {
        {"a run stalled in its download",
         [&] {
             stallPackage = true;
             lockHolder = StartProgram(Args());
             ASSERT_TRUE(WaitForLogLine("Baixando ZIP..."));
         },
         [&] {
             // Killed: the system drops its lock, and the next run is not refused.
             ::kill(lockHolder, SIGKILL);
             ::waitpid(lockHolder, nullptr, 0);
             lockHolder = -1;
             stallPackage = false;
         },
         "ERRO: outra execução do atualizador já está em andamento nesta pasta"},
        {"a link planted under the lock's name",
         [&] {
             fs::remove(lockFile);
             ASSERT_EQ(::symlink((app + "rotulana").c_str(), lockFile.c_str()), 0);
         },
         [&] { fs::remove(lockFile); },
         "ERRO: não foi possível travar a pasta do aplicativo: " + lockFile + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        c.hold();
        const auto before = Snapshot();
        const auto tempBefore = TempLeftovers();
        const std::size_t requestsBefore = server->Requests().size();
        fs::remove(app + "velmoraupdater.log");
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Busy));
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "--- VelmoraUpdater iniciado ---");
        EXPECT_EQ(lines[2].substr(0, c.line.size()), c.line) << lines[2];
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(TempLeftovers(), tempBefore) << "not even the other run's files";
        EXPECT_FALSE(fs::exists(app + "velmora-update.falhas"));
        EXPECT_FALSE(fs::exists(app + "relaunched.txt"));
        EXPECT_EQ(ReadFile(app + "rotulana"), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(server->Requests().size(), requestsBefore) << "no report";
        EXPECT_TRUE(fs::is_symlink(lockFile) || fs::is_regular_file(lockFile));
        c.release();
    }
    fs::remove(app + "velmoraupdater.log");
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done)) << "the folder is free again";
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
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
             lockHolder = ::fork();
             if (lockHolder == 0) {
                 ::flock(::open((app + "rotulana").c_str(), O_RDONLY), LOCK_SH);
                 ::pause();
             }
             ::usleep(200 * 1000);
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

// A record planted by another user names a file outside the folder: the run moves it
// aside unobeyed, tells the vendor, and installs the update.
TEST_F(UpdaterRunTest, ARefusedRecordIsSetAsideReportedAndTheRunGoesOn)
{
    const std::string outside = root + "/fora.txt";
    WriteFile(outside, "the administrator's file");
    WriteFile(outside + ".velmora-old-7", "the attacker's content");
    const std::string planted = R"({"update_id":7,"estado":"instalando","pastas_novas":[],"arquivos":[)"
                                R"({"alvo":"../fora.txt","copia":"../fora.txt.velmora-old-7","novo":false}]})";
    WriteFile(app + "velmora-update.registro", planted);
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(outside), "the administrator's file");
    EXPECT_EQ(ReadFile(app + "velmora-update.registro.recusado"), planted);
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    EXPECT_FALSE(fs::exists(app + "velmora-update.falhas")) << "not a failed run of the update";
    const auto lines = LogLines();
    const auto refused = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("ERRO: registro de instalação recusado: alvo: ", 0) == 0;
    });
    ASSERT_NE(refused, lines.end());
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1/atualizacao_falha.php");
    const auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["codigo_saida"], ToInt(ExitCode::Record));
    EXPECT_EQ(body["erro"], *refused);
    EXPECT_EQ(reqs[2].target, "/v1/atualizacao_marcar.php");
}

// With administrator rights, a folder or a record that other users can change is refused
// before anything in it is read or obeyed; the label program comes back only with the
// rights of the user who asked.
TEST_F(UpdaterRunTest, AnElevatedRunRefusesWhatOtherUsersCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string record = app + "velmora-update.registro";
    const std::string valid = R"({"update_id":7,"estado":"concluido","pastas_novas":[],"arquivos":[]})";
    // Owned by root, outside the folder: what a planted record or log link aims at.
    const std::string victim = root + "/fora.txt";
    WriteFile(victim, "the administrator's file");
    WriteFile(victim + ".velmora-old-7", "the attacker's content");
    const std::string hostile = R"({"update_id":7,"estado":"instalando","pastas_novas":[],"arquivos":[)"
                                R"({"alvo":"../fora.txt","copia":"../fora.txt.velmora-old-7","novo":false}]})";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string why; // after "ERRO: execução com privilégios de administrador recusada: "
    } cases[] = {
        {"a folder every user can write, and a record another user planted in it",
         [&] {
             ::chmod(root.c_str(), 0755);
             ::chmod(app.c_str(), 0777);
             std::string out;
             ASSERT_EQ(RunUnprivileged(
                           [&](std::string&) {
                               return WriteFile(record, hostile)
                                      && ::symlink(victim.c_str(), (app + "velmoraupdater.log").c_str()) == 0;
                           },
                           out),
                       1);
         },
         app + " pode ser alterado por outros usuários (modo 0777)"},
        {"a folder its group can write", [&] { ::chmod(app.c_str(), 0775); },
         app + " pode ser alterado por outros usuários (modo 0775)"},
        {"a record every user can write", [&] { WriteFile(record, valid); ::chmod(record.c_str(), 0666); },
         record + " pode ser alterado por outros usuários (modo 0666)"},
        {"a record of another user's",
         [&] {
             WriteFile(record, valid);
             ::chmod(record.c_str(), 0644);
             ASSERT_EQ(::chown(record.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         record + " pertence a outro usuário (uid " + std::to_string(nobody->pw_uid) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        c.setup();
        const auto before = Snapshot();
        const std::size_t requestsBefore = server->Requests().size();
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::UnsafeFolder));
        EXPECT_EQ(ReadFile(victim), "the administrator's file") << "neither the record nor the log reached it";
        EXPECT_EQ(ReadFile(victim + ".velmora-old-7"), "the attacker's content");
        const std::string line = "ERRO: execução com privilégios de administrador recusada: " + c.why;
        const auto reqs = server->Requests();
        ASSERT_EQ(reqs.size(), requestsBefore + 1) << "no download";
        const auto body = nlohmann::json::parse(reqs.back().body);
        EXPECT_EQ(body["codigo_saida"], ToInt(ExitCode::UnsafeFolder));
        EXPECT_EQ(body["erro"], line);
        if (fs::is_symlink(app + "velmoraupdater.log")) {
            fs::remove(app + "velmoraupdater.log"); // its lines were lost, not written through
        } else {
            const auto lines = LogLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
            // Without a user to hand it to (no pkexec here), it would run as root: it is not started.
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "ERRO ao relançar: só seria iniciado com direitos de administrador"),
                      lines.end());
        }
        EXPECT_EQ(Snapshot(), before) << "nothing read, obeyed or installed";
        EXPECT_FALSE(fs::exists(app + "velmora-update.falhas"));
        EXPECT_FALSE(fs::exists(app + "velmora-update.atual"));
        ::chmod(app.c_str(), 0755);
        fs::remove(record);
    }
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done)) << "a folder only root can change is served";
}

// On Windows an elevated updater unpacks into the user's own TEMP: a file changed there
// while the run waits for the label program is refused as it is copied.
TEST_F(UpdaterRunTest, AFileChangedWhileTheRunWaitsIsNotInstalled)
{
    const auto before = Snapshot();
    lockHolder = ::fork();
    if (lockHolder == 0) {
        ::flock(::open((app + "rotulana").c_str(), O_RDONLY), LOCK_SH);
        ::pause();
    }
    ::usleep(200 * 1000);
    int rc = -1;
    std::thread run([&] { rc = RunInProcess(Args()); });
    ASSERT_TRUE(WaitForLogLine("Aguardando EXE liberar (app fechar de verdade)..."));
    std::string extracted;
    for (const auto& e : fs::directory_iterator(temp))
        if (e.is_directory())
            extracted = e.path().string() + "/";
    WriteFile(extracted + "rotulana", "#!/bin/sh\necho another user's program\n");
    ::kill(lockHolder, SIGKILL);
    ::waitpid(lockHolder, nullptr, 0);
    lockHolder = -1;
    run.join();
    EXPECT_EQ(rc, ToInt(ExitCode::Install));
    const auto lines = LogLines();
    const auto error = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("ERRO", 0) == 0; });
    ASSERT_NE(error, lines.end());
    EXPECT_NE(error->find("conteúdo difere do manifesto: rotulana"), std::string::npos) << *error;
    EXPECT_EQ(Snapshot(), before);
}

// Every installed file, and the folders holding them, are on disk before the record says
// the installation is finished and the backups go (seen in the real program's calls).
TEST_F(UpdaterRunTest, InstalledFilesAreOnDiskBeforeTheBackupsGo)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string trace = root + "/trace.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> args{"strace", "-f", "-y", "-qq", "-o", trace, "-e",
                                      "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                                      app + "VelmoraUpdater"};
        for (const std::string& a : Args())
            args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("TEMP", temp.c_str(), 1);
        // LeakSanitizer cannot work under ptrace: a sanitizer build checks leaks elsewhere.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
        ::execvp("strace", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), ToInt(ExitCode::Done));
    std::vector<std::string> calls;
    {
        std::istringstream in(ReadFile(trace));
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
    }
    // The first call of kind that names what.
    auto first = [&](const std::string& kind, const std::string& what) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].find(kind) != std::string::npos && calls[i].find(what) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    const long backupGone = first("unlink", "rotulana.velmora-old-7\"");
    long finished = -1; // the record's second replacement: "concluido"
    for (std::size_t i = 0, n = 0; i < calls.size(); ++i)
        if (calls[i].find("rename") != std::string::npos && calls[i].find("velmora-update.registro.novo") != std::string::npos
            && ++n == 2)
            finished = static_cast<long>(i);
    ASSERT_GE(backupGone, 0) << ReadFile(trace);
    ASSERT_GE(finished, 0) << ReadFile(trace);
    const std::string folder = app.substr(0, app.size() - 1);
    for (const std::string& path : {app + "rotulana", app + "modelos/padrao.zpl", folder, app + "modelos"}) {
        const long flushed = first("fsync(", "<" + path + ">");
        SCOPED_TRACE(path);
        EXPECT_GE(flushed, 0);
        EXPECT_LT(flushed, finished);
        EXPECT_LT(flushed, backupGone);
    }
}

// The record of a run killed mid-installation is undone only once the label program has
// let go of its files (on Windows, a program still closing keeps its files).
TEST_F(UpdaterRunTest, AKilledRunIsUndoneOnlyAfterTheProgramEnded)
{
    fs::rename(app + "rotulana", app + "rotulana.velmora-old-7");
    WriteFile(app + "rotulana", "half of the new program");
    WriteFile(app + "velmora-update.registro", R"({"update_id":7,"estado":"instalando","pastas_novas":[],)"
                                               R"("arquivos":[{"alvo":"rotulana","copia":"rotulana.velmora-old-7","novo":false}]})");
    lockHolder = ::fork();
    if (lockHolder == 0) {
        ::flock(::open((app + "rotulana").c_str(), O_RDONLY), LOCK_SH);
        ::usleep(150 * 1000);
        ::_exit(0);
    }
    ::usleep(50 * 1000);
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    const auto lines = LogLines();
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("EXE liberado (unlock OK)."), at("Desfazendo instalação interrompida da atualização 7..."));
    EXPECT_LT(at("Instalação interrompida desfeita."), at("Baixando ZIP..."));
}

// The relaunched program is watched: one that fails while watched takes the update back
// with it; one that lives through the watch, or that its user closes, keeps it.
TEST_F(UpdaterRunTest, ANewProgramThatFailsWhileWatchedIsRolledBack)
{
    const std::string go = root + "/go";
    // Each program notes its start; the new one, when it waits, does so until the test says go.
    WriteFile(app + "rotulana", "#!/bin/sh\necho velho >> relaunched.txt\n");
    ::chmod((app + "rotulana").c_str(), 0755);
    WriteFile(app + "velmora-update.atual", "6\n");
    WriteFile(app + "modelos/padrao.zpl", "^XA^FDvelho^FS^XZ");
    const std::string waitForGo = "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  + "rm -f '" + go + "'\n";
    struct Case {
        const char* name;
        std::string program;    // the new label program's script after its start note
        std::uint32_t watchMs;
        std::string error;      // "" : healthy
    } cases[] = {
        {"exits 1 at once", "exit 1\n", 20000, "terminou com código 1"},
        {"crashes", "kill -s SEGV $$\n", 20000, "terminou pelo sinal " + std::to_string(SIGSEGV)},
        {"closed by its user", "exit 0\n", 20000, ""},
        {"still running when the watch ends, fails later", waitForGo + "exit 1\n", 300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        fs::remove(app + "relaunched.txt");
        const std::string newProgram = "#!/bin/sh\necho novo >> relaunched.txt\n" + c.program;
        package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755},
                             {"modelos/padrao.zpl", "^XA^FDnovo^FS^XZ", 8},
                             {"leiame.txt", "novo", 8}},
                            "ETQ_ROTULANA", 7, signer);
        const auto before = Snapshot();
        const std::size_t requestsBefore = server->Requests().size();
        watchMs = c.watchMs;

        const int rc = RunInProcess(Args());
        if (c.program == waitForGo + "exit 1\n") {
            WriteFile(go, "");
            for (int i = 0; i < 400 && fs::exists(go); ++i) // until the new program saw it and ends
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const auto lines = LogLines();
        const auto reqs = server->Requests();
        ASSERT_GE(reqs.size(), requestsBefore + 2);
        EXPECT_EQ(reqs[requestsBefore].target, "/pacote.zip");
        EXPECT_EQ(reqs[requestsBefore + 1].target, "/v1/atualizacao_marcar.php") << "the applied report comes first";
        EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
        for (const auto& e : fs::recursive_directory_iterator(app))
            EXPECT_EQ(e.path().string().find(".velmora-"), std::string::npos) << e.path();

        if (c.error.empty()) {
            EXPECT_EQ(rc, ToInt(ExitCode::Done));
            EXPECT_EQ(lines.back(), "Finalizado com sucesso.");
            EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
            EXPECT_EQ(ReadFile(app + "modelos/padrao.zpl"), "^XA^FDnovo^FS^XZ");
            EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
            EXPECT_EQ(reqs.size(), requestsBefore + 2) << "no failure report";
            EXPECT_EQ(WaitForFile(app + "relaunched.txt"), "novo\n");
        } else {
            const std::string line = "ERRO: programa novo não iniciou: " + c.error;
            EXPECT_EQ(rc, ToInt(ExitCode::NewProgram));
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Atualização desfeita."), lines.end());
            EXPECT_EQ(Snapshot(), before) << "byte for byte as before the update";
            EXPECT_FALSE(fs::exists(app + "leiame.txt"));
            EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "6\n") << "no applied update recorded";
            EXPECT_EQ(velmora::package::FailedRuns(app, 7), 1);
            ASSERT_EQ(reqs.size(), requestsBefore + 3);
            EXPECT_EQ(reqs.back().target, "/v1/atualizacao_falha.php");
            const auto body = nlohmann::json::parse(reqs.back().body);
            EXPECT_EQ(body["update_id"], 7);
            EXPECT_EQ(body["codigo_saida"], 22);
            EXPECT_EQ(body["erro"], line);
            // The old program is started again, once the new one has failed.
            for (int i = 0; i < 200 && ReadFile(app + "relaunched.txt") != "novo\nvelho\n"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            EXPECT_EQ(ReadFile(app + "relaunched.txt"), "novo\nvelho\n");
        }
        // Back to the old version for the next case.
        fs::remove(app + "leiame.txt");
        WriteFile(app + "rotulana", "#!/bin/sh\necho velho >> relaunched.txt\n");
        WriteFile(app + "modelos/padrao.zpl", "^XA^FDvelho^FS^XZ");
        WriteFile(app + "velmora-update.atual", "6\n");
        velmora::package::ClearFailedRuns(app);
    }
}

// A run killed while it watches leaves the new files in place, their backups beside them
// and the record of an installation under way, with no applied update recorded: the next
// run puts the old files back first, then installs again.
TEST_F(UpdaterRunTest, ARunKilledWhileWatchingIsUndoneByTheNext)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string go = root + "/go";
    const std::string newProgram = "#!/bin/sh\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                   + "i=$((i+1)); done\nrm -f '" + go + "'\nexit 0\n";
    const auto Go = [&] { // lets the new program end, and waits until it saw that
        WriteFile(go, "");
        for (int i = 0; i < 400 && fs::exists(go); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755}, {"leiame.txt", "novo", 8}}, "ETQ_ROTULANA",
                        7, signer);
    const auto before = Snapshot();
    const pid_t pid = StartProgram(Args());
    ASSERT_TRUE(WaitForLogLine("Relaunch: " + app + "rotulana"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Go(); // the orphaned new program ends

    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_TRUE(fs::exists(app + "rotulana.velmora-old-7"));
    EXPECT_NE(ReadFile(app + "velmora-update.registro").find("\"instalando\""), std::string::npos);
    EXPECT_FALSE(fs::exists(app + "velmora-update.atual"));

    // A next run that fails at its download has undone it first: the folder as before.
    packageStatus = 404;
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Download));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(fs::exists(app + "leiame.txt"));

    packageStatus = 200;
    watchMs = 300;
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    Go();
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}

// The new program may hand over to a newer update while it is watched: the run it starts
// waits until the watching run has finished, instead of being turned away.
TEST_F(UpdaterRunTest, ARunStartedWhileTheProgramIsWatchedWaitsItsTurn)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string go = root + "/go";
    const std::string newProgram = "#!/bin/sh\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                   + "i=$((i+1)); done\nexit 0\n";
    package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755}}, "ETQ_ROTULANA", 7, signer);
    const pid_t watcher = StartProgram(Args());
    ASSERT_TRUE(WaitForLogLine("Relaunch: " + app + "rotulana"));
    std::thread closeProgram([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteFile(go, ""); // the program closes itself, as for a hand-over
    });
    waitTimeoutMs = 15000;
    const int second = RunInProcess(Args());
    closeProgram.join();
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ToInt(ExitCode::Done));
    EXPECT_EQ(second, ToInt(ExitCode::Done));
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Aguardando a outra execução do atualizador terminar..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Atualização 7 já instalada; falta só marcar aplicada."),
              lines.end());
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}
