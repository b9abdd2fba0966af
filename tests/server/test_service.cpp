// velmora-api in the test process, over HTTPS with a test CA, driven by the same HTTP layer
// the programs use; and the label program's client and the updater's report against it.
#include "tests/server/service_fixture.h"

TEST_P(ServiceTest, UpdatesAreOfferedUntilApplied)
{
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    const auto first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::string("Versão 1"), {});
    const auto second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const auto onlyFor7 = store->PublishUpdate("ETQ_ROTULANA", Package("v3"), std::string("Só a 7"), {"7"});

    auto r = Post("/atualizacao.php", Who("1"));
    EXPECT_EQ(r.status, 200);
    // The URL names the package with a token no one can guess: it alone gives the package out.
    const std::string secondName = store->PackageOf(second);
    EXPECT_TRUE(std::regex_match(secondName, std::regex(std::to_string(second) + "-[0-9a-f]{32}\\.zip"))) << secondName;
    EXPECT_EQ(r.body, Json({{"tem_atualizacao", true}, {"update_id", second},
                            {"zip_url", "https://downloads.example/pacotes/" + secondName}}));
    EXPECT_NE(store->PackageOf(first).substr(2), secondName.substr(2)) << "a token per package";
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body["update_id"], second) << "offered again until applied";
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7);
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["mensagem"], "Só a 7");

    EXPECT_EQ(Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", second}}).body,
              Json({{"ok", true}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}}));
    EXPECT_EQ(Post("/atualizacao.php", Who("7")).body["update_id"], onlyFor7) << "per installation";
    r = Post("/atualizacao_marcar.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", 999}});
    EXPECT_EQ(r.status, 404);

    // The package behind zip_url, and nothing else below /pacotes/.
    std::string got;
    auto download = [&](const std::string& path) {
        got.clear();
        return net::Download(base + path, {}, [&](const char* d, std::size_t n) { return got.append(d, n), true; },
                             {2000, 5000, 16});
    };
    EXPECT_TRUE(download("/pacotes/" + secondName).ok);
    EXPECT_EQ(got, ReadFile(dir + "/v2.zip"));
    const std::string token = secondName.substr(secondName.find('-') + 1, 32);
    std::string otherToken = store->PackageOf(onlyFor7);
    otherToken[otherToken.size() - 5] = otherToken[otherToken.size() - 5] == '0' ? '1' : '0';
    const std::vector<std::string> bad{
        "/pacotes/%2e%2e%2fapi.db", "/pacotes/..%2Fapi.db", "/pacotes/99.zip", "/pacotes/1.zip.old", "/api.db",
        "/pacotes/%2e%2e/%2e%2e/etc/passwd",
        // the number alone, another number with this token, a token one digit off or short
        "/pacotes/" + std::to_string(second) + ".zip", "/pacotes/" + std::to_string(onlyFor7) + ".zip",
        "/pacotes/" + std::to_string(onlyFor7) + "-" + token + ".zip", "/pacotes/" + otherToken,
        "/pacotes/" + std::to_string(second) + "-" + token.substr(0, 31) + ".zip"};
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        auto res = download(path);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.error, "Unexpected response status code: 404");
    }
}

TEST_P(ServiceTest, MessagesComeAgainUntilReadPerInstallation)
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
    // Up to 1000 ids in one request.
    std::vector<std::int64_t> many(999, 424242);
    many.push_back(broadcast);
    r = Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", "3"}, {"ids", many}});
    EXPECT_EQ(r.body, Json({{"ok", true}, {"marcadas", 1}}));
    EXPECT_EQ(Post("/mensagens.php", Who("2")).body["mensagens"][0]["id"], broadcast) << "read per installation";
}

TEST_P(ServiceTest, RefusesBadKeysAndBadRequests)
{
    store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {}); // update 1 exists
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
        {"codigo of 21 digits", "/atualizacao.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", std::string(21, '7')}}).dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
        {"codigo of 60 KB", "/mensagens.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", std::string(60000, '7')}}).dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
        {"codigo not decimal", "/mensagens.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "12a"}}).dump(), key, 400,
         "CAMPO_INVALIDO:codigo"},
        {"tipo of 65 characters", "/atualizacao.php", Json({{"tipo", std::string(65, 'A')}, {"codigo", "1"}}).dump(), key,
         400, "CAMPO_INVALIDO:tipo"},
        {"tipo in lower case", "/atualizacao.php", Json({{"tipo", "etq_rotulana"}, {"codigo", "1"}}).dump(), key, 400,
         "CAMPO_INVALIDO:tipo"},
        {"ids not array", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":3}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"ids of text", "/mensagem_lida.php", "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"1\",\"ids\":[\"3\"]}", key, 400,
         "CAMPO_INVALIDO:ids"},
        {"1001 ids", "/mensagem_lida.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"},
                                                 {"ids", std::vector<int>(1001, 1)}}).dump(), key, 400,
         "CAMPO_INVALIDO:ids"},
        {"no update_id", "/atualizacao_marcar.php", who, key, 400, "CAMPO_AUSENTE:update_id"},
        {"oversized", "/mensagens.php", "{\"tipo\":\"" + std::string(70000, 'x') + "\"}", key, 413, "CORPO_GRANDE_DEMAIS"},
        {"other path", "/admin.php", who, key, 404, "NAO_ENCONTRADO"},
        {"failure, unknown update", "/atualizacao_falha.php", Failure("1", 999, 10, "x").dump(), key, 404,
         "ATUALIZACAO_DESCONHECIDA"},
        {"failure, wrong key", "/atualizacao_falha.php", Failure("1", 1, 10, "x").dump(), otherKey, 401,
         "CHAVE_INVALIDA"},
        {"failure, no exit code", "/atualizacao_falha.php", Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"},
                                                                  {"update_id", 1}, {"erro", "x"}}).dump(),
         key, 400, "CAMPO_AUSENTE:codigo_saida"},
        {"failure, exit code 0", "/atualizacao_falha.php", Failure("1", 1, 0, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo_saida"},
        {"failure, exit code 256", "/atualizacao_falha.php", Failure("1", 1, 256, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo_saida"},
        {"failure, erro not text", "/atualizacao_falha.php",
         Json({{"tipo", "ETQ_ROTULANA"}, {"codigo", "1"}, {"update_id", 1}, {"codigo_saida", 10}, {"erro", 5}}).dump(),
         key, 400, "CAMPO_INVALIDO:erro"},
        {"failure, erro too long", "/atualizacao_falha.php", Failure("1", 1, 10, std::string(4097, 'e')).dump(), key,
         400, "CAMPO_GRANDE_DEMAIS:erro"},
        {"failure, codigo not decimal", "/atualizacao_falha.php", Failure("1a", 1, 10, "x").dump(), key, 400,
         "CAMPO_INVALIDO:codigo"},
        {"failure, codigo of 21 digits", "/atualizacao_falha.php", Failure("123456789012345678901", 1, 10, "x").dump(),
         key, 400, "CAMPO_INVALIDO:codigo"},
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

TEST_P(ServiceTest, TheLabelProgramsClientAndTheUpdatersReportTalkToIt)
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

TEST_P(ServiceTest, PublishedWithTheKeyInstalledWithItsPublicHalf)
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
                                        "--url=" + base + Api::PackagePath(store->PackageOf(id))};
    EXPECT_EQ(updater::RunUpdater(args, settings, console), 0) << ReadFile(app + "velmoraupdater.log");
    EXPECT_EQ(ReadFile(app + "dados/a.txt"), "conteúdo");
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), std::to_string(id) + "\n");
    EXPECT_NE(ReadFile(app + "velmoraupdater.log").find("Assinatura OK."), std::string::npos);
    rotulana::service::TUpdateInfo info;
    std::string err;
    ASSERT_TRUE(rotulana::service::CheckUpdate({key, "ETQ_ROTULANA", "42", base}, info, err)) << err;
    EXPECT_FALSE(info.HasUpdate) << "reported applied by the updater";
}

TEST_P(ServiceTest, FailedUpdatesAreCountedPerUpdateWithTheLastError)
{
    const auto first = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {});
    const auto second = store->PublishUpdate("ETQ_ROTULANA", Package("v2"), std::nullopt, {});
    const auto otherProducts = store->PublishUpdate("NF_EMISSOR", Package("nf"), std::nullopt, {});

    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", first, 10, "Erro ao baixar: 404")).body, Json({{"ok", true}}));
    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", first, 21, "")).body, Json({{"ok", true}}))
        << "an empty error text still counts";
    // The updater's own request helper, with its header form; a text quoting the key and
    // a forged line in it.
    std::string resp, err;
    const Json third = Failure("22", first, 20, "ERRO chave " + key + "\n2026-01-01 forjada\x1b[2J");
    ASSERT_TRUE(updater::HttpPostJson(base + "/atualizacao_falha.php", key, third.dump(), resp, err)) << err;
    EXPECT_EQ(resp, "{\"ok\":true}");
    EXPECT_EQ(Post("/atualizacao_falha.php", Failure("11", second, 13, "assinatura")).status, 200);
    auto r = Post("/atualizacao_falha.php", Failure("11", otherProducts, 10, "x"));
    EXPECT_EQ(r.status, 404) << "another product's update";

    // Reported failures do not stop the offer: the updater decides when to give up.
    EXPECT_EQ(Post("/atualizacao.php", Who("11")).body["update_id"], second);

    const std::string status = store->StatusReport();
    const std::vector<std::string> rows = TableRows(status, "Falhas");
    ASSERT_EQ(rows.size(), 2u) << status;
    std::istringstream firstRow(rows[0]);
    std::string id, tipo, count, installations;
    firstRow >> id >> tipo >> count >> installations;
    EXPECT_EQ(id, std::to_string(first));
    EXPECT_EQ(count, "3");
    EXPECT_EQ(installations, "2");
    EXPECT_NE(rows[0].find(" 20 "), std::string::npos) << "the last exit code: " << rows[0];
    EXPECT_NE(rows[0].find("ERRO chave ***\\x0a2026-01-01 forjada\\x1b[2J"), std::string::npos)
        << "the last error, key masked, controls escaped: " << rows[0];
    EXPECT_EQ(status.find(key), std::string::npos);
    EXPECT_NE(rows[1].find("assinatura"), std::string::npos) << rows[1];
}

// publish-update, the command itself: each package the updater refuses is refused with
// the reason and a non-zero exit, and nothing is published.
TEST_P(ServiceTest, PublishUpdateRefusesWhatEveryUpdaterRefuses)
{
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));

    // Enough files with long names that the manifest outgrows what an updater reads (4 MiB).
    std::vector<ZipMember> tooMany;
    const std::string deep = std::string(240, 'a') + "/" + std::string(240, 'b') + "/" + std::string(240, 'c') + "/";
    for (int i = 0; i < 5200; ++i)
        tooMany.push_back({deep + std::string(240, 'n') + std::to_string(i), "", 0});

    struct Case {
        const char* name;
        std::vector<ZipMember> members;
        std::string reason;
    } cases[] = {
        {"not UTF-8", {{"a\xff.txt", "x"}}, "fora de UTF-8"},
        {"control character", {{"a\nb.txt", "x"}}, "caracteres de controle"},
        {"escape sequence", {{"a\x1b[2J.txt", "x"}}, "caracteres de controle"},
        {"backslash", {{"dados\\a.txt", "x"}}, "caractere proibido"},
        {"dot component", {{"./rotulana", "x"}}, "fora da pasta ou ambíguo"},
        {"parent", {{"../rotulana", "x"}}, "fora da pasta ou ambíguo"},
        {"absolute", {{"/etc/rotulana", "x"}}, "absoluto"},
        {"duplicate", {{"rotulana", "a"}, {"rotulana", "b"}}, "item repetido"},
        {"duplicate but for case", {{"Rotulana", "a"}, {"rotulana", "b"}}, "item repetido"},
        {"file and folder", {{"dados", "a"}, {"dados/b.txt", "b"}}, "arquivo e pasta"},
        {"symbolic link", {{"rotulana", "/etc/passwd", 0, 0, false, 0120777}}, "link simbólico"},
        {"encrypted", {{"rotulana", "x", 0, 0x0001}}, "encryption is not supported"},
        {"bzip2", {{"rotulana", "x", 12}}, "Unsupported compression format 12"},
        {"installed update", {{"velmora-update.atual", "99\n"}}, "nome reservado"},
        {"updater log", {{"VelmoraUpdater.log", "x"}}, "nome reservado"},
        {"failure counter", {{"velmora-update.falhas", "x"}}, "nome reservado"},
        {"installation record", {{"velmora-update.registro", "x"}}, "nome reservado"},
        {"manifest in other case", {{"Velmora-Manifest.json", "{}"}}, "nome reservado"},
        {"manifest too large for updaters", tooMany, "velmora-manifest.json grande demais"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir + "/recusado.zip";
        ASSERT_TRUE(WriteFile(src, BuildZip(c.members)));
        const Command run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", src,
                                    "--signing-key", signingKey});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(store->PackageDir())) << "nothing stored";
        fs::remove(src);
    }
    EXPECT_TRUE(TableRows(store->StatusReport(), "Atualizações").empty());
    EXPECT_EQ(Post("/atualizacao.php", Who("1")).body, Json({{"tem_atualizacao", false}})) << "nothing published";

    // Key rotation and the updater itself travel in packages.
    const std::string src = dir + "/aceito.zip";
    ASSERT_TRUE(WriteFile(src, BuildZip({{"rotulana", "novo", 8},
                                         {"VelmoraUpdater", "atualizador", 8},
                                         {"VelmoraUpdater.exe", "MZ", 8},
                                         {"velmora-update.pub", vendor.PublicKeyLine() + "\nchave-nova\n", 0}})));
    const Command run = RunApi({"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", src,
                                "--signing-key", signingKey});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::int64_t id = std::stoll(run.output);
    std::vector<package::PublicKey> keys(1);
    ASSERT_TRUE(package::Base64Decode(vendor.PublicKeyLine(), keys[0]));
    package::VerifiedPackage verified;
    std::string err;
    ASSERT_TRUE(package::VerifyPackage(store->PackageDir() + "/" + store->PackageOf(id), keys, "ETQ_ROTULANA",
                                       id, verified, err))
        << err;
    std::vector<std::string> listed;
    for (const auto& f : verified.manifest.files)
        listed.push_back(f.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"rotulana", "VelmoraUpdater", "VelmoraUpdater.exe", "velmora-update.pub"}));
}

// A key found in the wild: a second key goes out with an update, the leaked one is
// revoked, and from then on refused.
TEST_P(ServiceTest, ALeakedKeyIsReplacedAndRevoked)
{
    const Command added = RunApi({"add-key", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const std::string successor = Trimmed(added.output);
    ASSERT_EQ(successor.size(), 64u) << successor;
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* reason;
    } refusals[] = {
        {"unknown key", {"--chave", std::string(64, 'f')}, 1, "chave não encontrada"},
        {"another product's key", {"--chave", otherKey}, 1, "chave não encontrada"},
        {"unknown id", {"--id", "999"}, 1, "chave não encontrada"},
        {"both", {"--chave", key, "--id", "1"}, 2, "revoke-key precisa"},
        {"neither", {}, 2, "revoke-key precisa"},
        {"id not a number", {"--id", "um"}, 2, "revoke-key precisa"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args{"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Command run = RunApi(args);
        EXPECT_EQ(run.exitCode, r.exitCode);
        EXPECT_NE(run.output.find(r.reason), std::string::npos) << run.output;
    }
    const Command unknownProduct = RunApi({"add-key", "--db", db, "--tipo", "OUTRO"});
    EXPECT_EQ(unknownProduct.exitCode, 1);
    EXPECT_NE(unknownProduct.output.find("produto desconhecido"), std::string::npos) << unknownProduct.output;

    // Revoked from another process: this service has not checked the key yet, so it asks
    // the database and finds it revoked.
    const Command revoked = RunApi({"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA", "--chave", key});
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    for (const char* path : {"/atualizacao.php", "/mensagens.php", "/mensagem_lida.php"}) {
        SCOPED_TRACE(path);
        Json body = Who("1");
        body["ids"] = Json::array();
        const Result r = Post(path, body.dump(), key);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, Json({{"ok", false}, {"erro", "CHAVE_INVALIDA"}}));
        EXPECT_EQ(Post(path, body.dump(), successor).status, 200);
    }
    const Command last = RunApi({"revoke-key", "--db", db, "--tipo", "ETQ_ROTULANA", "--chave", successor});
    EXPECT_EQ(last.exitCode, 1) << "the product would have no key left";
    EXPECT_NE(last.output.find("única chave em uso"), std::string::npos) << last.output;
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);

    // By its id, from the status report; here revoked in this process, which forgets the
    // keys it had checked.
    const std::string third = store->AddKey("ETQ_ROTULANA");
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 200);
    const auto keys = TableRows(RunApi({"status", "--db", db}).output, "Chaves");
    std::string successorId;
    for (const std::string& row : keys)
        if (row.find(Store::HashKey(successor).substr(0, 12)) != std::string::npos)
            successorId = row.substr(0, row.find(' '));
    ASSERT_FALSE(successorId.empty());
    store->RevokeKey("ETQ_ROTULANA", std::nullopt, std::stoll(successorId));
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), successor).status, 401) << "at once";
    EXPECT_EQ(Post("/atualizacao.php", Who("1").dump(), third).status, 200);
    const auto products = TableRows(store->StatusReport(), "Produtos");
    ASSERT_EQ(products.size(), 2u);
    std::istringstream row(products[0]);
    std::string tipo, inUse, revokedCount;
    row >> tipo >> inUse >> revokedCount;
    EXPECT_EQ(tipo + " " + inUse + " " + revokedCount, "ETQ_ROTULANA 1 2");
}

// Key holders can make many installations: status counts them, and lists them only when
// asked; what clients sent is shown escaped.
TEST_P(ServiceTest, StatusSumsUpInstallationsAndListsThemOnRequest)
{
    const auto update = store->PublishUpdate("ETQ_ROTULANA", Package("v1"), std::nullopt, {});
    const auto message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(Post("/atualizacao.php", Who(std::to_string(1000 + i).c_str())).status, 200);
    for (const char* codigo : {"1000", "1001", "1002"})
        ASSERT_EQ(Post("/mensagem_lida.php", {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"ids", {message}}}).status, 200);
    // An error text that would turn the rest of the line around on a terminal.
    const std::string forged = "falhou \u202Eexe.txt\u2066 fim";
    ASSERT_EQ(Post("/atualizacao_falha.php", Failure("1000", update, 10, forged)).status, 200);

    store->FlushSeen(); // what the service writes every two seconds, now
    const Command summary = RunApi({"status", "--db", db});
    ASSERT_EQ(summary.exitCode, 0) << summary.output;
    EXPECT_TRUE(TableRows(summary.output, "Instalações").empty()) << summary.output;
    EXPECT_EQ(summary.output.find("1017"), std::string::npos) << "no installation listed";
    const auto perProduct = TableRows(summary.output, "Instalações por produto");
    ASSERT_EQ(perProduct.size(), 2u) << summary.output;
    std::istringstream row(perProduct[0]);
    std::string tipo, total, recent, fresh;
    row >> tipo >> total >> recent >> fresh;
    EXPECT_EQ(tipo + " " + total + " " + recent + " " + fresh, "ETQ_ROTULANA 25 25 25");
    const auto messages = TableRows(summary.output, "Mensagens");
    ASSERT_EQ(messages.size(), 1u);
    std::istringstream messageRow(messages[0]);
    std::string id, mtipo, to, readBy;
    messageRow >> id >> mtipo >> to >> readBy;
    EXPECT_EQ(readBy, "3") << messages[0];

    const Command all = RunApi({"status", "--db", db, "--todas"});
    ASSERT_EQ(all.exitCode, 0) << all.output;
    EXPECT_EQ(TableRows(all.output, "Instalações").size(), 25u) << all.output;
    EXPECT_EQ(TableRows(all.output, "Leituras").size(), 3u);
    EXPECT_EQ(TableRows(all.output, "Aplicadas").size(), 0u);
    const auto failures = TableRows(all.output, "Falhas por instalação");
    ASSERT_EQ(failures.size(), 1u) << all.output;
    for (const std::string& text : {summary.output, all.output}) {
        EXPECT_NE(text.find("falhou \\xe2\\x80\\xaeexe.txt\\xe2\\x81\\xa6 fim"), std::string::npos) << text;
        EXPECT_EQ(text.find("\u202E"), std::string::npos);
        EXPECT_EQ(text.find("\u2066"), std::string::npos);
    }
}

// The admin commands take the product and installation codes a client could use, nothing else.
TEST_P(ServiceTest, AdminCommandsRefuseCodesNoClientCouldUse)
{
    const std::string zip = Package("v1");
    TestSigner vendor;
    const std::string signingKey = dir + "/assinatura.pem";
    ASSERT_TRUE(vendor.WritePrivateKey(signingKey));
    const std::vector<std::string> publish{"publish-update", "--db", db, "--tipo", "ETQ_ROTULANA", "--zip", zip,
                                           "--signing-key", signingKey, "--codigo", "7"};
    auto publishFor = [&](const std::string& codigo) {
        std::vector<std::string> args = publish;
        args.insert(args.end(), {"--codigo", codigo});
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"lower-case product", {"add-product", "--db", db, "--tipo", "etq_nova"}, "--tipo inválido: etq_nova"},
        {"product of 65 characters", {"add-product", "--db", db, "--tipo", std::string(65, 'A')}, "--tipo inválido"},
        {"product with a blank", {"add-product", "--db", db, "--tipo", "ETQ NOVA"}, "--tipo inválido"},
        {"product turning the text around", {"add-product", "--db", db, "--tipo", "ETQ\u202EAVON"},
         "--tipo inválido: ETQ\\xe2\\x80\\xaeAVON"},
        {"product with a line break", {"add-key", "--db", db, "--tipo", "ETQ_ROTULANA\n"}, "--tipo inválido: ETQ_ROTULANA\\x0a"},
        {"message for a code with a letter", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo", "12a",
                                              "--texto", "t"}, "--codigo inválido: 12a"},
        {"message for a negative code", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo", "-1",
                                         "--texto", "t"}, "--codigo inválido"},
        {"message for full-width digits", {"post-message", "--db", db, "--tipo", "ETQ_ROTULANA", "--codigo",
                                           "\uFF11\uFF12", "--texto", "t"}, "--codigo inválido"},
        {"update for 21 digits", publishFor(std::string(21, '9')), "--codigo inválido"},
        {"update for an empty code", publishFor(""), "--codigo inválido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Command run = RunApi(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    }
    const std::string status = store->StatusReport();
    EXPECT_EQ(TableRows(status, "Produtos").size(), 2u) << status;
    EXPECT_TRUE(TableRows(status, "Mensagens").empty()) << status;
    EXPECT_TRUE(TableRows(status, "Atualizações").empty()) << status;
    const Command accepted = RunApi(publishFor("4294967295"));
    EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::ValuesIn(kBackends), BackendName);
