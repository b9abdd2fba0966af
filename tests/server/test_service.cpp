// velmora-api in the test process, over HTTPS with a test CA, driven by the same HTTP layer
// the programs use; and the label program's client and the updater's report against it.
#include "http_client.h"
#include "http_service.h"
#include "report.h"
#include "signing.h"
#include "updater_main.h"
#include "store.h"
#include "test_ca.h"
#include "untApiMensagens.h"
#include "update_check.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <thread>

using namespace velmora;
using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-api.XXXXXX";
        dir = ::mkdtemp(tmpl);
        store = std::make_unique<Store>(dir + "/api.db", true);
        key = store->AddProduct("ETQ_ROTULANA");
        otherKey = store->AddProduct("NF_EMISSOR");
        ServeOptions o;
        o.certPem = ca.server.certPem;
        o.keyPem = ca.server.keyPem;
        o.publicUrl = "https://downloads.example";
        o.accessLog = false;
        o.threads = 4;
        service = std::make_unique<HttpService>(*store, o);
        std::string err;
        ASSERT_TRUE(service->Bind(err)) << err;
        thread = std::thread([this] { service->Run(); });
        base = "https://localhost:" + std::to_string(service->Port());
    }
    void TearDown() override
    {
        service->Stop();
        thread.join();
        service.reset();
        store.reset();
        fs::remove_all(dir);
    }

    struct Result {
        long status;
        Json body;
    };
    Result Post(const std::string& path, const std::string& body, const std::string& k)
    {
        std::vector<net::HttpHeader> headers{{"Content-Type", "application/json; charset=utf-8"}};
        if (!k.empty())
            headers.push_back({"X-App-Key", k});
        auto r = net::PostJson(base + path, headers, body, {2000, 5000, 16});
        EXPECT_TRUE(r.ok) << r.error;
        return {r.status, Json::parse(r.body, nullptr, false)};
    }
    Result Post(const std::string& path, const Json& body) { return Post(path, body.dump(), key); }

    std::string Package(const std::string& marker)
    {
        const std::string path = dir + "/" + marker + ".zip";
        WriteFile(path, BuildZip({{"rotulana", marker, 8}}));
        return path;
    }

    const TestCa& ca = TrustedTestCa();
    std::string dir, key, otherKey, base;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpService> service;
    std::thread thread;
};

Json Who(const char* codigo) { return {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}}; }

} // namespace

TEST_F(ServiceTest, UpdatesAreOfferedUntilApplied)
{
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    const auto first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::string("Versão 1"), {});
    const auto second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const auto onlyFor7 = store->PublishUpdate("ETQ_ROTULANA", Package("v3"), std::string("Só a 7"), {"7"});

    auto r = Post("/atualizacao.php", Who("1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json({{"tem_atualizacao", true}, {"update_id", second},
                            {"zip_url", "https://downloads.example/pacotes/" + std::to_string(second) + ".zip"}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body["update_id"], second) << "offered again until applied";
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7);
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["mensagem"], "Só a 7");

    EXPECT_EQ(Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", second}}).body,
              Json({{"ok", true}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7) << "per installation";
    r = Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", 999}});
    EXPECT_EQ(r.status, 404);
    (void)first;

    // The package behind zip_url, and nothing else below /pacotes/.
    std::string got;
    auto download = [&](const std::string& path) {
        got.clear();
        return net::Download(base + path, {}, [&](const char* d, std::size_t n) { return got.append(d, n), true; },
                             {2000, 5000, 16});
    };
    EXPECT_TRUE(download("/pacotes/" + std::to_string(second) + ".zip").ok);
    EXPECT_EQ(got, ReadFile(dir + "/v2.zip"));
    for (const char* bad : {"/pacotes/%2e%2e%2fapi.db", "/pacotes/..%2Fapi.db", "/pacotes/99.zip", "/pacotes/1.zip.old",
                            "/api.db", "/pacotes/%2e%2e/%2e%2e/etc/passwd"}) {
        SCOPED_TRACE(bad);
        auto res = download(bad);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.error, "Unexpected response status code: 404");
    }
}

TEST_F(ServiceTest, MessagesComeAgainUntilReadPerInstallation)
{
    const auto broadcast = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Para todos");
    const auto direct = store->PostMessage("ETQ_ROTULANA", std::string("1"), "Só para 1");
    store->PostMessage("NF_EMISSOR", std::nullopt, "Outro produto");

    auto r = Post("/mensagens.php", Who("1"));
    ASSERT_EQ(r.body["mensagens"].size(), 2u);
    EXPECT_EQ(r.body["mensagens"][0]["id"], broadcast);
    EXPECT_EQ(r.body["mensagens"][0]["mensagem"], "Para todos");
    EXPECT_EQ(r.body["mensagens"][1]["mensagem"], "Só para 1");
    EXPECT_EQ(r.body["mensagens"][0]["criada_em"].get<std::string>().size(), 19u);
    EXPECT_EQ(Post("/mensagens.php", Who("2")).body["mensagens"].size(), 1u);

    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"ids", {broadcast, direct, direct, 424242}}});
    EXPECT_EQ(r.body, Json({{"ok", true}, {"marcadas", 2}}));
    EXPECT_EQ(Post("/mensagens.php", Who("1")).body["mensagens"].size(), 0u);
    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "2"}, {"ids", {direct}}});
    EXPECT_EQ(r.body["marcadas"], 0) << "not addressed to 2";
    EXPECT_EQ(Post("/mensagens.php", Who("2")).body["mensagens"][0]["id"], broadcast) << "read per installation";
}

TEST_F(ServiceTest, RefusesBadKeysAndBadRequests)
{
    const std::string who = Who("1").dump();
    struct Case {
        const char* name;
        std::string path, body, key;
        long status;
        std::string erro;
    } cases[] = {
        {"wrong key", "/mensagens.php", who, std::string(64, 'a'), 401, "CHAVE_INVALIDA"},
        {"no key", "/mensagens.php", who, "", 401, "CHAVE_INVALIDA"},
        {"other product's key", "/atualizacao.php", who, otherKey, 401, "CHAVE_INVALIDA"},
        {"unknown product", "/mensagens.php", Json({{"tipo", "NADA"}, {"codigo", "1"}}).dump(), key, 401, "CHAVE_INVALIDA"},
        {"malformed", "/mensagens.php", "{\"tipo\":", key, 400, "JSON_INVALIDO"},
        {"trailing garbage", "/mensagens.php", who + "x", key, 400, "JSON_INVALIDO"},
        {"array", "/mensagens.php", "[1]", key, 400, "CORPO_NAO_E_OBJETO"},
        {"no tipo", "/mensagens.php", "{\"codigo\":\"1\"}", key, 400, "CAMPO_AUSENTE:tipo"},
        {"numeric codigo", "/atualizacao.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":1}", key, 400, "CAMPO_INVALIDO:codigo"},
        {"ids not array", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":3}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"ids of text", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":[\"3\"]}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"no update_id", "/atualizacao_marcar.php", who, key, 400, "CAMPO_AUSENTE:update_id"},
        {"oversized", "/mensagens.php", "{\"tipo\":\"" + std::string(70000, 'x') + "\"}", key, 413, "CORPO_GRANDE_DEMAIS"},
        {"other path", "/admin.php", who, key, 404, "NAO_ENCONTRADO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Post(c.path, c.body, c.key);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", c.erro}}));
    }
    std::string got;
    auto get = net::Download(base + "/mensagens.php", {}, [&](const char* d, std::size_t n) { return got.append(d, n), true; },
                             {2000, 5000, 16});
    EXPECT_EQ(get.error, "Unexpected response status code: 405");
}

TEST_F(ServiceTest, TheLabelProgramsClientAndTheUpdatersReportTalkToIt)
{
    const auto update = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::string("Atualizando"), {"3735928559"});
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Bem-vindo");
    using namespace rotulana::service;
    TUpdateInfo info;
    std::string err;
    const TIdentity id{key, "ETQ_ROTULANA", "3735928559", base};
    ASSERT_TRUE(CheckUpdate(id, info, err)) << err;
    EXPECT_TRUE(info.HasUpdate);
    EXPECT_EQ(info.UpdateId, update);
    EXPECT_EQ(info.Message, "Atualizando");
    TMensagensAPI list;
    ASSERT_TRUE(FetchMessages({key, " etq_rotulana ", "3735928559", base}, list, err)) << err;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Id, message);
    std::int32_t marked = 0;
    ASSERT_TRUE(MarkMessagesRead(id, {list[0].Id}, marked, err)) << err;
    EXPECT_EQ(marked, 1);

    std::string resp;
    ASSERT_TRUE(updater::HttpPostJson(base + "/atualizacao_marcar.php", key,
                                      updater::ReportBody("ETQ_ROTULANA", "3735928559", static_cast<std::int32_t>(update)),
                                      resp, err))
        << err;
    EXPECT_EQ(resp, "{\"ok\":true}");
    ASSERT_TRUE(CheckUpdate(id, info, err)) << err;
    EXPECT_FALSE(info.HasUpdate);
}

TEST_F(ServiceTest, PublishedWithTheKeyInstalledWithItsPublicHalf)
{
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));
    const std::string src = dir + "/pacote.zip";
    // A manifest left in the package by someone else is replaced, not trusted.
    WriteFile(src, BuildZip({{"rotulana", "#!/bin/sh\nexit 0\n", 8, 0, false, 0100755},
                             {"dados/", "", 0},
                             {"dados/a.txt", "conteúdo", 8},
                             {"velmora-manifest.json", "{}", 0}}));
    const auto id = store->PublishUpdate("ETQ_ROTULANA", src, std::nullopt, {}, signingKey);

    const std::string app = dir + "/app/";
    fs::create_directories(app);
    WriteFile(app + "velmora-update.pub", vendor.PublicKeyLine() + "\n");
    updater::RunSettings settings;
    settings.ownExePath = app + "VelmoraUpdater";
    settings.tempFolder = dir + "/temp";
    fs::create_directories(settings.tempFolder);
    std::ostringstream console;
    // The package lies in the store; the service hands it out under the public URL's path.
    const std::vector<std::string> args{"--api=" + base, "--key=" + key, "--tipo=ETQ_ROTULANA", "--codigo=42",
                                        "--update_id=" + std::to_string(id),
                                        "--url=" + base + "/pacotes/" + std::to_string(id) + ".zip"};
    EXPECT_EQ(updater::RunUpdater(args, settings, console), 0) << ReadFile(app + "velmoraupdater.log");
    EXPECT_EQ(ReadFile(app + "dados/a.txt"), "conteúdo");
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), std::to_string(id) + "\n");
    EXPECT_NE(ReadFile(app + "velmoraupdater.log").find("Assinatura OK."), std::string::npos);
    rotulana::service::TUpdateInfo info;
    std::string err;
    ASSERT_TRUE(rotulana::service::CheckUpdate({key, "ETQ_ROTULANA", "42", base}, info, err)) << err;
    EXPECT_FALSE(info.HasUpdate) << "reported applied by the updater";
}
