// Waiting for the executable and installing files, with real faults: a process holding
// the lock, a folder the user may not write, a source that cannot be read.
#include "file_ops.h"
#include "install.h"
#include "journal.h"
#include "log.h"
#include "log_lines.h"
#include "unprivileged.h"
#include "wait_unlock.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora::updater;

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
        for (int i = 0; i < 200; ++i) {
            int fd = ::open(exe.c_str(), O_RDONLY);
            bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (held)
                break;
            ::usleep(5000);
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
    CopyExtractedToAppDir(src, app, log, 3, 10, 7);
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
        [&](std::string& text) {
            try {
                CopyExtractedToAppDir(src, app, log, 4, 50, 7);
            } catch (const InstallError& e) {
                text = e.what();
                return 0;
            }
            return 1;
        },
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
    try {
        CopyExtractedToAppDir(dir + "/sumiu/", app, log, 1, 1, 7);
        ADD_FAILURE() << "no error";
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Falha lendo a pasta extraída \"" + dir + "/sumiu/\": ", 0), 0u) << e.what();
    }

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
