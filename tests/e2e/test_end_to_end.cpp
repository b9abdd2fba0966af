// One update end to end on the real programs: velmora-api over HTTPS, the label program
// (offscreen, boxes answered through its unattended setting), the updater, the relaunch.
#include "net/http_client.h"
#include "service/identity.h"
#include "tests/support/api_process.h"
#include "tests/support/test_ca.h"
#include "tests/support/unprivileged.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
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
        WriteFile(root + "/pacote.zip", Package());
        const std::string updateId = RunCommand({api, "publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip",
                                                 root + "/pacote.zip", "--signing-key", root + "/assinatura.pem",
                                                 "--mensagem", "Nova versão 2.0: o programa vai reiniciar."});
        ASSERT_EQ(updateId, "1");
        RunCommand({api, "post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", "Bem-vindo à versão 2.0!"});
        const int port = 22000 + static_cast<int>(::getpid() % 5000);
        base = "https://localhost:" + std::to_string(port);
        std::vector<std::string> serve{api, "serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(port),
                                       "--public-url", base, "--cert", ca.server.certPem, "--key", ca.server.keyPem,
                                       // every installation here reports from one address
                                       "--relatos-por-rede", "1000"};
        const auto extra = ServeOptions();
        serve.insert(serve.end(), extra.begin(), extra.end());
        service = Spawn(serve, {}, root + "/service.log");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(root + "/service.log").find("servindo") != std::string::npos; },
                            std::chrono::seconds(10)));

        // The seller's side: an installed application folder.
        fs::copy_file(kBin + "/rotulana", app + "rotulana");
        fs::copy_file(kBin + "/VelmoraUpdater", app + "VelmoraUpdater");
        std::ofstream(app + "rotulana.ini") << "[api]\nbase_url=" << base << "\napp_key=" << key << "\n";
    }

    virtual std::vector<std::string> ServeOptions() { return {}; }

    // The release the vendor publishes: the label program built here, version 2.0.
    virtual std::string Package()
    {
        return BuildZip({{"rotulana", newProgram, 8, 0, false, 0100755}, {"versao.txt", "2.0\n", 8}});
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

namespace {

// The package folder synced to a static mirror (a real nginx over HTTPS), named by
// --url-pacotes: the updater downloads from it, and the service sends no package byte.
class MirroredRelease : public EndToEnd {
protected:
    void SetUp() override
    {
        mirror = MakeSharedTempDir("velmora-espelho"); // nginx's workers run as nobody
        mirrorPort = 22000 + static_cast<int>(::getpid() % 5000) + 5000;
        EndToEnd::SetUp();
        if (HasFatalFailure())
            return;
        // The sync an operator runs after each publish-update (rsync in the README).
        fs::create_directories(mirror + "/www/pacotes");
        for (const auto& e : fs::directory_iterator(db + ".pacotes"))
            fs::copy_file(e.path(), mirror + "/www/pacotes/" + e.path().filename().string());
        for (const auto& e : fs::recursive_directory_iterator(mirror))
            fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
        std::ofstream(mirror + "/nginx.conf")
            << (::geteuid() == 0 ? "user nobody nogroup;\n" : "") << "pid " << mirror << "/nginx.pid;\n"
            << "events {}\nhttp {\n  access_log " << mirror << "/access.log;\n"
            << "  client_body_temp_path " << mirror << "/tmp;\n  proxy_temp_path " << mirror << "/tmp;\n"
            << "  fastcgi_temp_path " << mirror << "/tmp;\n  uwsgi_temp_path " << mirror << "/tmp;\n"
            << "  scgi_temp_path " << mirror << "/tmp;\n"
            << "  server {\n    listen 127.0.0.1:" << mirrorPort << " ssl;\n"
            << "    ssl_certificate " << ca.server.certPem << ";\n    ssl_certificate_key " << ca.server.keyPem << ";\n"
            << "    location /espelho/ { alias " << mirror << "/www/pacotes/; }\n  }\n}\n";
        nginx = Spawn({"/usr/sbin/nginx", "-p", mirror, "-e", mirror + "/error.log", "-c", mirror + "/nginx.conf", "-g",
                       "daemon off;"},
                      {}, mirror + "/nginx.out");
        ASSERT_TRUE(WaitFor(
            [&] {
                const int fd = ConnectLoopback(mirrorPort, 1);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            },
            std::chrono::seconds(30)))
            << ReadFile(mirror + "/nginx.out") << ReadFile(mirror + "/error.log");
    }
    void TearDown() override
    {
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        EndToEnd::TearDown();
        fs::remove_all(mirror);
    }
    std::vector<std::string> ServeOptions() override
    {
        return {"--url-pacotes", "https://localhost:" + std::to_string(mirrorPort) + "/espelho/"};
    }

    std::string mirror;
    int mirrorPort = 0;
    pid_t nginx = -1;
};

} // namespace

TEST_F(MirroredRelease, TheUpdaterInstallsFromTheMirrorTheOfferNames)
{
    const Json offer = Post("/atualizacao.php");
    const std::string url = offer.value("zip_url", "");
    const std::string prefix = "https://localhost:" + std::to_string(mirrorPort) + "/espelho/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << offer;
    EXPECT_TRUE(fs::exists(mirror + "/www/pacotes/" + url.substr(prefix.size()))) << url;

    std::ofstream(app + "velmora-update.pub") << publicKey << "\n";
    boxes = root + "/caixas.jsonl";
    StartLabelProgram();
    const std::string log = app + "velmoraupdater.log";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Finalizado com sucesso.") != std::string::npos; },
                        std::chrono::seconds(60)))
        << ReadFile(log);
    EXPECT_EQ(ReadFile(app + "versao.txt"), "2.0\n");
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    const std::string served = ReadFile(mirror + "/access.log");
    EXPECT_NE(served.find("\"GET /espelho/" + url.substr(prefix.size()) + " HTTP/1.1\" 200 "), std::string::npos)
        << served;
    EXPECT_EQ(ReadFile(root + "/service.log").find(" /pacotes/"), std::string::npos)
        << "no package request reached the service";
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

namespace {

// A release whose label program exits 1 as soon as it starts, published at 100 % with the
// default automatic pause (above 5 % failed of at least 20 installations).
class BrokenRelease : public EndToEnd {
protected:
    std::string Package() override
    {
        return BuildZip({{"rotulana", "#!/bin/sh\nexit 1\n", 8, 0, false, 0100755},
                         {"versao.txt", "2.0\n", 8},
                         {"modelos/padrao.zpl", "^XA^FDnovo^FS^XZ", 8},
                         {"leiame.txt", "novo", 8}});
    }

    // An installation of version 1.0 with the real updater; its label program notes each of
    // its starts outside the folder, which must not change.
    std::string Install(const std::string& codigo)
    {
        const std::string folder = root + "/instalacoes/" + codigo + "/";
        fs::create_directories(folder + "modelos");
        fs::create_directories(root + "/inicios");
        WriteFile(folder + "rotulana", "#!/bin/sh\necho iniciado >> '" + root + "/inicios/" + codigo + "'\n");
        ::chmod((folder + "rotulana").c_str(), 0755);
        WriteFile(folder + "versao.txt", "1.0\n");
        WriteFile(folder + "modelos/padrao.zpl", "^XA^FDvelho^FS^XZ");
        WriteFile(folder + "velmora-update.pub", publicKey + "\n");
        fs::create_hard_link(app + "VelmoraUpdater", folder + "VelmoraUpdater");
        return folder;
    }

    // Every entry with its kind, permissions and bytes, but the updater's own records.
    static std::map<std::string, std::string> Snapshot(const std::string& folder)
    {
        std::map<std::string, std::string> entries;
        for (auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name == "velmoraupdater.log" || name == "velmora-update.falhas" || name == "velmora-update.trava")
                continue;
            const auto st = e.symlink_status();
            entries[e.path().string()] = std::to_string(static_cast<int>(st.type())) + " "
                                       + std::to_string(static_cast<int>(st.permissions())) + " "
                                       + (e.is_regular_file() ? ReadFile(e.path().string()) : "");
        }
        return entries;
    }

    // The update check the label program makes at start, for this installation code.
    Json Check(const std::string& codigo)
    {
        auto r = velmora::net::PostJson(base + "/atualizacao.php", {{"X-App-Key", key}},
                                        Json{{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}}.dump());
        return Json::parse(r.ok ? r.body : "null");
    }

    // The updater as the label program starts it for an offer; its exit code.
    int RunUpdater(const std::string& folder, const std::string& codigo, const Json& offer)
    {
        const pid_t pid = Spawn({folder + "VelmoraUpdater", "--api=" + base, "--key=" + key, "--tipo=ETQ_ROTULANA",
                                 "--codigo=" + codigo, "--update_id=" + std::to_string(offer["update_id"].get<int>()),
                                 "--url=" + offer["zip_url"].get<std::string>(), "--exe=rotulana"},
                                {"TEMP=" + temp}, root + "/updater-" + codigo + ".out");
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

const Json kNothing{{"tem_atualizacao", false}};

} // namespace

// Installations take the broken release one after another, as their label programs start;
// each puts its old programs back and reports. Once 20 have reported, the service has paused
// the release by itself: no installation is offered it any more, nor the real label program.
TEST_F(BrokenRelease, IsPausedByTheServiceAfterTheFirstInstallationsReportFailures)
{
    constexpr int kFirst = 20; // the default minimum of reports before a pause
    std::vector<std::string> codes;
    for (int i = 0; i < kFirst; ++i) {
        const std::string codigo = std::to_string(7100000 + i);
        SCOPED_TRACE("installation " + codigo);
        codes.push_back(codigo);
        const std::string folder = Install(codigo);
        const auto before = Snapshot(folder);
        const Json offer = Check(codigo);
        ASSERT_EQ(offer.value("tem_atualizacao", false), true) << offer << "\n" << ReadFile(root + "/service.log");
        EXPECT_EQ(offer["update_id"], 1);

        EXPECT_EQ(RunUpdater(folder, codigo, offer), 22) << ReadFile(root + "/updater-" + codigo + ".out");
        const std::string log = ReadFile(folder + "velmoraupdater.log");
        EXPECT_NE(log.find("  ERRO: programa novo não iniciou: terminou com código 1\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  Atualização desfeita.\r\n"), std::string::npos) << log;
        EXPECT_EQ(Snapshot(folder), before) << "byte for byte as before the update";
    }

    const std::string serviceLog = root + "/service.log";
    EXPECT_TRUE(WaitFor([&] { return Check("7200000") == kNothing; }, std::chrono::seconds(5)))
        << ReadFile(serviceLog);
    for (int i = 1; i <= 30; ++i)
        EXPECT_EQ(Check(std::to_string(7200000 + i)), kNothing) << "a later installation, " << 7200000 + i;
    for (const std::string& codigo : codes)
        EXPECT_EQ(Check(codigo), kNothing) << "an installation that failed, " << codigo;
    const std::string text = ReadFile(serviceLog);
    EXPECT_NE(text.find("velmora-api: atualização 1 pausada automaticamente: "), std::string::npos) << text;
    EXPECT_NE(text.find(" de 20 instalações relataram falha ("), std::string::npos) << text;
    EXPECT_NE(text.find("%, acima do limite de 5%)"), std::string::npos) << text;

    // The old label program was started again everywhere, once.
    for (const std::string& codigo : codes)
        EXPECT_TRUE(WaitFor([&] { return ReadFile(root + "/inicios/" + codigo) == "iniciado\n"; },
                            std::chrono::seconds(10)))
            << codigo << ": " << ReadFile(root + "/inicios/" + codigo);

    // The real label program of another installation starts, shows the messages and hands
    // nothing over.
    std::ofstream(app + "velmora-update.pub") << publicKey << "\n";
    boxes = root + "/caixas.jsonl";
    StartLabelProgram();
    EXPECT_TRUE(WaitFor([&] { return Post("/mensagens.php")["mensagens"] == Json::array(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Boxes(), std::vector<Json>{kMessages}) << ReadFile(boxes);
    EXPECT_FALSE(fs::exists(app + "velmoraupdater.log")) << "no updater run";
    EXPECT_EQ(ReadFile(app + "rotulana"), ReadFile(kBin + "/rotulana"));

    // Offered to the first installations only; each applied it and reported its failure.
    // (A running service writes its offers out every 2 seconds.)
    const std::vector<std::string> expected{"1", "ETQ_ROTULANA", "100%", "20", "20", "20", ">5%", "de", "20",
                                            "pausada", "automaticamente"};
    std::string status;
    const auto row = [&] {
        status = RunCommand({api, "status", "--db", db});
        std::vector<std::string> cells;
        const auto table = status.find("Distribuição");
        if (table == std::string::npos)
            return cells;
        std::istringstream lines(status.substr(table));
        std::string line;
        std::getline(lines, line); // title
        std::getline(lines, line); // column names
        std::getline(lines, line);
        std::istringstream words(line);
        for (std::string w; words >> w;)
            cells.push_back(w);
        return cells;
    };
    EXPECT_TRUE(WaitFor([&] { return row() == expected; }, std::chrono::seconds(10))) << status;
}
