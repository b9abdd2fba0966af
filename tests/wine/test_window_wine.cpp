// rotulana.exe's start-up sequence under Wine against a local HTTPS vendor API, driven from
// the Linux side (the server and the test CA live here): the vendor's messages in one box,
// marked read only after OK; an update notice, the updater started, the program ended.
// Run by the Windows build's ctest, which names the programs in the environment.
#include "tests/support/vendor_answers.h"
#include "tests/support/test_ca.h"
#include "tests/wine/wine_driver.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kTitle = "\xF0\x9F\x93\xA9 Mensagens";

void WriteIni(const std::string& folder, const std::string& base, const std::string& key)
{
    std::ofstream(folder + "rotulana.ini") << "[api]\r\nbase_url=" << base << "\r\napp_key=" << key << "\r\n";
}

class WineWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (Env("VELMORA_WIN_TRUST_ROOT").empty())
            return;
        ASSERT_EQ(TrustTestCaInPrefix(), 0);
    }

    void SetUp() override
    {
        if (Env("VELMORA_WINE_RUN").empty() || Env("VELMORA_WIN_ROTULANA").empty())
            GTEST_SKIP() << "run by the Windows build's ctest";
        char tmpl[] = "/tmp/velmora janela ção.XXXXXX";
        root = ::mkdtemp(tmpl);
        app = root + "/app/";
        fs::create_directories(app);
        fs::copy_file(Env("VELMORA_WIN_ROTULANA"), app + "rotulana.exe");
        server = std::make_unique<TestHttpsServer>(TrustedTestCa().server, StartupVendorAnswers(updateReply, messagesReply));
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
        // rotulana.ini beside the program, in a folder with a blank and non-ASCII letters.
        WriteIni(app, server->Url("/v1"), kKey);
    }

    void TearDown() override
    {
        if (program > 0) {
            ::kill(program, SIGTERM);
            Wait(program);
        }
        server.reset();
        if (!root.empty())
            fs::remove_all(root);
    }

    // The text of the box titled kTitle, read by the probe inside the Wine session.
    std::string ReadBox() { return ProbeOutput("read", kTitle, app); }

    bool PressOk() { return Wait(StartWine({Env("VELMORA_WIN_PROBE"), "ok", kTitle}, app)) == 0; }

    // What the server saw, for messages.
    std::string Requests()
    {
        std::string out = "requests:";
        for (auto& r : server->Requests())
            out += " " + r.target;
        return out;
    }

    std::size_t Count(const std::string& target)
    {
        std::size_t n = 0;
        for (auto& r : server->Requests())
            n += r.target == "/v1" + target;
        return n;
    }

    std::string root, app;
    std::unique_ptr<TestHttpsServer> server;
    std::string updateReply = "{\"tem_atualizacao\":false}", messagesReply = "{\"ok\":true}";
    HttpResponseSpec::Action updateAction = HttpResponseSpec::Action::Respond;
    int updatePauseMs = 1000;
    pid_t program = -1;
};

} // namespace

TEST_F(WineWindowTest, MessagesInOneBoxMarkedReadAfterOk)
{
    messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":5,\"mensagem\":\"Olá\"},{\"id\":9,\"mensagem\":\"Até logo\"}]}";
    program = StartWine({app + "rotulana.exe"}, app);
    EXPECT_EQ(ReadBox(), "- Olá\r\n- Até logo\r\n") << Requests();
    EXPECT_EQ(Count("/mensagem_lida.php"), 0u); // not before the box is closed
    ASSERT_TRUE(PressOk());
    ASSERT_TRUE(WaitFor([&] { return Count("/mensagem_lida.php") == 1; }));
    for (auto& r : server->Requests())
        if (r.target == "/v1/mensagem_lida.php") {
            EXPECT_NE(r.body.find("\"ids\":[5,9]"), std::string::npos) << r.body;
            EXPECT_EQ(r.Header("X-APP-KEY"), kKey);
        }
    EXPECT_EQ(Count("/atualizacao.php"), 1u);
}

// The start-up waits on the window's thread at most its connect plus read time-out (13 s) and
// reads at most 1 MiB: an update check that trickles a byte a second, or never ends, is
// dropped (the program hangs up) and the start-up ends silently, without the messages.
TEST_F(WineWindowTest, StartUpDropsAServiceThatTricklesOrFloods)
{
    messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":5,\"mensagem\":\"não deve aparecer\"}]}";
    struct Case {
        const char* name;
        HttpResponseSpec::Action action;
        std::string reply;
        int pauseMs;
    } cases[] = {
        {"a byte a second", HttpResponseSpec::Action::Trickle, "{\"tem_atualizacao\":false}" + std::string(40, ' '), 1000},
        {"endless", HttpResponseSpec::Action::Endless, std::string(64 * 1024, ' '), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<TestHttpsServer>(TrustedTestCa().server, [this](const HttpRequestRecord& r) {
            HttpResponseSpec reply = HttpResponseSpec::Json(
                r.target.ends_with("/atualizacao.php") ? updateReply : messagesReply);
            if (r.target.ends_with("/atualizacao.php")) {
                reply.action = updateAction;
                reply.trickleMs = updatePauseMs;
            }
            return reply;
        });
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
        WriteIni(app, server->Url("/v1"), kKey);
        updateAction = c.action;
        updateReply = c.reply;
        updatePauseMs = c.pauseMs;
        program = StartWine({app + "rotulana.exe"}, app);
        // Well before the trickled reply could end (65 s).
        EXPECT_TRUE(WaitFor([&] { return server->Abandoned() == 1; }, 45000)) << Requests();
        // 1 MiB and what the sockets hold, not what 13 s of flooding would be.
        EXPECT_LT(server->PacedBytes(), 16u * 1024 * 1024);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(Count("/mensagens.php"), 0u) << Requests();
        ::kill(program, SIGTERM);
        Wait(program);
        program = -1;
    }
}

TEST_F(WineWindowTest, UpdateNoticeStartsTheUpdaterAndTheProgramEnds)
{
    fs::copy_file(Env("VELMORA_WIN_CHILD"), app + "VelmoraUpdater.exe");
    updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://localhost/p.zip\","
                  "\"mensagem\":\"Vamos atualizar.\"}";
    messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":1,\"mensagem\":\"não deve aparecer\"}]}";
    program = StartWine({app + "rotulana.exe"}, app);
    EXPECT_EQ(ReadBox(), "Vamos atualizar.") << Requests();
    ASSERT_TRUE(PressOk());
    // The stand-in updater records how it was started, in its working folder.
    std::string record;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.path().filename() == "started.txt") {
                std::ifstream in(e.path());
                record.assign(std::istreambuf_iterator<char>(in), {});
                return true;
            }
        return false;
    }));
    EXPECT_NE(record.find("VelmoraUpdater.exe"), std::string::npos) << record;
    EXPECT_NE(record.find("--update_id=12"), std::string::npos) << record;
    EXPECT_NE(record.find("--exe=\"rotulana.exe\""), std::string::npos) << record;
    // The program ends by itself, without asking for the messages.
    bool ended = false;
    EXPECT_TRUE(WaitFor([&] { return ended = ended || ::waitpid(program, nullptr, WNOHANG) == program; }))
        << Requests();
    if (ended)
        program = -1;
    EXPECT_EQ(Count("/mensagens.php"), 0u);
}


// The same flow as the Linux end-to-end test, with the Windows programs: velmora-api (the
// Linux build) serves; rotulana.exe and VelmoraUpdater.exe lie in a folder whose path has a
// blank and "ção"; the update is found, handed over, downloaded, verified and installed, the
// program relaunched and the vendor's message shown and marked read.
TEST_F(WineWindowTest, EndToEndUpdateUnderWine)
{
    const std::string api = Env("VELMORA_HOST_API"), updater = Env("VELMORA_WIN_UPDATER");
    if (api.empty() || updater.empty())
        GTEST_SKIP() << "needs velmora-api and VelmoraUpdater.exe (VELMORA_HOST_API, VELMORA_WIN_UPDATER)";
    const std::string folder = root + "/Rotulana App ção/", db = root + "/api.db";
    fs::create_directories(folder);
    RunCommand({api, "init", "--db", db});
    const std::string key = RunCommand({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(key.size(), 64u) << key;
    const std::string publicKey = RunCommand({api, "keygen", "--out", root + "/assinatura.pem"});
    ASSERT_FALSE(publicKey.empty());
    // The new program: the same executable with bytes appended, which Windows ignores.
    const std::string newProgram = ReadAllOf(Env("VELMORA_WIN_ROTULANA")) + "versao 2.0";
    std::ofstream(root + "/pacote.zip", std::ios::binary)
        << BuildZip({{"rotulana.exe", newProgram, 8}, {"versao.txt", "2.0\r\n", 8}});
    ASSERT_EQ(RunCommand({api, "publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", root + "/pacote.zip",
                   "--signing-key", root + "/assinatura.pem", "--mensagem", "Nova versão 2.0: o programa vai reiniciar."}),
              "1");
    RunCommand({api, "post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "Bem-vindo à versão 2.0!"});
    const ApiServiceProcess service(api, db, 23000 + static_cast<int>(::getpid() % 5000), root + "/service.log");
    ASSERT_TRUE(service.Ready()) << service.Log();
    const std::string base = service.Base();

    fs::copy_file(Env("VELMORA_WIN_ROTULANA"), folder + "rotulana.exe");
    fs::copy_file(updater, folder + "VelmoraUpdater.exe");
    std::ofstream(folder + "velmora-update.pub") << publicKey << "\r\n";
    WriteIni(folder, base, key);
    app = folder; // the probe runs there

    program = StartWine({folder + "rotulana.exe"}, folder);
    EXPECT_EQ(ReadBox(), "Nova versão 2.0: o programa vai reiniciar.");
    ASSERT_TRUE(PressOk());
    bool ended = false;
    EXPECT_TRUE(WaitFor([&] { return ended = ended || ::waitpid(program, nullptr, WNOHANG) == program; }))
        << "the label program ends after handing over";
    if (ended)
        program = -1;

    const std::string log = folder + "velmoraupdater.log";
    ASSERT_TRUE(WaitFor([&] { return ReadAllOf(log).find("Finalizado com sucesso.") != std::string::npos; }, 90000))
        << ReadAllOf(log);
    // The relaunched program shows the vendor's message and marks it read after OK.
    EXPECT_EQ(ReadBox(), "- Bem-vindo à versão 2.0!\r\n") << ReadAllOf(log);
    EXPECT_EQ(service.Log().find("/mensagem_lida.php"), std::string::npos);
    ASSERT_TRUE(PressOk());
    EXPECT_TRUE(WaitFor([&] { return service.Log().find("/mensagem_lida.php") != std::string::npos; }));
    EXPECT_EQ(ReadAllOf(folder + "rotulana.exe"), newProgram);
    EXPECT_EQ(ReadAllOf(folder + "versao.txt"), "2.0\r\n");
    const std::string text = ReadAllOf(log);
    EXPECT_NE(text.find("Assinatura OK."), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is never logged";

    Wait(StartWine({Env("VELMORA_WIN_PROBE"), "close", "Impressor de Etiquetas Zebra - Shopee"}, folder));
}
