// The whole updater: the real program in a temporary application folder against a local
// HTTPS server, and each failing step with its exit code and last log line.
#include "https_server.h"
#include "log_lines.h"
#include "signing.h"
#include "test_ca.h"
#include "updater_main.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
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
            if (r.target == "/pacote.zip") {
                HttpResponseSpec res;
                res.status = packageStatus;
                res.body = package;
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
        s.waitTimeoutMs = 400;
        s.copyRetries = 2;
        s.copyDelayMs = 10;
        std::ostringstream out;
        const int rc = RunUpdater(args, s, out);
        if (console)
            *console = out.str();
        return rc;
    }

    // Every file of the application folder with its content.
    std::map<std::string, std::string> Snapshot()
    {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(app))
            if (e.is_regular_file() && e.path().filename() != "velmoraupdater.log")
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
    pid_t lockHolder = -1;
    std::unique_ptr<TestHttpsServer> server;
};

} // namespace

TEST_F(UpdaterRunTest, FullRunOfTheRealProgram)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    // Left by someone else under the same names: must not reach the application folder.
    fs::create_directories(temp + "velmora_update_7");
    WriteFile(temp + "velmora_update_7/intruso.sh", "#!/bin/sh\n");
    fs::create_symlink(app + "rotulana", temp + "velmora_update_7.zip");

    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> args = Args();
        std::vector<char*> argv{const_cast<char*>("VelmoraUpdater")};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("TEMP", temp.c_str(), 1);
        ::execv((app + "VelmoraUpdater").c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string zip = temp + "velmora_update_7.zip", extract = temp + "velmora_update_7/";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "--- VelmoraUpdater iniciado ---",
                              "appDir=" + app,
                              "appExe=" + app + "rotulana",
                              "updateId=7",
                              "urlZip=" + server->Url("/pacote.zip"),
                              "zipPath=" + zip,
                              "extractDir=" + extract,
                              "Baixando ZIP...",
                              "Extraindo ZIP no TEMP...",
                              "Assinatura OK.",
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
    EXPECT_FALSE(fs::exists(app + "intruso.sh"));
    EXPECT_FALSE(fs::exists(app + "velmora-manifest.json"));
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_EQ(ReadFile(app + "velmoraupdater.log").find(kKey), std::string::npos) << "the key is never logged";
    EXPECT_EQ((fs::status(extract).permissions() & fs::perms::all), fs::perms::owner_all);

    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[1].body, "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":7}");
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& h : reqs[1].headers)
        if (h.first != "Host" && h.first != "Content-Length")
            own.push_back(h);
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                       {"Content-Type", "application/json; charset=utf-8"},
                       {"Accept", "application/json"},
                       {"X-APP-KEY", kKey},
                       {"User-Agent", "VelmoraUpdater/1.0"}}));

    for (int i = 0; i < 200 && !fs::exists(app + "relaunched.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(ReadFile(app + "relaunched.txt"), app.substr(0, app.size() - 1) + "\n");
}

TEST_F(UpdaterRunTest, EachFailingStepEndsWithItsCode)
{
    std::string console;
    EXPECT_EQ(RunInProcess({}, &console), 2);
    EXPECT_EQ(console, "Uso: VelmoraUpdater.exe --api=... --key=... --tipo=... --codigo=... --update_id=... --url=...\n");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"--- VelmoraUpdater iniciado ---", "appDir=" + app,
                                                    "ERRO: parâmetros inválidos"}));

    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> setup;
        int code;
        std::string last;
    } cases[] = {
        {"empty update number", [](auto& a) { a[4] = "--update_id="; }, 2, "ERRO: parâmetros inválidos"},
        {"update number 0", [](auto& a) { a[4] = "--update_id=0"; }, 2, "ERRO: update_id inválido: 0"},
        {"update number abc", [](auto& a) { a[4] = "--update_id=abc"; }, 2, "ERRO: update_id inválido: abc"},
        {"url in capitals", [](auto& a) { a[5] = "--URL=https://x"; }, 2, "ERRO: parâmetros inválidos"},
        {"not found", [this](auto&) { packageStatus = 404; }, 10,
         "ERRO download: Unexpected response status code: 404"},
        {"plain http", [](auto& a) { a[5] = "--url=http://127.0.0.1/p.zip"; }, 10,
         "ERRO download: URL scheme \"http\" refused: only https is allowed"},
        {"empty package", [this](auto&) { package.clear(); }, 10, "ERRO: ZIP tamanho 0"},
        {"not a zip", [this](auto&) { package = "<html>erro</html>"; }, 11,
         "ERRO unzip: Corrupt ZIP file " + temp + "velmora_update_7.zip."},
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
         20, "ERRO: Timeout aguardando EXE liberar: rotulana"},
        {"folder in the way", [this](auto&) { fs::create_directories(app + "modelos/padrao.zpl"); }, 21,
         "ERRO aplicando atualização: Falha substituindo \"" + app + "modelos/padrao.zpl\": Falha ao copiar \"" + temp +
             "velmora_update_7/modelos/padrao.zpl\" -> \"" + app + "modelos/padrao.zpl\": Unable to create file \"" +
             app + "modelos/padrao.zpl\": Is a directory"},
    };
    const std::string goodPackage = package;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        package = goodPackage;
        packageStatus = 200;
        std::vector<std::string> args = Args();
        c.setup(args);
        EXPECT_EQ(RunInProcess(args, &console), c.code);
        EXPECT_EQ(LogLines().back(), c.last);
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
            lockHolder = -1;
        }
        if (c.code != 2 || c.last == "ERRO: parâmetros inválidos")
            continue;
        EXPECT_EQ(console, "") << "nothing on the console for a bad update number";
    }
}

TEST_F(UpdaterRunTest, UnreachableReportIsOnlyAWarning)
{
    auto args = Args();
    args[0] = "--api=https://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/";
    EXPECT_EQ(RunInProcess(args), 0);
    const auto lines = LogLines();
    const auto warn = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("WARN: Falha ao marcar aplicada: ", 0) == 0; });
    ASSERT_NE(warn, lines.end());
    EXPECT_NE(warn->find("Connect to 127.0.0.1:"), std::string::npos) << *warn;
    EXPECT_EQ(lines.back(), "Finalizado com sucesso.");
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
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
         [&] { WriteFile(app + "velmora-update.atual", "7\n"); }, "atualização 7 não é posterior à instalada (7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(pub, goodPub);
        fs::remove(app + "velmora-update.atual");
        if (c.setup)
            c.setup();
        package = c.package();
        const auto before = Snapshot();
        EXPECT_EQ(RunInProcess(Args()), 13);
        const std::string last = LogLines().back();
        EXPECT_EQ(last.substr(0, 17 + c.reason.size()), "ERRO assinatura: " + c.reason) << last;
        EXPECT_EQ(Snapshot(), before) << "nothing in the application folder changed";
    }
    // A package may carry the next key: that is how keys rotate.
    WriteFile(pub, goodPub);
    fs::remove(app + "velmora-update.atual");
    auto rotating = members;
    rotating.push_back({"velmora-update.pub", stranger.PublicKeyLine() + "\n", 0});
    package = SignedZip(rotating, "ETQ_ROTULANA", 7, signer);
    EXPECT_EQ(RunInProcess(Args()), 0);
    EXPECT_EQ(ReadFile(pub), stranger.PublicKeyLine() + "\n");
}
