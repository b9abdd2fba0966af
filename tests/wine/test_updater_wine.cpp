// The Windows updater's whole run under Wine, driven from the Linux side: the HTTPS server,
// the signer and the test CA live here; VelmoraUpdater.exe, the label program it waits for
// and relaunches, and WinHTTP's certificate checks live in the Wine prefix.
// Run by the Windows build's ctest, which names the programs in the environment.
#include "tests/support/https_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/signing.h"
#include "tests/support/test_ca.h"
#include "tests/wine/wine_driver.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <pwd.h>
#include <regex>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

bool WaitForFile(const std::string& path)
{
    return WaitFor([&] { return fs::exists(path); });
}

class WineUpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (Env("VELMORA_WIN_TRUST_ROOT").empty())
            return;
        // The prefix trusts the test CA from now on, as a machine trusts its roots.
        ASSERT_EQ(TrustTestCaInPrefix(), 0);
    }

    void SetUp() override
    {
        if (Env("VELMORA_WINE_RUN").empty() || Env("VELMORA_WIN_UPDATER").empty())
            GTEST_SKIP() << "run by the Windows build's ctest";
        char tmpl[] = "/tmp/velmora wine ção.XXXXXX";
        root = ::mkdtemp(tmpl);
        app = root + "/app/";
        fs::create_directories(app);
        fs::copy_file(Env("VELMORA_WIN_UPDATER"), app + "VelmoraUpdater.exe");
        fs::copy_file(Env("VELMORA_WIN_CHILD"), app + "rotulana.exe");
        WriteFile(app + "velmora-update.pub", signer.PublicKeyLine() + "\r\n");
        // The new program: the same executable with bytes appended, which Windows ignores.
        newProgram = ReadFile(app + "rotulana.exe") + "versao 7";
        package = SignedZip({{"rotulana.exe", newProgram, 8},
                             {"modelos/", "", 0},
                             {"modelos/padrão.zpl", "^XA^FDteste^FS^XZ", 8}},
                            "ETQ_ROTULANA", 7, signer);
        const passwd* user = ::getpwuid(::getuid());
        temp = std::string("C:\\users\\") + (user ? user->pw_name : "root") + "\\Temp\\";
    }

    void TearDown() override
    {
        if (!root.empty())
            fs::remove_all(root);
    }

    std::unique_ptr<TestHttpsServer> Serve(const CertFiles& cert)
    {
        auto server = std::make_unique<TestHttpsServer>(cert, [this](const HttpRequestRecord& r) {
            if (r.target == "/pacote.zip")
                return HttpResponseSpec::Redirect("/arquivos/pacote.zip");
            if (r.target == "/arquivos/pacote.zip") {
                HttpResponseSpec res;
                res.body = package;
                return res;
            }
            if (r.target == "/curto.zip") { // the connection ends halfway through the announced package
                HttpResponseSpec res;
                res.body = package;
                res.action = HttpResponseSpec::Action::CutShort;
                res.stallAfter = package.size() / 2;
                return res;
            }
            if (r.target == "/404")
                return HttpResponseSpec::Json("<html>não achei</html>", 404);
            if (r.target == "/to-http")
                return HttpResponseSpec::Redirect("http://localhost:" + std::to_string(closedPort) + "/x.zip");
            if (r.target.starts_with("/loop"))
                return HttpResponseSpec::Redirect("/loop" + std::to_string(++loops));
            return HttpResponseSpec::Json("{\"ok\":true}\n");
        });
        std::string err;
        EXPECT_TRUE(server->Start(err)) << err;
        return server;
    }

    int RunUpdater(const TestHttpsServer& server, const std::string& url = "")
    {
        return Wait(StartWine({app + "VelmoraUpdater.exe", "--api=" + server.Url("/v1"), "--key=" + kKey,
                               "--tipo=ETQ_ROTULANA", "--codigo=3735928559", "--update_id=7",
                               "--url=" + (url.empty() ? server.Url("/pacote.zip") : url)},
                              app));
    }

    std::vector<std::string> LogLines() { return LogMessages(app + "velmoraupdater.log"); }
    std::string ErrorLine()
    {
        for (const std::string& line : LogLines())
            if (line.starts_with("ERRO"))
                return line;
        return "";
    }

    TestSigner signer;
    std::string root, app, temp, newProgram, package;
    int loops = 0;
    const int closedPort = ClosedPort();
};

} // namespace

TEST_F(WineUpdaterTest, WholeRunWaitsInstallsReportsAndRelaunches)
{
    auto server = Serve(TrustedTestCa().server);
    // The label program is still closing when the updater starts.
    const pid_t running = StartWine({app + "rotulana.exe", "--hold=1500"}, app);
    ASSERT_TRUE(WaitForFile(app + "started.txt"));
    fs::remove(app + "started.txt");

    EXPECT_EQ(RunUpdater(*server), 0);
    EXPECT_EQ(Wait(running), 0);

    const std::string winApp = WinPath(app);
    auto lines = LogLines();
    ASSERT_GE(lines.size(), 7u);
    const std::string stem = std::regex_replace(temp, std::regex(R"(\\)"), R"(\\)") + "velmora_update_7_[0-9a-f]{16}";
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("zipPath=" + stem + "\\.zip"))) << lines[5];
    EXPECT_TRUE(std::regex_match(lines[6], std::regex("extractDir=" + stem + R"(\\)"))) << lines[6];
    lines.erase(lines.begin() + 5, lines.begin() + 7);
    // Without a desktop shell (Wine here) the program starts with the updater's rights, and
    // the log says so.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("WARN: iniciado com os direitos do atualizador"); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "--- VelmoraUpdater iniciado ---",
                         "appDir=" + winApp,
                         "appExe=" + winApp + "rotulana.exe",
                         "updateId=7",
                         "urlZip=" + server->Url("/pacote.zip"),
                         "Baixando ZIP...",
                         "Assinatura OK.",
                         "Extraindo ZIP no TEMP...",
                         "Aguardando EXE liberar (app fechar de verdade)...",
                         "EXE liberado (unlock OK).",
                         "Aplicando atualização (copiando arquivos do TEMP -> appDir)...",
                         "Atualizado: " + winApp + "modelos\\padrão.zpl",
                         "Atualizado: " + winApp + "rotulana.exe",
                         "Marcando atualização aplicada...",
                         "OK marcar aplicada. Resp={\"ok\":true}\n",
                         "Relançando app...",
                         "Relaunch: " + winApp + "rotulana.exe",
                         "Finalizado com sucesso.",
                     }));
    EXPECT_EQ(ReadFile(app + "rotulana.exe"), newProgram);
    EXPECT_EQ(ReadFile(app + "modelos/padrão.zpl"), "^XA^FDteste^FS^XZ");
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");

    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/arquivos/pacote.zip");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[2].body, "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":7}");
    EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[2].Header("X-APP-KEY"), kKey);
    EXPECT_EQ(reqs[2].Header("User-Agent"), "VelmoraUpdater/1.0");
    EXPECT_EQ(ReadFile(app + "velmoraupdater.log").find(kKey), std::string::npos) << "the key is never logged";

    // The new program was started from the application folder.
    ASSERT_TRUE(WaitForFile(app + "started.txt"));
    const std::string record = ReadFile(app + "started.txt");
    EXPECT_EQ(record.substr(0, record.find('\n')), winApp + "rotulana.exe");
}

// The relaunched program is watched through its process handle: one that fails at once
// takes the update back, and the old one is started again.
TEST_F(WineUpdaterTest, ANewProgramThatFailsAtStartIsRolledBack)
{
    auto server = Serve(TrustedTestCa().server);
    const std::string oldProgram = ReadFile(app + "rotulana.exe");
    WriteFile(app + "velmora-update.atual", "6\n");
    WriteFile(app + "saida.txt", "1"); // the first start, the new program's, ends with 1
    const auto Files = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(app))
            if (e.is_regular_file()
                && !std::set<std::string>{"velmoraupdater.log", "started.txt", "inicios.txt", "saida.txt",
                                          "velmora-update.falhas", "velmora-update.trava"}
                        .count(e.path().filename().string()))
                files[e.path().string()] = ReadFile(e.path().string());
        return files;
    };
    const auto before = Files();

    EXPECT_EQ(RunUpdater(*server), 22);
    EXPECT_EQ(Files(), before) << "byte for byte as before the update";
    EXPECT_FALSE(fs::exists(app + "modelos"));
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "6\n");
    const std::string line = "ERRO: programa novo não iniciou: terminou com código 1";
    EXPECT_EQ(ErrorLine(), line);
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[3].target, "/v1/atualizacao_falha.php");
    EXPECT_NE(reqs[3].body.find("\"codigo_saida\":22"), std::string::npos) << reqs[3].body;
    EXPECT_NE(reqs[3].body.find(line), std::string::npos) << reqs[3].body;
    // The new program ran first, then the old one again.
    const std::string starts = std::to_string(newProgram.size()) + "\n" + std::to_string(oldProgram.size()) + "\n";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(app + "inicios.txt") == starts; })) << ReadFile(app + "inicios.txt");
}

TEST_F(WineUpdaterTest, ServerTheSystemDoesNotTrustGetsNothing)
{
    const CertFiles untrusted[] = {TrustedTestCa().otherCa, TrustedTestCa().wrongHost};
    for (const CertFiles& cert : untrusted) {
        SCOPED_TRACE(cert.certPem);
        auto server = Serve(cert);
        EXPECT_EQ(RunUpdater(*server), 10);
        EXPECT_TRUE(server->Requests().empty()) << "a request went past the TLS handshake";
        const std::string error = ErrorLine();
        EXPECT_TRUE(error.starts_with("ERRO download: ")) << error;
        EXPECT_NE(ReadFile(app + "rotulana.exe"), newProgram);
        fs::remove(app + "velmoraupdater.log");
    }
}

TEST_F(WineUpdaterTest, DownloadFailuresSayWhatTheLinuxBuildSays)
{
    auto server = Serve(TrustedTestCa().server);
    const std::string refused = "https://localhost:" + std::to_string(closedPort) + "/x.zip";
    const std::pair<std::string, std::string> cases[] = {
        {"http://localhost/x.zip", "URL scheme \"http\" refused: only https is allowed"},
        {server->Url("/404"), "Unexpected response status code: 404"},
        {server->Url("/to-http"), "URL scheme \"http\" refused: only https is allowed"},
        {server->Url("/loop"), "Maximum allowed redirects reached : 16"},
        {refused, "Connect to localhost:" + std::to_string(closedPort) + " failed."},
        {server->Url("/curto.zip"), "Error reading data from socket"},
        {"https://[::1/x.zip", "URL inválida: \"https://[::1/x.zip\""},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(RunUpdater(*server, url), 10);
        EXPECT_EQ(ErrorLine(), "ERRO download: " + error);
        fs::remove(app + "velmoraupdater.log");
    }
    EXPECT_EQ(loops, 17) << "the first address and 16 redirects";
}

TEST_F(WineUpdaterTest, TheUpdaterReplacesItselfAndAFailedInstallationIsUndone)
{
    auto server = Serve(TrustedTestCa().server);
    const std::string oldProgram = ReadFile(app + "rotulana.exe");
    const std::string newUpdater = ReadFile(app + "VelmoraUpdater.exe") + "versao 7";

    // A folder where the package has a file: every file goes back, and the program comes back.
    fs::create_directories(app + "z/ocupado.txt");
    package = SignedZip({{"rotulana.exe", newProgram, 8}, {"z/ocupado.txt", "novo", 8}}, "ETQ_ROTULANA", 7, signer);
    EXPECT_EQ(RunUpdater(*server), 21);
    EXPECT_EQ(ReadFile(app + "rotulana.exe"), oldProgram);
    EXPECT_TRUE(fs::is_directory(app + "z/ocupado.txt"));
    EXPECT_TRUE(WaitForFile(app + "started.txt")) << "the label program is started again";
    fs::remove_all(app + "z");
    fs::remove(app + "started.txt");
    fs::remove(app + "velmoraupdater.log");

    // The running updater is renamed aside, never overwritten; what it could not remove of
    // itself the next run removes.
    package = SignedZip({{"rotulana.exe", newProgram, 8}, {"VelmoraUpdater.exe", newUpdater, 8}}, "ETQ_ROTULANA", 7,
                        signer);
    EXPECT_EQ(RunUpdater(*server), 0);
    EXPECT_EQ(ReadFile(app + "VelmoraUpdater.exe"), newUpdater);
    EXPECT_EQ(ReadFile(app + "rotulana.exe"), newProgram);
    EXPECT_TRUE(WaitForFile(app + "started.txt"));
    EXPECT_EQ(RunUpdater(*server), 0) << "update 7 is installed: only reported";
    for (const auto& e : fs::recursive_directory_iterator(app)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".velmora-old-"), std::string::npos) << name;
        EXPECT_NE(name, "velmora-update.registro");
    }
}

// A run killed after it replaced the updater itself: the next run is that new updater, and
// Windows will not remove a running program. Its undo sets itself aside instead, the run
// installs the update, and a later run removes what was set aside.
TEST_F(WineUpdaterTest, ARunKilledAfterReplacingTheUpdaterIsUndoneByTheNewOne)
{
    auto server = Serve(TrustedTestCa().server);
    const std::string oldUpdater = ReadFile(app + "VelmoraUpdater.exe");
    const std::string newUpdater = oldUpdater + "versao 7";
    // A folder where the package has its last file keeps the installer retrying until the kill.
    fs::create_directories(app + "z/ocupado.txt");
    package = SignedZip({{"VelmoraUpdater.exe", newUpdater, 8}, {"rotulana.exe", newProgram, 8}, {"z/ocupado.txt", "novo", 8}},
                        "ETQ_ROTULANA", 7, signer);
    const pid_t killed = StartWine({app + "VelmoraUpdater.exe", "--api=" + server->Url("/v1"), "--key=" + kKey,
                                    "--tipo=ETQ_ROTULANA", "--codigo=3735928559", "--update_id=7",
                                    "--url=" + server->Url("/pacote.zip")},
                                   app);
    const std::string replaced = "Atualizado: " + WinPath(app) + "rotulana.exe";
    ASSERT_TRUE(WaitFor([&] {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), replaced) != lines.end();
    }));
    ::kill(killed, SIGKILL);
    Wait(killed);
    ASSERT_EQ(ReadFile(app + "VelmoraUpdater.exe"), newUpdater);
    ASSERT_TRUE(fs::exists(app + "velmora-update.registro"));
    fs::remove_all(app + "z");
    fs::remove(app + "velmoraupdater.log");

    EXPECT_EQ(RunUpdater(*server), 0) << ReadFile(app + "velmoraupdater.log");
    EXPECT_EQ(ReadFile(app + "VelmoraUpdater.exe"), newUpdater);
    EXPECT_EQ(ReadFile(app + "rotulana.exe"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_EQ(RunUpdater(*server), 0) << "update 7 is installed: only reported";
    for (const auto& e : fs::recursive_directory_iterator(app)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".velmora-"), std::string::npos) << name;
        EXPECT_NE(name, "velmora-update.registro");
    }
}

// A package past 2 GiB: a large stored member first, then the program, the manifest and its
// signature, whose headers lie past the 2 GiB offset. Downloaded, verified, unpacked and
// installed; the archive is a sparse file here, the updater's copies are not. It is sent in
// chunks: Wine's WinHTTP reads a Content-Length past 2^31 - 1 as 2^31 - 1 and ends the body
// there (Windows' takes the whole).
TEST_F(WineUpdaterTest, PackagePastTwoGiBIsDownloadedVerifiedAndInstalled)
{
    const std::uint64_t large = (std::uint64_t{1} << 31) + 4096;
    const std::string zip = root + "/pacote grande.zip";
    ZipMember big{"dados/grande.bin", "", 0};
    big.zeros = large;
    ASSERT_TRUE(WriteSignedZip(zip, {big, {"rotulana.exe", newProgram, 8}}, "ETQ_ROTULANA", 7, signer));
    ASSERT_GT(fs::file_size(zip), large);
    auto server = Serve(TrustedTestCa().server);
    server->SetHandler([&](const HttpRequestRecord& r) {
        if (r.target != "/pacote.zip")
            return HttpResponseSpec::Json("{\"ok\":true}\n");
        HttpResponseSpec res;
        res.bodyFile = zip;
        return res;
    });
    const passwd* user = ::getpwuid(::getuid());
    const std::string winTemp = Env("WINEPREFIX") + "/drive_c/users/" + (user ? user->pw_name : "root") + "/Temp/";
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(winTemp))
            if (e.path().filename().string().starts_with("velmora_update_7_"))
                names.push_back(e.path().filename().string());
        return names;
    };
    // A killed run of an earlier test may have left its own (removed once a day old).
    const auto before = leftovers();

    EXPECT_EQ(RunUpdater(*server), 0) << ErrorLine();
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Assinatura OK."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Finalizado com sucesso."), lines.end());
    EXPECT_TRUE(ReadFile(app + "rotulana.exe") == newProgram);
    const std::string installed = app + "dados/grande.bin";
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_EQ(fs::file_size(installed), large);
    // Its last bytes, where a copy cut at 2 GiB would have left none.
    std::ifstream tail(installed, std::ios::binary);
    tail.seekg(static_cast<std::streamoff>(large - 4096));
    std::string last(4096, 'x');
    tail.read(last.data(), 4096);
    EXPECT_EQ(last, std::string(4096, '\0'));
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    // Nothing of the run's gigabytes is left in TEMP.
    std::vector<std::string> left = leftovers();
    std::erase_if(left, [&](const std::string& n) { return std::find(before.begin(), before.end(), n) != before.end(); });
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string& name : left)
        fs::remove_all(winTemp + name);
}

// Folder links planted in the temporary folder. Wine has no reparse points: it lists a
// link to a folder as one, but a handle opened on it holds what it names, and deleting
// through that handle deletes the folder named. The sweep enters no link, deletes through no
// handle that disagrees with its listing, and what the links name stays. (Wine lists a link
// to a file as the file itself: no Windows program can tell that one apart there.)
TEST_F(WineUpdaterTest, FolderLinksInTheTemporaryFolderLeadNowhere)
{
    auto server = Serve(TrustedTestCa().server);
    const passwd* user = ::getpwuid(::getuid());
    const std::string winTemp = Env("WINEPREFIX") + "/drive_c/users/" + (user ? user->pw_name : "root") + "/Temp/";
    fs::create_directories(winTemp);
    const std::string outside = root + "/fora/";
    fs::create_directories(outside + "cheia");
    fs::create_directories(outside + "vazia");
    WriteFile(outside + "cheia/importante.txt", "fica");
    const std::string leftover = winTemp + "velmora_update_1_0123456789abcdef";
    const std::string topLink = winTemp + "velmora_update_2_0123456789abcdef";
    fs::remove_all(leftover);
    fs::remove(topLink);
    fs::create_directories(leftover);
    fs::create_directory_symlink(outside + "vazia", leftover + "/vazia");
    fs::create_directory_symlink(outside + "cheia", leftover + "/cheia");
    fs::create_directory_symlink(outside + "vazia", topLink);
    // Two days old, the links themselves too.
    const timespec old[2] = {{::time(nullptr) - 2 * 24 * 3600, 0}, {::time(nullptr) - 2 * 24 * 3600, 0}};
    for (const std::string& path : {leftover + "/vazia", leftover + "/cheia", leftover, topLink})
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;

    EXPECT_EQ(RunUpdater(*server), 0) << ErrorLine();
    EXPECT_TRUE(fs::is_directory(outside + "vazia")) << "the empty folder a link names";
    EXPECT_EQ(ReadFile(outside + "cheia/importante.txt"), "fica");
    EXPECT_TRUE(fs::is_symlink(topLink)) << "a link with the prefix is not even opened";
    const std::string refused = "WARN: resto de execução anterior não removido: " + temp + "velmora_update_1_0123456789abcdef\\";
    const auto lines = LogLines();
    const auto warn = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(refused); });
    ASSERT_NE(warn, lines.end());
    EXPECT_TRUE(warn->ends_with(": link que o sistema não abriu como link; deixado como está")) << *warn;
    fs::remove_all(leftover);
    fs::remove(topLink);
}

// The key goes to the vendor's origin only: a redirect of the report to another port gets
// the body, never the key.
TEST_F(WineUpdaterTest, TheKeyStaysWithItsOrigin)
{
    TestHttpsServer elsewhere(TrustedTestCa().server, [](const HttpRequestRecord&) {
        return HttpResponseSpec::Json("{\"ok\":true}");
    });
    std::string err;
    ASSERT_TRUE(elsewhere.Start(err)) << err;
    auto server = Serve(TrustedTestCa().server);
    server->SetHandler([&](const HttpRequestRecord& r) {
        if (r.target == "/pacote.zip") {
            HttpResponseSpec res;
            res.body = package;
            return res;
        }
        return HttpResponseSpec::Redirect(elsewhere.Url(r.target), 307);
    });
    EXPECT_EQ(RunUpdater(*server), 0);
    const auto reqs = elsewhere.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/atualizacao_marcar.php");
    EXPECT_EQ(reqs[0].body, "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\",\"update_id\":7}");
    EXPECT_EQ(reqs[0].Header("X-APP-KEY"), "");
}
