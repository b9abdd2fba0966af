// Installations that do not finish: killed runs undone by the next, refusals and failing
// new programs rolled back, records set aside, files on disk before the backups go.
#include "tests/updater/updater_run_fixture.h"

using namespace velmora::testsupport;
using namespace velmora::updater;

TEST_F(UpdaterRunTest, KilledAnywhereTheNextRunLeavesNoMixedFolder)
{
    // Many files, so that a kill can land between two of them; the last one is blocked by a
    // folder, which keeps the installer retrying until the kill.
    std::vector<ZipMember> many;
    for (int i = 0; i < 12; ++i)
        many.push_back({"dados/arquivo" + std::to_string(10 + i) + ".txt", "novo " + std::to_string(i), 8});
    many.push_back({"rotulana", kNewProgram, 8, 0, false, 0100755});
    many.push_back({"zz/ocupado.txt", "último", 8});
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    fs::create_directories(app + "dados");
    for (int i = 0; i < 12; ++i)
        WriteFile(app + "dados/arquivo" + std::to_string(10 + i) + ".txt", "velho " + std::to_string(i));

    many.push_back({"dados/grande.bin", std::string(64 << 20, '\0'), 8}); // slows the extraction down
    package = SignedZip(many, "ETQ_ROTULANA", 7, signer);
    const auto old = Snapshot();

    struct Case {
        const char* name;
        std::string marker; // the log line after which the kill comes
        bool blockLastFile;
    } cases[] = {
        {"during the download", "Baixando ZIP...", false},
        {"during the extraction", "Extraindo ZIP no TEMP...", false},
        {"during the installation", "Atualizado: " + app + "dados/arquivo15.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        stallPackage = c.marker == "Baixando ZIP...";
        if (c.blockLastFile) // a folder where the package has a file keeps the installer retrying
            fs::create_directories(app + "zz/ocupado.txt");
        const pid_t pid = StartProgram(Args());
        ASSERT_TRUE(WaitForLogLine(c.marker)) << c.marker;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        stallPackage = false;
        if (c.blockLastFile) {
            EXPECT_TRUE(fs::exists(app + "velmora-update.registro")) << "the record is left behind";
            EXPECT_EQ(ReadFile(app + "dados/arquivo10.txt"), "novo 0") << "the kill did land mid-installation";
            // The next run undoes it first; the obstacle still fails it, and nothing is mixed.
            EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Install));
            EXPECT_EQ(Snapshot(), old);
            fs::remove_all(app + "zz");
        }
        EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(ReadFile(app + "dados/arquivo" + std::to_string(10 + i) + ".txt"), "novo " + std::to_string(i));
        EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
        EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
        for (const auto& e : fs::recursive_directory_iterator(app))
            EXPECT_EQ(e.path().string().find(".velmora-old-"), std::string::npos) << e.path();
        // Back to the old version for the next case.
        for (const auto& e : fs::directory_iterator(app))
            if (e.path().filename() != "VelmoraUpdater")
                fs::remove_all(e.path());
        for (const auto& [path, content] : old) {
            fs::create_directories(fs::path(path).parent_path());
            WriteFile(path, content);
        }
        ::chmod((app + "rotulana").c_str(), 0755);
    }
}

TEST_F(UpdaterRunTest, ARefusalMidInstallationPutsEveryFileBack)
{
    std::vector<ZipMember> files{{"a.txt", "novo a", 8}, {"b/c.txt", "novo c", 8}, {"b/novo.txt", "novo", 8},
                                 {"config.ini", "novo ini", 8}, {"x.dat", "novo x", 8}, {"x.dat.old", "do pacote", 8},
                                 {"z/ocupado.txt", "novo z", 8}};
    package = SignedZip(files, "ETQ_ROTULANA", 7, signer);
    WriteFile(app + "a.txt", "velho a");
    fs::create_directories(app + "b");
    WriteFile(app + "b/c.txt", "velho c");
    WriteFile(app + "config.ini", "velho ini");
    WriteFile(app + "config.ini.old", "do usuário");
    WriteFile(app + "x.dat", "velho x");
    fs::create_directories(app + "z/ocupado.txt"); // a folder where the package has a file
    const auto before = Snapshot();
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Install));
    EXPECT_EQ(Snapshot(), before) << "byte for byte as before";
    EXPECT_FALSE(fs::exists(app + "b/novo.txt"));
    EXPECT_TRUE(fs::is_directory(app + "z/ocupado.txt"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.atual"));

    // Without the obstacle, the same package installs whole, and the user's files stay.
    fs::remove(app + "z/ocupado.txt");
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(app + "x.dat"), "novo x");
    EXPECT_EQ(ReadFile(app + "x.dat.old"), "do pacote");
    EXPECT_EQ(ReadFile(app + "config.ini"), "novo ini");
    EXPECT_EQ(ReadFile(app + "config.ini.old"), "do usuário");
    EXPECT_EQ(ReadFile(app + "z/ocupado.txt"), "novo z");
}

// A record planted by another user names a file outside the folder: the run moves it
// aside unobeyed, tells the vendor, and installs the update.
TEST_F(UpdaterRunTest, ARefusedRecordIsSetAsideReportedAndTheRunGoesOn)
{
    const std::string outside = root + "/fora.txt";
    WriteFile(outside, "the administrator's file");
    WriteFile(outside + ".velmora-old-7", "the attacker's content");
    const std::string planted = R"({"update_id":7,"estado":"instalando","pastas_novas":[],"arquivos":[)"
                                R"({"alvo":"../fora.txt","copia":"../fora.txt.velmora-old-7","novo":false}]})";
    WriteFile(app + "velmora-update.registro", planted);
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(outside), "the administrator's file");
    EXPECT_EQ(ReadFile(app + "velmora-update.registro.recusado"), planted);
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    EXPECT_FALSE(fs::exists(app + "velmora-update.falhas")) << "not a failed run of the update";
    const auto lines = LogLines();
    const auto refused = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("ERRO: registro de instalação recusado: alvo: ", 0) == 0;
    });
    ASSERT_NE(refused, lines.end());
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1/atualizacao_falha.php");
    const auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["codigo_saida"], ToInt(ExitCode::Record));
    EXPECT_EQ(body["erro"], *refused);
    EXPECT_EQ(reqs[2].target, "/v1/atualizacao_marcar.php");
}

// Every installed file, and the folders holding them, are on disk before the record says
// the installation is finished and the backups go (seen in the real program's calls).
TEST_F(UpdaterRunTest, InstalledFilesAreOnDiskBeforeTheBackupsGo)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string trace = root + "/trace.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> args{"strace", "-f", "-y", "-qq", "-o", trace, "-e",
                                      "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                                      app + "VelmoraUpdater"};
        for (const std::string& a : Args())
            args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("TEMP", temp.c_str(), 1);
        // LeakSanitizer cannot work under ptrace: a sanitizer build checks leaks elsewhere.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
        ::execvp("strace", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), ToInt(ExitCode::Done));
    std::vector<std::string> calls;
    {
        std::istringstream in(ReadFile(trace));
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
    }
    // The first call of kind that names what.
    auto first = [&](const std::string& kind, const std::string& what) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].find(kind) != std::string::npos && calls[i].find(what) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    const long backupGone = first("unlink", "rotulana.velmora-old-7\"");
    long finished = -1; // the record's second replacement: "concluido"
    for (std::size_t i = 0, n = 0; i < calls.size(); ++i)
        if (calls[i].find("rename") != std::string::npos && calls[i].find("velmora-update.registro.novo") != std::string::npos
            && ++n == 2)
            finished = static_cast<long>(i);
    ASSERT_GE(backupGone, 0) << ReadFile(trace);
    ASSERT_GE(finished, 0) << ReadFile(trace);
    const std::string folder = app.substr(0, app.size() - 1);
    for (const std::string& path : {app + "rotulana", app + "modelos/padrao.zpl", folder, app + "modelos"}) {
        const long flushed = first("fsync(", "<" + path + ">");
        SCOPED_TRACE(path);
        EXPECT_GE(flushed, 0);
        EXPECT_LT(flushed, finished);
        EXPECT_LT(flushed, backupGone);
    }
}

// The record of a run killed mid-installation is undone only once the label program has
// let go of its files (on Windows, a program still closing keeps its files).
TEST_F(UpdaterRunTest, AKilledRunIsUndoneOnlyAfterTheProgramEnded)
{
    fs::rename(app + "rotulana", app + "rotulana.velmora-old-7");
    WriteFile(app + "rotulana", "half of the new program");
    WriteFile(app + "velmora-update.registro", R"({"update_id":7,"estado":"instalando","pastas_novas":[],)"
                                               R"("arquivos":[{"alvo":"rotulana","copia":"rotulana.velmora-old-7","novo":false}]})");
    lockHolder = HoldProgramLock();
    // The program ends once the run waits for it.
    waitTimeoutMs = 60000;
    std::thread programEnds([&] {
        WaitForLogLine("Aguardando EXE liberar (app fechar de verdade)...");
        ::kill(lockHolder, SIGKILL);
    });
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    programEnds.join();
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    const auto lines = LogLines();
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("EXE liberado (unlock OK)."), at("Desfazendo instalação interrompida da atualização 7..."));
    EXPECT_LT(at("Instalação interrompida desfeita."), at("Baixando ZIP..."));
}

// The relaunched program is watched: one that fails while watched takes the update back
// with it; one that lives through the watch, or that its user closes, keeps it.
TEST_F(UpdaterRunTest, ANewProgramThatFailsWhileWatchedIsRolledBack)
{
    const std::string go = root + "/go";
    // Each program notes its start; the new one, when it waits, does so until the test says go.
    WriteFile(app + "rotulana", "#!/bin/sh\necho velho >> relaunched.txt\n");
    ::chmod((app + "rotulana").c_str(), 0755);
    WriteFile(app + "velmora-update.atual", "6\n");
    WriteFile(app + "modelos/padrao.zpl", "^XA^FDvelho^FS^XZ");
    const std::string waitForGo = "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  + "rm -f '" + go + "'\n";
    struct Case {
        const char* name;
        std::string program;    // the new label program's script after its start note
        std::uint32_t watchMs;
        std::string error;      // "" : healthy
    } cases[] = {
        {"exits 1 at once", "exit 1\n", 20000, "terminou com código 1"},
        {"crashes", "kill -s SEGV $$\n", 20000, "terminou pelo sinal " + std::to_string(SIGSEGV)},
        {"closed by its user", "exit 0\n", 20000, ""},
        {"still running when the watch ends, fails later", waitForGo + "exit 1\n", 300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app + "velmoraupdater.log");
        fs::remove(app + "relaunched.txt");
        const std::string newProgram = "#!/bin/sh\necho novo >> relaunched.txt\n" + c.program;
        package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755},
                             {"modelos/padrao.zpl", "^XA^FDnovo^FS^XZ", 8},
                             {"leiame.txt", "novo", 8}},
                            "ETQ_ROTULANA", 7, signer);
        const auto before = Snapshot();
        const std::size_t requestsBefore = server->Requests().size();
        watchMs = c.watchMs;

        const int rc = RunInProcess(Args());
        if (c.program == waitForGo + "exit 1\n") {
            WriteFile(go, "");
            WaitUntil([&] { return !fs::exists(go); }); // until the new program saw it and ends
        }
        const auto lines = LogLines();
        const auto reqs = server->Requests();
        ASSERT_GE(reqs.size(), requestsBefore + 2);
        EXPECT_EQ(reqs[requestsBefore].target, "/pacote.zip");
        EXPECT_EQ(reqs[requestsBefore + 1].target, "/v1/atualizacao_marcar.php") << "the applied report comes first";
        EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
        for (const auto& e : fs::recursive_directory_iterator(app))
            EXPECT_EQ(e.path().string().find(".velmora-"), std::string::npos) << e.path();

        if (c.error.empty()) {
            EXPECT_EQ(rc, ToInt(ExitCode::Done));
            EXPECT_EQ(lines.back(), "Finalizado com sucesso.");
            EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
            EXPECT_EQ(ReadFile(app + "modelos/padrao.zpl"), "^XA^FDnovo^FS^XZ");
            EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
            EXPECT_EQ(reqs.size(), requestsBefore + 2) << "no failure report";
            EXPECT_EQ(WaitForFile(app + "relaunched.txt"), "novo\n");
        } else {
            const std::string line = "ERRO: programa novo não iniciou: " + c.error;
            EXPECT_EQ(rc, ToInt(ExitCode::NewProgram));
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Atualização desfeita."), lines.end());
            EXPECT_EQ(Snapshot(), before) << "byte for byte as before the update";
            EXPECT_FALSE(fs::exists(app + "leiame.txt"));
            EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "6\n") << "no applied update recorded";
            EXPECT_EQ(velmora::package::FailedRuns(app, 7), 1);
            ASSERT_EQ(reqs.size(), requestsBefore + 3);
            EXPECT_EQ(reqs.back().target, "/v1/atualizacao_falha.php");
            const auto body = nlohmann::json::parse(reqs.back().body);
            EXPECT_EQ(body["update_id"], 7);
            EXPECT_EQ(body["codigo_saida"], 22);
            EXPECT_EQ(body["erro"], line);
            // The old program is started again, once the new one has failed.
            WaitUntil([&] { return ReadFile(app + "relaunched.txt") == "novo\nvelho\n"; });
            EXPECT_EQ(ReadFile(app + "relaunched.txt"), "novo\nvelho\n");
        }
        // Back to the old version for the next case.
        fs::remove(app + "leiame.txt");
        WriteFile(app + "rotulana", "#!/bin/sh\necho velho >> relaunched.txt\n");
        WriteFile(app + "modelos/padrao.zpl", "^XA^FDvelho^FS^XZ");
        WriteFile(app + "velmora-update.atual", "6\n");
        velmora::package::ClearFailedRuns(app);
    }
}

// A run killed while it watches leaves the new files in place, their backups beside them
// and the record of an installation under way, with no applied update recorded: the next
// run puts the old files back first, then installs again.
TEST_F(UpdaterRunTest, ARunKilledWhileWatchingIsUndoneByTheNext)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string go = root + "/go";
    const std::string newProgram = "#!/bin/sh\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                   + "i=$((i+1)); done\nrm -f '" + go + "'\nexit 0\n";
    const auto Go = [&] { // lets the new program end, and waits until it saw that
        WriteFile(go, "");
        WaitUntil([&] { return !fs::exists(go); });
    };
    package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755}, {"leiame.txt", "novo", 8}}, "ETQ_ROTULANA",
                        7, signer);
    const auto before = Snapshot();
    const pid_t pid = StartProgram(Args());
    ASSERT_TRUE(WaitForLogLine("Relaunch: " + app + "rotulana"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Go(); // the orphaned new program ends

    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_TRUE(fs::exists(app + "rotulana.velmora-old-7"));
    EXPECT_NE(ReadFile(app + "velmora-update.registro").find("\"instalando\""), std::string::npos);
    EXPECT_FALSE(fs::exists(app + "velmora-update.atual"));

    // A next run that fails at its download has undone it first: the folder as before.
    packageStatus = 404;
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Download));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(fs::exists(app + "leiame.txt"));

    packageStatus = 200;
    watchMs = 300;
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    Go();
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}

// The new program may hand over to a newer update while it is watched: the run it starts
// waits until the watching run has finished, instead of being turned away.
TEST_F(UpdaterRunTest, ARunStartedWhileTheProgramIsWatchedWaitsItsTurn)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string go = root + "/go";
    const std::string newProgram = "#!/bin/sh\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                   + "i=$((i+1)); done\nexit 0\n";
    package = SignedZip({{"rotulana", newProgram, 8, 0, false, 0100755}}, "ETQ_ROTULANA", 7, signer);
    const pid_t watcher = StartProgram(Args());
    ASSERT_TRUE(WaitForLogLine("Relaunch: " + app + "rotulana"));
    std::thread closeProgram([&] {
        // Once the second run waits, the program closes itself, as for a hand-over.
        WaitForLogLine("Aguardando a outra execução do atualizador terminar...");
        WriteFile(go, "");
    });
    waitTimeoutMs = 15000;
    const int second = RunInProcess(Args());
    closeProgram.join();
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ToInt(ExitCode::Done));
    EXPECT_EQ(second, ToInt(ExitCode::Done));
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Aguardando a outra execução do atualizador terminar..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Atualização 7 já instalada; falta só marcar aplicada."),
              lines.end());
    EXPECT_EQ(ReadFile(app + "rotulana"), newProgram);
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}
