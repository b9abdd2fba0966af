// Waiting for the executable and installing files, with real faults: a process holding
// the lock, a folder the user may not write, a source that cannot be read.
#include "platform/file_ops.h"
#include "updater/install.h"
#include "updater/journal.h"
#include "updater/log.h"
#include "tests/support/log_lines.h"
#include "package/package_crypto.h"
#include "tests/support/unprivileged.h"
#include "updater/wait_unlock.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora::updater;
using velmora::Status;

using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class UpdaterFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeSharedTempDir("velmora-inst");
        exe = dir + "/rotulana";
        WriteFile(exe, "old program");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> LogLines() { return LogMessages(dir + "/velmoraupdater.log"); }

    // A child that holds the program's lock as the running label program does.
    pid_t HoldLock(int holdMs)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(exe.c_str(), O_RDONLY);
            ::flock(fd, LOCK_SH);
            ::usleep(static_cast<useconds_t>(holdMs) * 1000);
            ::_exit(0);
        }
        // Until the child holds it, the probe would succeed.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until; ::usleep(5000)) {
            int fd = ::open(exe.c_str(), O_RDONLY);
            bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (held)
                break;
        }
        return pid;
    }

    std::string dir, exe;
};

} // namespace

TEST_F(UpdaterFilesTest, WaitOutcomes)
{
    const TLog log(dir + "/velmoraupdater.log");
    std::string err;

    auto t0 = Clock::now();
    EXPECT_TRUE(WaitForExeUnlock(exe, 60000, err, log));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(150)) << "free: no pause";

    pid_t holder = HoldLock(1000);
    t0 = Clock::now();
    EXPECT_TRUE(WaitForExeUnlock(exe, 60000, err, log));
    const auto waited = Clock::now() - t0;
    EXPECT_GT(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    ::waitpid(holder, nullptr, 0);

    holder = HoldLock(5000);
    EXPECT_FALSE(WaitForExeUnlock(exe, 500, err, log));
    EXPECT_EQ(err, "Timeout aguardando EXE liberar: rotulana");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    WriteFile(exe + ".__locktest", "leftover");
    EXPECT_FALSE(WaitForExeUnlock(exe, 0, err, log));
    EXPECT_EQ(ReadFile(exe + ".__locktest"), "leftover");
    EXPECT_EQ(ReadFile(exe), "old program");
    fs::remove(exe + ".__locktest");

    EXPECT_TRUE(WaitForExeUnlock(dir + "/ausente", 60000, err, log));
    EXPECT_TRUE(WaitForExeUnlock(dir, 60000, err, log)) << "a folder counts as missing";
    EXPECT_EQ(err, "");

    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "EXE liberado (unlock OK).",
                              "EXE liberado (unlock OK).",
                              "WARN: Timeout aguardando EXE liberar: rotulana",
                              "WARN: Timeout aguardando EXE liberar: rotulana",
                              "WARN: EXE não existe para aguardar unlock: " + dir + "/ausente",
                              "WARN: EXE não existe para aguardar unlock: " + dir,
                          }));
}

// A run killed between the probe's two renames left the program under the probe name.
// It goes back only where the program's own name is free.
TEST_F(UpdaterFilesTest, AProbeLeftByAKilledRunIsPutBack)
{
    const TLog log(dir + "/velmoraupdater.log");
    const std::string probe = exe + ".__locktest";
    struct Case {
        const char* name;
        bool programThere;   // something has the program's own name
        bool probeIsFolder;
        std::string program; // what is under the program's name afterwards ("" : nothing)
        std::string left;    // what is under the probe name afterwards ("" : nothing)
    } cases[] = {
        {"program missing", false, false, "probed program", ""},
        {"program there too", true, false, "seller's file", "probed program"},
        {"a folder under the probe name", false, true, "", "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(exe);
        fs::remove_all(probe);
        if (c.probeIsFolder)
            fs::create_directories(probe);
        else
            WriteFile(probe, "probed program");
        if (c.programThere)
            WriteFile(exe, "seller's file");
        EXPECT_EQ(RestoreProbedExe(exe, log), c.program == "probed program");
        EXPECT_EQ(fs::exists(exe) ? ReadFile(exe) : "", c.program);
        EXPECT_EQ(fs::is_directory(probe) ? "folder" : fs::exists(probe) ? ReadFile(probe) : "", c.left);
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{"EXE devolvido ao seu nome (teste de bloqueio interrompido): " + exe});
}

TEST_F(UpdaterFilesTest, InstallsNewReplacedAndNestedFiles)
{
    const std::string src = dir + "/extract/";
    const std::string app = dir + "/app/";
    fs::create_directories(src + "plugins/zpl");
    fs::create_directories(app);
    WriteFile(src + "rotulana", "new program");
    ::chmod((src + "rotulana").c_str(), 0644);
    WriteFile(src + "novo.txt", "new file");
    WriteFile(src + "plugins/zpl/driver.so", "driver");
    WriteFile(app + "rotulana", "old program");
    ::chmod((app + "rotulana").c_str(), 0755);
    // The user's own files, whatever their names, are not the run's backups.
    WriteFile(app + "rotulana.old", "the user's copy");
    WriteFile(app + "rotulana.velmora-old-7", "another file of the user's");
    WriteFile(app + "fica.txt", "not in the package");

    const TLog log(dir + "/velmoraupdater.log");
    const Status installed = CopyExtractedToAppDir(src, app, log, 3, 10, 7);
    EXPECT_TRUE(installed.ok()) << installed.text();
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");
    EXPECT_TRUE((fs::status(app + "rotulana").permissions() & fs::perms::owner_exec) != fs::perms::none)
        << "keeps the executable bit of the file it replaces";
    EXPECT_EQ(ReadFile(app + "rotulana.old"), "the user's copy");
    EXPECT_EQ(ReadFile(app + "rotulana.velmora-old-7"), "another file of the user's");
    EXPECT_FALSE(fs::exists(app + "rotulana.velmora-old-7.2")) << "the run's backup is gone after the commit";
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_EQ(ReadFile(app + "novo.txt"), "new file");
    EXPECT_EQ(ReadFile(app + "plugins/zpl/driver.so"), "driver");
    EXPECT_EQ(ReadFile(app + "fica.txt"), "not in the package");
    auto lines = LogLines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Atualizado: " + app + "novo.txt",
                                               "Atualizado: " + app + "plugins/zpl/driver.so",
                                               "Atualizado: " + app + "rotulana"}));
}

TEST_F(UpdaterFilesTest, FailuresKeepTheOldContent)
{
    const std::string src = dir + "/extract/";
    const std::string app = dir + "/app/";
    fs::create_directories(src);
    fs::create_directories(app);
    ::chmod(app.c_str(), 0777);
    WriteFile(app + "rotulana", "old program");
    ::chmod((app + "rotulana").c_str(), 0666);
    const std::string bak = app + "rotulana.velmora-old-7";

    // A source that cannot be read: every attempt puts the old file back.
    WriteFile(src + "rotulana", "new program");
    ::chmod((src + "rotulana").c_str(), 0000);
    std::string err;
    int rc = RunUnprivileged(
        [&](std::string& text) { return TryReplaceFile(src + "rotulana", app + "rotulana", bak, text, 3, 10) ? 1 : 0; },
        err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "Falha ao copiar \"" + src + "rotulana\" -> \"" + app + "rotulana\": Unable to open file \"" + src +
                       "rotulana\": Permission denied");
    EXPECT_EQ(ReadFile(app + "rotulana"), "old program");
    EXPECT_FALSE(fs::exists(bak));

    // A backup an earlier attempt made is the old content: it stays until the whole update is in.
    fs::rename(app + "rotulana", bak);
    ::chmod((src + "rotulana").c_str(), 0644);
    EXPECT_TRUE(TryReplaceFile(src + "rotulana", app + "rotulana", bak, err, 1, 10)) << err;
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");
    EXPECT_EQ(ReadFile(bak), "old program");
    fs::rename(bak, app + "rotulana");

    // A target another user owns in a sticky folder cannot be moved aside, for every attempt;
    // what was installed before it is taken back.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the files two owners";
    WriteFile(src + "a-primeiro.txt", "new first");
    WriteFile(app + "a-primeiro.txt", "old first");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((app + "a-primeiro.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(app.c_str(), 01777);
    const TLog log(dir + "/velmoraupdater.log");
    const auto t0 = Clock::now();
    rc = RunUnprivileged(
        [&](std::string& text) { return CopyExtractedToAppDir(src, app, log, 4, 50, 7).Report(text) ? 1 : 0; },
        err);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200)) << "the whole retry budget";
    EXPECT_EQ(err, "Falha substituindo \"" + app + "rotulana\": Arquivo em uso (não renomeou): " + app + "rotulana");
    EXPECT_EQ(ReadFile(app + "rotulana"), "old program");
    EXPECT_EQ(ReadFile(app + "a-primeiro.txt"), "old first");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(app))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a-primeiro.txt", "rotulana"})) << "no backup, record or new file left";
    ::chmod(app.c_str(), 0755);
}

TEST_F(UpdaterFilesTest, FoldersAreCreatedOrRefused)
{
    std::string err = "old";
    EXPECT_TRUE(SafeForceDirectories(dir + "/a/b/c", err));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(SafeForceDirectories(dir + "/a/b/c", err));
    WriteFile(dir + "/arquivo", "x");
    EXPECT_FALSE(SafeForceDirectories(dir + "/arquivo/sub", err));
    EXPECT_EQ(err, "ForceDirectories retornou False: Not a directory") << "the system's reason follows";
    EXPECT_FALSE(SafeForceDirectories("", err));
    EXPECT_FALSE(err.empty());
}

TEST_F(UpdaterFilesTest, RemovingTemporaryFilesNeverFollowsALink)
{
    // The run's folder holds links to a victim's folder and file, at the top and deeper.
    const std::string victim = dir + "/victim/";
    fs::create_directories(victim + "sub");
    WriteFile(victim + "sub/documento.txt", "keep me");
    const std::string run = dir + "/velmora_update_7_0123456789abcdef/";
    fs::create_directories(run + "nested");
    WriteFile(run + "nested/a.txt", "x");
    fs::create_directory_symlink(victim, run + "pasta-link");
    fs::create_directory_symlink(victim + "sub", run + "nested/sub-link");
    fs::create_symlink(victim + "sub/documento.txt", run + "arquivo-link");
    fs::create_directory_symlink(victim, dir + "link-only");

    std::string err;
    EXPECT_TRUE(velmora::platform::RemoveTree(run, err)) << err;
    EXPECT_TRUE(velmora::platform::RemoveTree(dir + "link-only/", err)) << err << " (the trailing / must not matter)";
    EXPECT_TRUE(velmora::platform::RemoveTree(dir + "nada", err)) << "nothing there is success";
    EXPECT_FALSE(fs::exists(run));
    EXPECT_FALSE(fs::is_symlink(dir + "link-only"));
    EXPECT_EQ(ReadFile(victim + "sub/documento.txt"), "keep me");
}

TEST_F(UpdaterFilesTest, InstallerFailuresAreNeverQuiet)
{
    const std::string app = dir + "/app/";
    fs::create_directories(app);
    const TLog log(dir + "/velmoraupdater.log");

    // An extraction folder that cannot be read installs nothing, and says so.
    const Status unread = CopyExtractedToAppDir(dir + "/sumiu/", app, log, 1, 1, 7);
    EXPECT_FALSE(unread.ok());
    EXPECT_EQ(unread.text().rfind("Falha lendo a pasta extraída \"" + dir + "/sumiu/\": ", 0), 0u) << unread.text();

    // A read that stops short keeps its system reason.
    std::string err;
    EXPECT_FALSE(CopyFileSimple(app, dir + "/copia", err));
    EXPECT_EQ(err, "Stream read error: Is a directory");

    // A backup that cannot be put back keeps the record for the next run, which then
    // restores it once the way is clear.
    WriteFile(app + "a.txt.velmora-old-7", "old a");
    fs::create_directories(app + "a.txt/dentro");
    const InstallJournal journal{7, false, {}, {{"a.txt", "a.txt.velmora-old-7", false}}, {}};
    ASSERT_TRUE(WriteJournal(app, journal, err)) << err;
    EXPECT_FALSE(UndoInstall(app, journal, err));
    EXPECT_EQ(err, "não foi possível restaurar \"" + app + "a.txt\" de \"" + app + "a.txt.velmora-old-7\"");
    EXPECT_TRUE(fs::exists(app + "velmora-update.registro"));
    EXPECT_FALSE(RecoverInterruptedInstall(app, log, err));
    fs::remove_all(app + "a.txt");
    EXPECT_TRUE(RecoverInterruptedInstall(app, log, err)) << err;
    EXPECT_EQ(ReadFile(app + "a.txt"), "old a");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}

namespace {

// Every file and link below root with its content (a link: where it points).
std::map<std::string, std::string> Tree(const std::string& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (it->is_symlink())
            out[path] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[path] = ReadFile(path);
        else
            out[path] = "(pasta)";
    }
    return out;
}

std::string Record(const std::string& state, const std::string& files, const std::string& folders = "[]",
                   const std::string& id = "7")
{
    return "{\"update_id\":" + id + ",\"estado\":\"" + state + "\",\"pastas_novas\":" + folders
           + ",\"arquivos\":" + files + "}";
}

} // namespace

// A record planted by another user, or damaged, names files outside the folder or not the
// run's own: it is moved aside, logged and never obeyed, and the run goes on.
TEST_F(UpdaterFilesTest, RecordsThatAreNotARunsOwnAreNeverObeyed)
{
    const std::string app = dir + "/app/", outside = dir + "/fora/";
    fs::create_directories(app);
    fs::create_directories(outside + "vazia");
    WriteFile(outside + "alvo.txt", "the administrator's file");
    WriteFile(outside + "alvo.txt.velmora-old-7", "the attacker's content");
    WriteFile(outside + "registro", Record("instalando", R"([{"alvo":"a.txt","copia":"a.txt.velmora-old-7","novo":true}])"));
    WriteFile(app + "a.txt", "the seller's file");
    const TLog log(dir + "/velmoraupdater.log");

    struct Case {
        const char* name;
        std::string record;
        std::string reason; // how the logged line begins after "ERRO: registro de instalação "
    } cases[] = {
        {"a target above the folder",
         Record("instalando", R"([{"alvo":"../fora/alvo.txt","copia":"../fora/alvo.txt.velmora-old-7","novo":false}])"),
         "recusado: alvo: nome de item recusado no pacote (fora da pasta"},
        {"an absolute target",
         Record("instalando", "[{\"alvo\":\"" + outside + "alvo.txt\",\"copia\":\"" + outside
                                  + "alvo.txt.velmora-old-7\",\"novo\":false}]"),
         "recusado: alvo: nome de item absoluto"},
        {"a backslash path", Record("instalando", R"([{"alvo":"..\\fora\\alvo.txt","copia":"..\\fora\\alvo.txt.velmora-old-7","novo":true}])"),
         "recusado: alvo: nome de item com caractere proibido"},
        {"an empty component", Record("instalando", R"([{"alvo":"sub//a.txt","copia":"sub//a.txt.velmora-old-7","novo":true}])"),
         "recusado: alvo: nome de item recusado no pacote (fora da pasta"},
        {"a backup that is another file",
         Record("instalando", R"([{"alvo":"a.txt","copia":"../fora/alvo.txt","novo":false}])"),
         "recusado: cópia \"../fora/alvo.txt\" não é a do alvo \"a.txt\""},
        {"a backup of another update", Record("instalando", R"([{"alvo":"a.txt","copia":"a.txt.velmora-old-8","novo":false}])"),
         "recusado: cópia \"a.txt.velmora-old-8\" não é a do alvo"},
        {"a finished record removing a file above",
         Record("concluido", R"([{"alvo":"x","copia":"../fora/alvo.txt","novo":false}])"), "recusado: cópia"},
        {"a finished record with a junk number", Record("concluido", "[]", "[]", "99999999999"),
         "recusado: update_id fora da faixa: 99999999999"},
        {"a new folder above the folder", Record("instalando", "[]", R"(["../fora/vazia"])"),
         "recusado: pasta: nome de item recusado no pacote (fora da pasta"},
        {"a reserved name", Record("instalando", R"([{"alvo":"velmora-update.atual","copia":"velmora-update.atual.velmora-old-7","novo":true}])"),
         "recusado: alvo: nome reservado"},
        {"a discarded name that is only the tag, with no name before it",
         R"({"update_id":7,"estado":"instalando","pastas_novas":[],"arquivos":[],"descartados":[".velmora-descartado-7"]})",
         "recusado: descartado fora do padrão: \".velmora-descartado-7\""},
        {"the same, with a count",
         R"({"update_id":7,"estado":"instalando","pastas_novas":[],"arquivos":[],"descartados":[".velmora-descartado-123.2"]})",
         "recusado: descartado fora do padrão"},
        {"not JSON", "{\"update_id\": 7, \"estado\"", "ilegível: "},
        {"larger than any run writes", "{\"update_id\":7" + std::string(9 << 20, ' ') + "}", "ilegível: maior que"},
        {"a link to a record elsewhere", "", "ilegível: Unable to open file"},
    };
    const std::string record = app + "velmora-update.registro";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir + "/velmoraupdater.log");
        if (c.record.empty())
            fs::create_symlink(outside + "registro", record);
        else
            WriteFile(record, c.record);
        std::map<std::string, std::string> before = Tree(dir);
        before.erase(dir + "/velmoraupdater.log");
        std::string err, line;
        EXPECT_TRUE(RecoverInterruptedInstall(app, log, err, &line)) << err;
        const std::string start = "ERRO: registro de instalação " + c.reason;
        EXPECT_EQ(line.substr(0, start.size()), start) << line;
        EXPECT_NE(line.find("movido para \"" + app + "velmora-update.registro.recusado\""), std::string::npos) << line;
        EXPECT_EQ(LogLines(), std::vector<std::string>{line});
        // Only the record moved: not one file in or outside the folder changed.
        auto after = Tree(dir);
        after.erase(dir + "/velmoraupdater.log");
        before[app + "velmora-update.registro.recusado"] = before[record];
        before.erase(record);
        EXPECT_EQ(after, before);
        fs::remove(app + "velmora-update.registro.recusado");
    }
    // A second one does not take the place of the first.
    WriteFile(record, "x");
    WriteFile(app + "velmora-update.registro.recusado", "the first");
    std::string err, line;
    EXPECT_TRUE(RecoverInterruptedInstall(app, log, err, &line));
    EXPECT_EQ(ReadFile(app + "velmora-update.registro.recusado"), "the first");
    EXPECT_EQ(ReadFile(app + "velmora-update.registro.recusado.2"), "x");
}

// A link planted at a subfolder of the application folder, before or during the
// installation, is never written through, and the undo does not reach behind it either.
TEST_F(UpdaterFilesTest, ALinkPlantedInTheFolderIsNeverFollowed)
{
    const std::string src = dir + "/extract/", app = dir + "/app/", outside = dir + "/fora/";
    fs::create_directories(src + "modelos");
    fs::create_directories(app);
    fs::create_directories(outside);
    WriteFile(src + "modelos/padrao.zpl", "new template");
    WriteFile(outside + "padrao.zpl", "the administrator's file");
    fs::create_directory_symlink(outside, app + "modelos");
    const auto outsideBefore = Tree(outside);
    const TLog log(dir + "/velmoraupdater.log");

    // Planted before the run.
    EXPECT_FALSE(CopyExtractedToAppDir(src, app, log, 2, 10, 7).ok());
    EXPECT_EQ(Tree(outside), outsideBefore);
    EXPECT_TRUE(fs::is_symlink(app + "modelos"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));

    // The record of a run that installed there before the link came: the undo stays out.
    std::string err;
    WriteFile(app + "velmora-update.registro",
              Record("instalando", R"([{"alvo":"modelos/padrao.zpl","copia":"modelos/padrao.zpl.velmora-old-7","novo":true}])"));
    WriteFile(outside + "padrao.zpl.velmora-old-7", "what the backup would be");
    EXPECT_TRUE(RecoverInterruptedInstall(app, log, err)) << err;
    EXPECT_EQ(ReadFile(outside + "padrao.zpl"), "the administrator's file");
    EXPECT_EQ(ReadFile(outside + "padrao.zpl.velmora-old-7"), "what the backup would be");
    fs::remove(outside + "padrao.zpl.velmora-old-7");

    // Planted while the installer retries a file of that folder (a folder stands in its way
    // until the link comes).
    fs::remove(app + "modelos");
    fs::create_directories(app + "modelos/padrao.zpl");
    std::string failure;
    std::thread install([&] { (void)CopyExtractedToAppDir(src, app, log, 100, 20, 7).Report(failure); });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(app + "velmora-update.registro") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::rename(app + "modelos", dir + "/modelos-antes");
    fs::create_directory_symlink(outside, app + "modelos");
    install.join();
    EXPECT_EQ(failure.rfind("Falha substituindo \"" + app + "modelos/padrao.zpl\": ", 0), 0u) << failure;
    EXPECT_EQ(Tree(outside), outsideBefore) << "nothing was written through the link";
    EXPECT_TRUE(fs::is_symlink(app + "modelos"));
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
}

// What is copied into the folder is what the manifest lists, read once and hashed as it
// is written: a file changed or added in the extraction folder after the check fails the
// installation, and the folder is put back.
TEST_F(UpdaterFilesTest, FilesChangedAfterTheirCheckAreNotInstalled)
{
    const std::string src = dir + "/extract/", app = dir + "/app/";
    fs::create_directories(app);
    WriteFile(app + "rotulana", "old program");
    WriteFile(app + "a.txt", "old a");
    velmora::package::VerifiedPackage verified;
    verified.manifest.files = {{"a.txt", 5, ""}, {"rotulana", 11, ""}};
    // The digests of the true contents, from the library the updater uses.
    for (auto& f : verified.manifest.files) {
        const std::string content = f.name == "a.txt" ? "new a" : "new program";
        WriteFile(dir + "/digest", content);
        std::uint64_t size = 0;
        std::string digest, err;
        ASSERT_TRUE(velmora::package::Sha256File(dir + "/digest", digest, size, err)) << err;
        f.sha256 = digest;
    }
    const auto before = Tree(app);
    const TLog log(dir + "/velmoraupdater.log");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string failure;
    } cases[] = {
        {"content replaced", [&] { WriteFile(src + "rotulana", "evil program"); },
         "Falha substituindo \"" + app + "rotulana\": Falha ao copiar \"" + src + "rotulana\" -> \"" + app
             + "rotulana\": conteúdo difere do manifesto: rotulana"},
        {"a file added", [&] { WriteFile(src + "extra.so", "evil"); },
         "Falha lendo a pasta extraída \"" + src + "\": arquivo fora do manifesto: extra.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::create_directories(src);
        WriteFile(src + "a.txt", "new a");
        WriteFile(src + "rotulana", "new program");
        c.change();
        const Status refused = CopyExtractedToAppDir(src, app, log, 3, 10, 7, &verified);
        EXPECT_FALSE(refused.ok()) << "installed";
        EXPECT_EQ(refused.text(), c.failure);
        EXPECT_EQ(Tree(app), before);
    }
    // The true contents install.
    fs::remove(src + "extra.so");
    WriteFile(src + "rotulana", "new program");
    const Status installed = CopyExtractedToAppDir(src, app, log, 3, 10, 7, &verified);
    EXPECT_TRUE(installed.ok()) << installed.text();
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");
    EXPECT_EQ(ReadFile(app + "a.txt"), "new a");
}
