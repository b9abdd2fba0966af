// The real velmora-api with its dashboard on a listener of its own, read and used in
// headless Chromium as the vendor would.
#include "tests/support/chromium.h"
#include "tests/support/api_process.h"
#include "tests/support/loopback.h"
#include "net/http_client.h"
#include "tests/support/signing.h"
#include "tests/support/test_ca.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

ProgramRun RunApi(const std::vector<std::string>& args) { return RunProgram(VELMORA_API_BIN, args, false); }

// velmora-api serve over HTTPS with --painel; stopped with SIGTERM at the end.
class Served {
public:
    Served(const std::string& db, const std::string& dir, const TestCa& ca)
        : apiPort(UnusedLoopbackPort()), painelPort(UnusedLoopbackPort()), m_log(dir + "/serve.log")
    {
        const std::vector<std::string> args{"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(apiPort),
                                            "--public-url", "https://localhost:" + std::to_string(apiPort), "--cert",
                                            ca.server.certPem, "--key", ca.server.keyPem, "--painel",
                                            "127.0.0.1:" + std::to_string(painelPort)};
        m_pid = SpawnLogged(VELMORA_API_BIN, args, m_log);
        WaitForLog(m_log, "servindo", 200);
    }
    ~Served()
    {
        StopProcess(m_pid);
    }
    std::string Log() const { return ReadFile(m_log); }
    std::string Api() const { return "https://localhost:" + std::to_string(apiPort); }
    std::string Painel() const { return "https://localhost:" + std::to_string(painelPort); }

    const int apiPort, painelPort;

private:
    std::string m_log;
    pid_t m_pid = -1;
};

std::string Quoted(const std::string& s) { return Json(s).dump(); }

} // namespace

TEST(PainelInBrowser, TheVendorSignsInOnceSeesTheReportsAndPausesTheRollout)
{
    const TestCa& ca = TrustedTestCa();
    const std::string dir = [] {
        char tmpl[] = "/tmp/velmora-painel-e2e.XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    const ProgramRun product = RunApi({"add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(product.exitCode, 0) << product.err;
    const std::string key = product.out.substr(0, product.out.find('\n'));
    TestSigner vendor;
    ASSERT_TRUE(vendor.WritePrivateKey(dir + "/assinatura.pem"));
    ASSERT_TRUE(WriteFile(dir + "/v2.zip", BuildZip({{"rotulana", "v2", 8}})));
    // Limits far above this test's failures: the vendor, not the service, pauses it here.
    const ProgramRun published = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip",
                                      dir + "/v2.zip", "--signing-key", dir + "/assinatura.pem", "--pausa-falhas", "50"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    const std::string update = published.out.substr(0, published.out.find('\n'));
    const std::string message = "Nova versão <b>amanhã</b> & \"depois\"";
    ASSERT_EQ(RunApi({"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--texto", message}).exitCode, 0);

    Served served(db, dir, ca);
    ASSERT_NE(served.Log().find("servindo"), std::string::npos) << served.Log();
    ASSERT_NE(served.Log().find("painel em"), std::string::npos) << served.Log();
    auto post = [&](const std::string& path, const Json& body) {
        const auto r = net::PostJson(served.Api() + path,
                                     {{"Content-Type", "application/json; charset=utf-8"}, {"X-App-Key", key}},
                                     body.dump(), {2000, 5000, 16});
        EXPECT_TRUE(r.ok) << r.error;
        return Json::parse(r.body, nullptr, false);
    };
    auto offered = [&](const std::string& codigo) {
        const Json r = post("/atualizacao.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}});
        return r.value("tem_atualizacao", false) ? std::to_string(r.value("update_id", 0)) : std::string("nenhuma");
    };
    const std::string failure = "<script>document.title='x'</script> & \"falhou\"";
    for (int i = 0; i < 43; ++i) {
        const std::string codigo = std::to_string(5100 + i);
        ASSERT_EQ(offered(codigo), update);
        if (i < 40)
            post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", std::stoll(update)}});
        else
            post("/atualizacao_falha.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", std::stoll(update)},
                                            {"codigo_saida", 20}, {"erro", failure}});
        if (i < 5)
            post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"ids", {1}}});
    }

    // The installations seen and the offers made reach the database every two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    HeadlessChromium chromium;
    ASSERT_TRUE(chromium.Started()) << chromium.Error();
    const std::string card = "#atualizacao-" + update + " ";
    auto text = [&](const std::string& tab, const std::string& selector) {
        const Json v = chromium.Eval(tab, "(document.querySelector(" + Quoted(selector) + ") || {}).textContent || ''");
        return v.is_string() ? v.get<std::string>() : std::string("?");
    };

    // Without a session: every URL answers 401 with how to get in, and no data.
    const std::string stranger = chromium.NewTab();
    ASSERT_FALSE(stranger.empty()) << chromium.Error();
    for (const char* path : {"/", "/?dados=1", "/falhas.svg"}) {
        ASSERT_TRUE(chromium.Navigate(stranger, served.Painel() + path)) << chromium.Error();
        EXPECT_EQ(chromium.LastStatus(), 401) << path;
        const std::string outside = chromium.Eval(stranger, "document.body.innerText").get<std::string>();
        EXPECT_NE(outside.find("velmora-api painel-link"), std::string::npos) << outside;
        EXPECT_EQ(outside.find("Atualização"), std::string::npos) << outside;
        EXPECT_EQ(outside.find("ETQ_ROTULANA"), std::string::npos) << outside;
        EXPECT_EQ(chromium.Eval(stranger, "document.querySelectorAll('svg, table, form').length"), 0);
    }
    // The API's listener has no dashboard.
    ASSERT_TRUE(chromium.Navigate(stranger, served.Api() + "/")) << chromium.Error();
    EXPECT_NE(chromium.LastStatus(), 200);
    EXPECT_EQ(chromium.Eval(stranger, "document.body.innerText").get<std::string>().find("Painel"), std::string::npos);

    const ProgramRun link = RunApi({"painel-link", "--db", db, "--url", served.Painel()});
    ASSERT_EQ(link.exitCode, 0) << link.err;
    const std::string url = link.out.substr(0, link.out.find('\n'));
    ASSERT_EQ(url.rfind(served.Painel() + "/entrar?token=", 0), 0u) << url;
    // Opened on the API's listener, the link is not taken there, nor used up.
    ASSERT_TRUE(chromium.Navigate(stranger, served.Api() + url.substr(served.Painel().size()))) << chromium.Error();

    const std::string vendorTab = chromium.NewTab();
    ASSERT_TRUE(chromium.Navigate(vendorTab, url)) << chromium.Error();
    EXPECT_EQ(chromium.LastStatus(), 200);
    EXPECT_EQ(chromium.Eval(vendorTab, "location.pathname"), "/");
    EXPECT_EQ(chromium.Eval(vendorTab, "document.cookie"), "") << "the session cookie is HttpOnly";
    EXPECT_EQ(text(vendorTab, card + "td.aplicada"), "40");
    EXPECT_EQ(text(vendorTab, card + "td.falhou"), "3");
    EXPECT_EQ(text(vendorTab, card + "td.estado"), "ativa");
    EXPECT_EQ(text(vendorTab, card + "td.percentual"), "100%");
    EXPECT_EQ(chromium.Eval(vendorTab, "document.querySelectorAll(" + Quoted(card + "svg polyline") + ").length"), 3);
    EXPECT_EQ(chromium.Eval(vendorTab, "document.querySelector(" + Quoted(card + "svg") + ").getBBox().width > 0"), true);
    // The failure's text shown as text: no script ran or exists, its markup escaped.
    EXPECT_EQ(text(vendorTab, "#falhas td.erro"), failure);
    EXPECT_EQ(chromium.Eval(vendorTab, "document.querySelector('#falhas td.erro').innerHTML"),
              "&lt;script&gt;document.title='x'&lt;/script&gt; &amp; \"falhou\"");
    EXPECT_EQ(chromium.Eval(vendorTab, "document.scripts.length"), 0);
    EXPECT_EQ(chromium.Eval(vendorTab, "document.title"), "Painel de atualizações");
    EXPECT_EQ(text(vendorTab, "#mensagens td.texto"), message);
    EXPECT_EQ(text(vendorTab, "#mensagens td.lidas"), "5");
    EXPECT_EQ(chromium.Eval(vendorTab, "document.querySelectorAll('#instalacoes svg rect').length > 0"), true);

    fs::create_directories(VELMORA_TEST_OUTPUT_DIR);
    const std::string shot = std::string(VELMORA_TEST_OUTPUT_DIR) + "/painel.png";
    ASSERT_TRUE(chromium.Screenshot(vendorTab, shot)) << chromium.Error();
    EXPECT_GT(fs::file_size(shot), 10000u);
    std::printf("screenshot: %s\n", shot.c_str());

    // The link worked once.
    const std::string again = chromium.NewTab();
    ASSERT_TRUE(chromium.Navigate(again, url)) << chromium.Error();
    EXPECT_EQ(chromium.LastStatus(), 401);
    const std::string refused = chromium.Eval(again, "document.body.innerText").get<std::string>();
    EXPECT_NE(refused.find("já foi usado"), std::string::npos) << refused;
    ASSERT_TRUE(chromium.Navigate(again, served.Painel() + "/")) << chromium.Error();
    EXPECT_EQ(chromium.LastStatus(), 401) << "no session from a refused link";

    // The page's own form, its token taken out, changes nothing; the offers go on.
    ASSERT_TRUE(chromium.EvalAndWaitForLoad(vendorTab, "(() => { const f = document.querySelector("
                                                           + Quoted(card + "form[action='/pausar']")
                                                           + "); f.querySelector('[name=csrf]').remove(); f.submit(); })()"))
        << chromium.Error();
    EXPECT_EQ(chromium.LastStatus(), 403);
    EXPECT_EQ(chromium.Eval(vendorTab, "document.title"), "Pedido recusado");
    EXPECT_EQ(offered("6001"), update);
    ASSERT_TRUE(chromium.Navigate(vendorTab, served.Painel() + "/")) << chromium.Error();
    EXPECT_EQ(text(vendorTab, card + "td.estado"), "ativa");
    EXPECT_EQ(text(vendorTab, "#auditoria"), "Alterações feitas pelo painelNenhuma alteração.");

    // Paused through the page: nothing more is offered, the page and its audit say so.
    ASSERT_TRUE(chromium.EvalAndWaitForLoad(vendorTab, "document.querySelector(" + Quoted(card + "form[action='/pausar'] button")
                                                           + ").click()"))
        << chromium.Error();
    EXPECT_EQ(chromium.LastStatus(), 200) << "redirected back to the page";
    EXPECT_EQ(text(vendorTab, card + "td.estado"), "pausada");
    EXPECT_NE(text(vendorTab, "#auditoria td.acao").find("atualização " + update + ": pausar"), std::string::npos)
        << text(vendorTab, "#auditoria");
    EXPECT_EQ(text(vendorTab, "#auditoria td.n"), "1") << "the link's id";
    EXPECT_EQ(offered("6001"), "nenhuma");
    EXPECT_EQ(offered("6002"), "nenhuma");
    EXPECT_EQ(chromium.Screenshot(vendorTab, std::string(VELMORA_TEST_OUTPUT_DIR) + "/painel-pausado.png"), true);
    fs::remove_all(dir);
}

TEST(PainelCommandLine, ThePainelNeedsTlsAndAnHttpsUrl)
{
    const std::string dir = [] {
        char tmpl[] = "/tmp/velmora-painel-cli.XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::string db = dir + "/api.db";
    ASSERT_EQ(RunApi({"init", "--db", db}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"serve", "--db", db, "--listen", "127.0.0.1:1", "--public-url", "https://x", "--plain", "--painel",
          "127.0.0.1:2"},
         "--painel precisa de --cert e --key"},
        {{"serve", "--db", db, "--listen", "127.0.0.1:1", "--public-url", "https://x", "--cert", "c", "--key", "k",
          "--painel", "127.0.0.1"},
         "--painel deve ser HOST:PORTA"},
        {{"painel-link", "--db", db, "--url", "http://127.0.0.1:8443"}, "--url deve ser o endereço https://"},
        {{"painel-link", "--db", db}, "falta --url"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    fs::remove_all(dir);
}
