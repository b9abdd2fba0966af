// The label program's vendor client against a local HTTPS server: request bytes and
// headers of every endpoint, and the reading of every kind of reply.
#include "tests/support/https_server.h"
#include "service/identity.h"
#include "tests/support/test_ca.h"
#include "tests/support/unprivileged.h"
#include "service/untApiMensagens.h"
#include "service/update_check.h"
#include "service/updater_launch.h"
#include "platform/volume_serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace rotulana::service;
using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

using Headers = HeaderList;

class VendorClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TestHttpsServer>(ca.server, [this](const HttpRequestRecord&) {
            return next;
        });
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
        base = server->Url("/api/v1");
    }

    void Reply(const std::string& body, int status = 200) { next = HttpResponseSpec::Json(body, status); }
    TIdentity Id(const std::string& tipo = "ETQ_ROTULANA", const std::string& codigo = "1") const
    {
        return {key, tipo, codigo, base};
    }

    const TestCa& ca = TrustedTestCa();
    std::unique_ptr<TestHttpsServer> server;
    HttpResponseSpec next = HttpResponseSpec::Json("{}");
    std::string base;
    const std::string key = std::string(64, 'a');
    velmora::net::RequestOptions fast{1000, 1000, 16};
};

} // namespace

TEST_F(VendorClientTest, RequestsGoOutByteForByte)
{
    TUpdateInfo info;
    TMensagensAPI list;
    std::int32_t marked = -1;
    std::string err;
    Reply("{\"ok\":true}");
    ASSERT_TRUE(CheckUpdate(Id("ETQ_ROTULANA", "3735928559"), info, err, fast)) << err;
    ASSERT_TRUE(FetchMessages(Id(" etq_rotulana\t", " 42 "), list, err, fast)) << err;
    ASSERT_TRUE(MarkMessagesRead(Id("etq_Rotulana", "42"), {3, 7, 12}, marked, err, fast)) << err;
    ASSERT_TRUE(MarkMessagesRead(Id("ETQ_ROTULANA", "42"), {-5}, marked, err, fast)) << err;
    ASSERT_TRUE(MarkMessagesRead(Id("ETQ_ROTULANA", "42"), {}, marked, err, fast)) << err;

    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 4u) << "marking no ids sends nothing";
    const Headers updateHeaders{{"Content-Type", "application/json; charset=utf-8"},
                                {"Accept", "application/json"},
                                {"X-APP-KEY", key},
                                {"User-Agent", "VelmoraSistemas/1.0"}};
    const Headers messageHeaders{{"Content-Type", "application/json; charset=utf-8"},
                                 {"Accept", "application/json"},
                                 {"X-App-Key", key}};
    struct Expect {
        std::string target, body;
        Headers headers;
    } expected[] = {
        {"/api/v1/atualizacao.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"3735928559\"}", updateHeaders},
        {"/api/v1/mensagens.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"42\"}", messageHeaders},
        {"/api/v1/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"42\",\"ids\":[3,7,12]}", messageHeaders},
        {"/api/v1/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"42\",\"ids\":[-5]}", messageHeaders},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(reqs[i].method, "POST");
        EXPECT_EQ(reqs[i].target, expected[i].target);
        EXPECT_EQ(reqs[i].body, expected[i].body);
        EXPECT_EQ(OwnHeaders(reqs[i]), expected[i].headers);
    }
}

TEST_F(VendorClientTest, UpdateCheckReadsEveryKindOfReply)
{
    struct Case {
        const char* reply;
        int status;
        bool ok;
        std::string err; // prefix
        TUpdateInfo info;
    } cases[] = {
        {"{\"tem_atualizacao\":true,\"update_id\":7,\"zip_url\":\"https://cdn/x.zip\",\"mensagem\":\"Nova versão\"}",
         200, true, "", {true, 7, "https://cdn/x.zip", "Nova versão"}},
        {"{\"tem_atualizacao\":1,\"update_id\":\"12\",\"zip_url\":\"https://cdn/y.zip\"}", 200, true, "",
         {true, 12, "https://cdn/y.zip", kDefaultUpdateMessage}},
        {"{\"tem_atualizacao\":true,\"update_id\":3,\"zip_url\":\"u\",\"mensagem\":\"\"} lixo", 200, true, "",
         {true, 3, "u", ""}},
        {"{\"tem_atualizacao\":false,\"update_id\":7,\"zip_url\":\"u\"}", 200, true, "", {}},
        {"{\"tem_atualizacao\":0,\"update_id\":7}", 200, true, "", {}},
        {"{\"ok\":false,\"erro\":\"CHAVE_INVALIDA\"}", 401, true, "", {}},
        {"[1,2]", 200, true, "", {}},
        {"<html><body>502 Bad Gateway</body></html>", 502, false, "JSON inválido: [json.exception.parse_error", {}},
        {"", 200, false, "JSON inválido: ", {}},
        {"  \r\n", 200, false, "JSON inválido: ", {}},
        {"{\"tem_atualizacao\":1e999}", 200, false, "JSON inválido: [json.exception.out_of_range.406]", {}},
        {"{\"tem_atualizacao\":true,\"zip_url\":\"u\"}", 200, false, "JSON inválido: ", {}},
        {"{\"tem_atualizacao\":true,\"update_id\":\"sete\",\"zip_url\":\"u\"}", 200, false, "JSON inválido: ", {}},
        {"{\"tem_atualizacao\":true,\"update_id\":1,\"zip_url\":null}", 200, false, "JSON inválido: ", {}},
        {"{\"tem_atualizacao\":true,\"update_id\":1,\"zip_url\":\"u\",\"mensagem\":[]}", 200, false,
         "JSON inválido: ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply, c.status);
        TUpdateInfo info{true, 99, "old", "old"};
        std::string err = "old";
        EXPECT_EQ(CheckUpdate(Id(), info, err, fast), c.ok);
        EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        if (c.ok) {
            EXPECT_TRUE(err.empty());
            EXPECT_EQ(info.HasUpdate, c.info.HasUpdate);
            EXPECT_EQ(info.UpdateId, c.info.UpdateId);
            EXPECT_EQ(info.ZipUrl, c.info.ZipUrl);
            EXPECT_EQ(info.Message, c.info.Message);
        }
    }
}

TEST_F(VendorClientTest, MessagesReadEveryKindOfReply)
{
    struct Case {
        const char* reply;
        int status;
        bool ok;
        std::string err;
        std::vector<std::int32_t> ids;
        std::vector<std::string> texts;
    } cases[] = {
        {"{\"ok\":true,\"mensagens\":[{\"id\":5,\"mensagem\":\"Olá\",\"criada_em\":\"2026-12-01 10:00\"},"
         "{\"mensagem\":\"sem id\"},{\"id\":5,\"mensagem\":\"Olá\"},{\"id\":\"9\"}]}",
         200, true, "", {5, 0, 5, 9}, {"Olá", "sem id", "Olá", ""}},
        {"{\"ok\":true}", 200, true, "", {}, {}},
        {"{\"ok\":true,\"mensagens\":[]}", 200, true, "", {}, {}},
        {"{\"ok\":false,\"erro\":\"CHAVE_INVALIDA\"}", 500, false, "CHAVE_INVALIDA", {}, {}},
        {"{\"ok\":false}", 200, false, "ERRO_DESCONHECIDO", {}, {}},
        {"{\"erro\":\"X\"}", 200, false, "X", {}, {}},
        {"", 200, false, "Resposta não é um objeto JSON.", {}, {}},
        {"[{\"ok\":true}]", 200, false, "Resposta não é um objeto JSON.", {}, {}},
        {"<html>", 404, false, "Resposta JSON inválida: [json.exception.parse_error", {}, {}},
        {"{\"ok\":true,\"mensagens\":[{\"id\":4e400}]}", 200, false,
         "Resposta JSON inválida: [json.exception.out_of_range.406] number overflow", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply, c.status);
        TMensagensAPI list{{1, "old", "old"}};
        std::string err = "old";
        EXPECT_EQ(FetchMessages(Id(), list, err, fast), c.ok);
        if (c.ok)
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
        std::vector<std::int32_t> ids;
        std::vector<std::string> texts;
        for (const auto& m : list)
            ids.push_back(m.Id), texts.push_back(m.Mensagem);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(texts, c.texts);
    }
}

TEST_F(VendorClientTest, MarkReadReadsEveryKindOfReply)
{
    struct Case {
        const char* reply;
        bool ok;
        std::string err;
        std::int32_t marked;
    } cases[] = {
        {"{\"ok\":true,\"marcadas\":2}", true, "", 2},
        {"{\"ok\":true}", true, "", 0},
        {"{\"ok\":false,\"erro\":\"CHAVE_INVALIDA\"}", false, "CHAVE_INVALIDA", 0},
        {"", false, "ERRO_DESCONHECIDO", 0},
        {"[true]", false, "ERRO_DESCONHECIDO", 0},
        {"{oops", false, "Resposta JSON inválida: ", 0},
        {"{\"ok\":true,\"marcadas\":-1e999}", false, "Resposta JSON inválida: [json.exception.out_of_range", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        std::int32_t marked = -1;
        std::string err;
        EXPECT_EQ(MarkMessagesRead(Id(), {1, 2}, marked, err, fast), c.ok);
        EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(marked, c.marked);
    }
}

TEST_F(VendorClientTest, MembersOfTheWrongKindFailTheMessageOperations)
{
    struct Case {
        const char* reply;
        const char* member;
    } fetchCases[] = {{"{\"ok\":null}", "ok"},
                      {"{\"ok\":true,\"mensagens\":{}}", "mensagens"},
                      {"{\"ok\":true,\"mensagens\":[{\"id\":1},{\"id\":[1]}]}", "id"},
                      {"{\"ok\":true,\"mensagens\":[{\"mensagem\":null}]}", "mensagem"}};
    for (const Case& c : fetchCases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        TMensagensAPI list{{1, "old", "old"}};
        std::string err;
        EXPECT_FALSE(FetchMessages(Id(), list, err, fast));
        EXPECT_EQ(err.rfind(std::string("Resposta JSON inválida: member \"") + c.member + "\"", 0), 0u) << err;
        EXPECT_TRUE(list.empty()) << "no message of a reply that failed";
    }
    Reply("{\"ok\":true,\"marcadas\":\"muitas\"}");
    std::int32_t marked = 5;
    std::string err;
    EXPECT_FALSE(MarkMessagesRead(Id(), {1}, marked, err, fast));
    EXPECT_EQ(err.rfind("Resposta JSON inválida: member \"marcadas\"", 0), 0u) << err;
    EXPECT_EQ(marked, 0);
}

TEST_F(VendorClientTest, TransportFailuresKeepEachClientsForm)
{
    next.action = HttpResponseSpec::Action::Silent;
    TUpdateInfo info;
    TMensagensAPI list;
    std::string err;
    EXPECT_FALSE(FetchMessages(Id(), list, err, fast));
    EXPECT_EQ(err, "HTTP 0: Error reading data from socket");
    EXPECT_FALSE(CheckUpdate(Id(), info, err, fast));
    EXPECT_EQ(err, "Error reading data from socket");

    const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedPort());
    const TIdentity unreachable{key, "ETQ_ROTULANA", "1", closed};
    EXPECT_FALSE(FetchMessages(unreachable, list, err, fast));
    EXPECT_EQ(err, "Connect to " + closed.substr(8) + " failed.");
    EXPECT_FALSE(CheckUpdate(unreachable, info, err, fast));
    EXPECT_EQ(err, "Connect to " + closed.substr(8) + " failed.");
}

// The start-up calls keep the window's thread for at most their connect plus read time-out,
// whatever the caller's options, and read at most 1 MiB: a service that answers a byte a
// second, or without end, fails them like any broken transfer, in each client's form.
TEST_F(VendorClientTest, StartUpCallsAreBoundedInTimeAndSize)
{
    const velmora::net::RequestOptions options{1000, 2000, 16}; // no deadline, no limit of their own
    HttpResponseSpec drip = HttpResponseSpec::Json("{\"ok\":true} ");
    drip.action = HttpResponseSpec::Action::Trickle;
    HttpResponseSpec flood = HttpResponseSpec::Json(std::string(64 * 1024, ' '));
    flood.action = HttpResponseSpec::Action::Endless;
    flood.trickleMs = 10;
    const std::string late = "Tempo total esgotado: 3000 ms", big = "Resposta maior que 1048576 bytes";
    struct Case {
        const char* call;
        HttpResponseSpec reply;
        std::string err;
    } cases[] = {
        {"CheckUpdate", drip, late},
        {"FetchMessages", drip, "HTTP 200: " + late},
        {"MarkMessagesRead", drip, "HTTP 200: " + late},
        {"CheckUpdate", flood, big},
        {"FetchMessages", flood, "HTTP 200: " + big},
        {"MarkMessagesRead", flood, "HTTP 200: " + big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.reply.action == drip.action ? " trickle" : " endless"));
        next = c.reply;
        TUpdateInfo info;
        TMensagensAPI list;
        std::int32_t marked = 0;
        std::string err;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string call = c.call;
        const bool ok = call == "CheckUpdate"     ? CheckUpdate(Id(), info, err, options)
                        : call == "FetchMessages" ? FetchMessages(Id(), list, err, options)
                                                  : MarkMessagesRead(Id(), {1}, marked, err, options);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the call returns";
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.err);
    }
}

// The code the vendor counts installations by: this machine's system volume serial as an
// unsigned decimal (never negative past 2^31), the same at the next start of the program.
TEST(InstallationCode, UnsignedDecimalText)
{
    // Serials past 2^31 stay positive, as the vendor counts them.
    EXPECT_EQ(InstallationCodeFromSerial(0), "0");
    EXPECT_EQ(InstallationCodeFromSerial(2147483648u), "2147483648");
    EXPECT_EQ(InstallationCodeFromSerial(0xFFFFFFFFu), "4294967295");
    std::uint32_t serial = 0;
    ASSERT_TRUE(velmora::platform::GetSystemVolumeSerial(serial));
    const std::string code = GetInstallationCode();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    EXPECT_LE(code.size(), 10u);
    EXPECT_EQ(std::stoull(code), serial) << code;

    // Another process, as the program's next start sees it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string again = GetInstallationCode();
        ::_exit(::write(fds[1], again.data(), again.size()) == static_cast<ssize_t>(again.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string again;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        again.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(again, code);
}

TEST(ApiConfig, IniValuesAndEnvironmentOverrides)
{
    const std::string ini = "\xEF\xBB\xBF[outra]\nbase_url=https://errado\n"
                            "; comentário\n[API]\n  base_url = https://api.exemplo.com.br/v1,2;x  \n"
                            "app_key=\"abc123\"\n";
    TApiConfig c = ParseApiIni(ini);
    EXPECT_EQ(c.BaseUrl, "https://api.exemplo.com.br/v1,2;x");
    EXPECT_EQ(c.AppKey, "abc123");

    char tmpl[] = "/tmp/velmora-ini.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/rotulana.ini") << "[api]\nbase_url=https://ini.example/api/\napp_key=fromini\n";
    ::unsetenv("ROTULANA_API_BASE");
    ::unsetenv("ROTULANA_APP_KEY");
    c = LoadApiConfig(dir);
    EXPECT_EQ(c.BaseUrl, "https://ini.example/api");
    EXPECT_EQ(c.AppKey, "fromini");
    ::setenv("ROTULANA_API_BASE", "https://env.example", 1);
    ::setenv("ROTULANA_APP_KEY", "fromenv", 1);
    c = LoadApiConfig(dir);
    EXPECT_EQ(c.BaseUrl, "https://env.example");
    EXPECT_EQ(c.AppKey, "fromenv");
    ::unsetenv("ROTULANA_API_BASE");
    ::unsetenv("ROTULANA_APP_KEY");
    fs::remove_all(dir);
}

namespace {

TUpdaterLaunch Launch(const std::string& updater, const std::string& codigo, std::int32_t updateId,
                      const std::string& zipUrl)
{
    TUpdaterLaunch launch;
    launch.UpdaterExe = updater;
    launch.Identity = {"k", "ETQ_ROTULANA", codigo, "https://api.x/v1"};
    launch.UpdateId = updateId;
    launch.ZipUrl = zipUrl;
    launch.ExeName = "rotulana";
    return launch;
}

// Waits for the stand-in updater's record of its arguments, one per line.
std::vector<std::string> RecordedArguments(const std::string& updater)
{
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(updater + ".args") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(updater + ".args");
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    return got;
}

const char* kStandInUpdater = "#!/bin/sh\npwd > \"$0.cwd\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                              "mv \"$0.tmp\" \"$0.args\"\n";

} // namespace

TEST(UpdaterCommandLine, SevenArgumentsInOrder)
{
    TUpdaterLaunch launch = Launch("/app/VelmoraUpdater", "", -3, "https://cdn.x/a b.zip");
    launch.ExeName = "rotulana.exe";
    EXPECT_EQ(UpdaterArguments(launch),
              (std::vector<velmora::platform::ProgramArgument>{"--api=https://api.x/v1", "--key=k", "--tipo=ETQ_ROTULANA",
                                                               "--codigo=", {"--update_id=-3", true},
                                                               "--url=https://cdn.x/a b.zip", "--exe=rotulana.exe"}));
}

// The updater is started for real: a stand-in that writes down its arguments and folder.
TEST(UpdaterLaunch, StartsTheUpdaterBesideTheProgram)
{
    char tmpl[] = "/tmp/velmora-app dir.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string updater = dir + "/VelmoraUpdater";
    std::string err;

    EXPECT_FALSE(LaunchUpdater(Launch(updater, "1", 2, "u"), err));
    EXPECT_EQ(err, "Updater não encontrado: " + updater);
    fs::create_directory(updater);
    EXPECT_FALSE(LaunchUpdater(Launch(updater, "1", 2, "u"), err));
    EXPECT_EQ(err, "Updater não encontrado: " + updater);
    fs::remove(updater);

    std::ofstream(updater) << kStandInUpdater;
    ::chmod(updater.c_str(), 0644);
    EXPECT_FALSE(LaunchUpdater(Launch(updater, "1", 2, "u"), err));
    // The system's reason, not a shell code made up for it.
    EXPECT_EQ(err, "Falha ao iniciar updater (UAC). Código: 13 (Permission denied)");

    ::chmod(updater.c_str(), 0755);
    ASSERT_TRUE(LaunchUpdater(Launch(updater, "", 7, "https://cdn.x/a \"b\".zip"), err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(RecordedArguments(updater),
              (std::vector<std::string>{"--api=https://api.x/v1", "--key=k", "--tipo=ETQ_ROTULANA", "--codigo=",
                                        "--update_id=7", "--url=https://cdn.x/a \"b\".zip", "--exe=rotulana"}));
    std::ifstream cwd(updater + ".cwd");
    std::string folder;
    std::getline(cwd, folder);
    EXPECT_EQ(folder, dir);
    fs::remove_all(dir);
}

// A folder this user cannot write goes through pkexec. A stand-in pkexec on PATH that
// refuses (exit 126, the dismissed prompt; 127, refused) makes the launch fail with that
// reason, so the label program stays open and shows it; one that authorises (becomes the
// updater) makes it succeed. Run as nobody: root may write any folder.
TEST(UpdaterLaunch, RefusedPkexecFailsTheLaunch)
{
    const std::string shared = velmora::testsupport::MakeSharedTempDir("velmora-pkexec");
    ASSERT_FALSE(shared.empty());
    const std::string bin = shared + "/bin", app = shared + "/app";
    fs::create_directories(bin);
    fs::create_directories(app);
    const std::string updater = app + "/VelmoraUpdater";
    std::ofstream(updater) << kStandInUpdater;
    ::chmod(updater.c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    ::chmod(app.c_str(), 0555); // not writable: the launch asks pkexec
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);

    struct Case {
        const char* pkexec;
        bool started;
        std::string err;
    } cases[] = {
        {"#!/bin/sh\nsleep 0.2\nexit 126\n", false, "Falha ao iniciar updater (UAC). Código: 126 (pkexec: autorização cancelada)"},
        {"#!/bin/sh\nexit 127\n", false, "Falha ao iniciar updater (UAC). Código: 127 (pkexec: autorização negada ou não obtida)"},
        {"#!/bin/sh\nsleep 0.2\nexec \"$@\"\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkexec);
        std::ofstream(bin + "/pkexec") << c.pkexec;
        ::chmod((bin + "/pkexec").c_str(), 0755);
        std::string err;
        const int rc = velmora::testsupport::RunUnprivileged(
            [&](std::string& text) {
                if (::access(app.c_str(), W_OK) == 0)
                    return 3;
                return LaunchUpdater(Launch(updater, "1", 2, "u"), text) ? 0 : 1;
            },
            err);
        EXPECT_EQ(rc, c.started ? 0 : 1);
        EXPECT_EQ(err, c.err);
    }
    ::setenv("PATH", path.c_str(), 1);
    ::chmod(app.c_str(), 0755);
    fs::remove_all(shared);
}
