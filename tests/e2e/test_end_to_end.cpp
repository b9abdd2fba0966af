// One update end to end on the real programs: velmora-api over HTTPS, the label program
// (offscreen, boxes answered through its unattended setting), the updater, the relaunch.
#include "http_client.h"
#include "identity.h"
#include "test_ca.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBin = VELMORA_BIN_DIR;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out)
{
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string RunCommand(const std::vector<std::string>& argv)
{
    const std::string out = fs::temp_directory_path() / ("velmora-e2e-cmd." + std::to_string(::getpid()));
    fs::remove(out);
    const pid_t pid = Spawn(argv, {}, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text = ReadFile(out);
    fs::remove(out);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Processes whose executable is this file.
std::vector<pid_t> ProcessesOf(const std::string& exe)
{
    std::vector<pid_t> pids;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        const auto target = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && target == exe)
            pids.push_back(std::atoi(e.path().filename().c_str()));
    }
    return pids;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-e2e.XXXXXX";
        root = ::mkdtemp(tmpl);
        app = root + "/Rotulana App/";
        temp = root + "/temp";
        db = root + "/api.db";
        fs::create_directories(app);
        fs::create_directories(temp);
        std::string err;
        ASSERT_TRUE(ca.Create(root, err)) << err;
        ::setenv("SSL_CERT_FILE", ca.caBundle.c_str(), 1);

        // The vendor's side.
        RunCommand({api, "init", "--db", db});
        key = RunCommand({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
        ASSERT_EQ(key.size(), 64u) << key;
        publicKey = RunCommand({api, "keygen", "--out", root + "/assinatura.pem"});
        ASSERT_EQ(publicKey.size(), 44u) << publicKey;
        newProgram = ReadFile(kBin + "/rotulana");
        WriteFile(root + "/pacote.zip", BuildZip({{"rotulana", newProgram, 8, 0, false, 0100755},
                                                  {"versao.txt", "2.0\n", 8}}));
        const std::string updateId = RunCommand({api, "publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip",
                                                 root + "/pacote.zip", "--signing-key", root + "/assinatura.pem",
                                                 "--mensagem", "Nova versão 2.0: o programa vai reiniciar."});
        ASSERT_EQ(updateId, "1");
        RunCommand({api, "post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "Bem-vindo à versão 2.0!"});
        const int port = 22000 + static_cast<int>(::getpid() % 5000);
        base = "https://localhost:" + std::to_string(port);
        service = Spawn({api, "serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port), "--public-url",
                         base, "--cert", ca.server.certPem, "--key", ca.server.keyPem},
                        {}, root + "/service.log");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(root + "/service.log").find("servindo") != std::string::npos; },
                            std::chrono::seconds(10)));

        // The seller's side: an installed application folder.
        fs::copy_file(kBin + "/rotulana", app + "rotulana");
        fs::copy_file(kBin + "/VelmoraUpdater", app + "VelmoraUpdater");
        std::ofstream(app + "rotulana.ini") << "[api]\nbase_url=" << base << "\napp_key=" << key << "\n";
    }

    void TearDown() override
    {
        for (pid_t pid : ProcessesOf(app + "rotulana"))
            ::kill(pid, SIGTERM);
        if (service > 0) {
            ::kill(service, SIGTERM);
            ::waitpid(service, nullptr, 0);
        }
        fs::remove_all(root);
    }

    pid_t StartLabelProgram()
    {
        return Spawn({app + "rotulana"}, {"QT_QPA_PLATFORM=offscreen", "TEMP=" + temp, "ROTULANA_UNATTENDED=" + boxes},
                     root + "/rotulana.log");
    }

    // The message boxes shown so far, one JSON object each.
    std::vector<Json> Boxes()
    {
        std::vector<Json> shown;
        std::istringstream lines(ReadFile(boxes));
        for (std::string line; std::getline(lines, line);)
            shown.push_back(Json::parse(line));
        return shown;
    }

    Json Post(const std::string& path)
    {
        const std::string codigo = rotulana::service::GetInstallationCode();
        auto r = velmora::net::PostJson(base + path, {{"X-App-Key", key}},
                                        Json{{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}}.dump());
        return Json::parse(r.ok ? r.body : "null");
    }

    const std::string api = kBin + "/velmora-api";
    TestCa ca;
    std::string root, app, temp, db, key, publicKey, newProgram, base;
    std::string boxes;
    pid_t service = -1;
};

const Json kNotice{{"titulo", "\xF0\x9F\x93\xA9 Mensagens"}, {"texto", "Nova versão 2.0: o programa vai reiniciar."}, {"icone", 0x40}};
const Json kMessages{{"titulo", "\xF0\x9F\x93\xA9 Mensagens"}, {"texto", "- Bem-vindo à versão 2.0!\r\n"}, {"icone", 0x40}};

} // namespace

TEST_F(EndToEnd, UpdateFlowsFromServiceThroughUpdaterBackToTheLabelProgram)
{
    std::ofstream(app + "velmora-update.pub") << publicKey << "\n";
    boxes = root + "/caixas.jsonl";
    const auto t0 = Clock::now();
    const auto started = std::chrono::system_clock::now();
    const pid_t first = StartLabelProgram();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, std::chrono::seconds(30)))
        << "the label program ends after handing over";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string log = app + "velmoraupdater.log";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Finalizado com sucesso.") != std::string::npos; },
                        std::chrono::seconds(60)))
        << ReadFile(log);
    // The relaunched label program shows the message and reports it read.
    EXPECT_TRUE(WaitFor([&] { return Post("/mensagens.php")["mensagens"] == Json::array(); }, std::chrono::seconds(30)));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(ProcessesOf(app + "rotulana").size(), 1u) << "the new label program runs";

    // From outside: boxes, files, log, service state.
    EXPECT_EQ(Boxes(), (std::vector<Json>{kNotice, kMessages})) << ReadFile(boxes);
    EXPECT_EQ(ReadFile(app + "versao.txt"), "2.0\n");
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "1\n");
    EXPECT_EQ(Post("/atualizacao.php"), Json({{"tem_atualizacao", false}})) << "no second update";
    const std::string text = ReadFile(log);
    const std::vector<std::string> expected{
        "--- VelmoraUpdater iniciado ---", "Baixando ZIP...", "Assinatura OK.", "Extraindo ZIP no TEMP...",
        "Aguardando EXE liberar (app fechar de verdade)...", "EXE liberado (unlock OK).",
        "Atualizado: " + app + "rotulana", "Atualizado: " + app + "versao.txt",
        "OK marcar aplicada. Resp={\"ok\":true}", "Relaunch: " + app + "rotulana", "Finalizado com sucesso."};
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const auto found = text.find("  " + line + "\r\n", at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is never logged";
    const std::time_t secs = std::chrono::system_clock::to_time_t(started);
    std::tm local{};
    localtime_r(&secs, &local);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    std::printf("end to end: label program started at %s.%03d, %.2f s to the message marked read\n%s", when,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() % 1000),
                seconds, text.c_str());
}

// A package this installation cannot accept (signed with a key it does not hold): each run
// fails, tells the vendor and brings the label program back, which hands over again; after
// the third failure it stops offering the update and shows the messages instead.
TEST_F(EndToEnd, AnUpdateThatKeepsFailingIsNoLongerOfferedAfterThreeRuns)
{
    const std::string otherKey = RunCommand({api, "keygen", "--out", root + "/outra.pem"});
    std::ofstream(app + "velmora-update.pub") << otherKey << "\n";
    boxes = root + "/caixas.jsonl";
    StartLabelProgram();
    ASSERT_TRUE(WaitFor([&] { return Boxes().size() >= 4; }, std::chrono::seconds(90))) << ReadFile(boxes);
    EXPECT_TRUE(WaitFor([&] { return Post("/mensagens.php")["mensagens"] == Json::array(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Boxes(), (std::vector<Json>{kNotice, kNotice, kNotice, kMessages}));
    const std::string count = ReadFile(app + "velmora-update.falhas");
    EXPECT_EQ(count.substr(0, 4), "1 3\n") << count;
    EXPECT_EQ(count.substr(count.rfind(' ')), " 3\n") << "three refused packages, which no day mends: " << count;
    EXPECT_EQ(ReadFile(app + "rotulana"), ReadFile(kBin + "/rotulana")) << "nothing installed";
    EXPECT_EQ(ProcessesOf(app + "rotulana").size(), 1u) << "the label program stays open";
    const std::string status = RunCommand({api, "status", "--db", db});
    EXPECT_NE(status.find("ERRO assinatura: a assinatura do manifesto não confere"), std::string::npos) << status;
}
