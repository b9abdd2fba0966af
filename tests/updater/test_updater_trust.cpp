// What a run refuses: packages the vendor did not sign, a folder another run holds, what
// other users can change under an elevated run, a file changed while the run waits.
#include "tests/updater/updater_run_fixture.h"

using namespace velmora::testsupport;
using namespace velmora::updater;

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
             // Its request is in before the count the second run is measured against.
             ASSERT_TRUE(WaitUntil([&] { return RequestsFor("/pacote.zip") >= 1; }));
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
    lockHolder = HoldProgramLock();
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
