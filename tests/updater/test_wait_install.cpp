// Waiting for the executable and installing files, with real faults: a process holding
// the lock, a folder the user may not write, a source that cannot be read.
#include "install.h"
#include "log.h"
#include "log_lines.h"
#include "unprivileged.h"
#include "wait_unlock.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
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
    WriteFile(app + "rotulana.old", "leftover backup");
    WriteFile(app + "fica.txt", "not in the package");

    const TLog log(dir + "/velmoraupdater.log");
    CopyExtractedToAppDir(src, app, log, 3, 10);
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");
    EXPECT_TRUE((fs::status(app + "rotulana").permissions() & fs::perms::owner_exec) != fs::perms::none)
        << "keeps the executable bit of the file it replaces";
    EXPECT_FALSE(fs::exists(app + "rotulana.old"));
    EXPECT_FALSE(fs::exists(app + "novo.txt.old"));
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

    // A source that cannot be read: every attempt puts the old file back.
    WriteFile(src + "rotulana", "new program");
    ::chmod((src + "rotulana").c_str(), 0000);
    std::string err;
    int rc = RunUnprivileged(
        [&](std::string& text) { return TryReplaceFile(src + "rotulana", app + "rotulana", text, 3, 10) ? 1 : 0; },
        err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "Falha ao copiar \"" + src + "rotulana\" -> \"" + app + "rotulana\": Unable to open file \"" + src +
                       "rotulana\": Permission denied");
    EXPECT_EQ(ReadFile(app + "rotulana"), "old program");
    EXPECT_FALSE(fs::exists(app + "rotulana.old"));

    // A backup alone is the old content: it comes back before anything else happens.
    fs::rename(app + "rotulana", app + "rotulana.old");
    ::chmod((src + "rotulana").c_str(), 0644);
    EXPECT_TRUE(TryReplaceFile(src + "rotulana", app + "rotulana", err, 1, 10)) << err;
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");

    // A folder the user may not change: the target cannot be moved aside, for every attempt.
    ::chmod(app.c_str(), 0555);
    const TLog log(dir + "/velmoraupdater.log");
    const auto t0 = Clock::now();
    rc = RunUnprivileged(
        [&](std::string& text) {
            try {
                CopyExtractedToAppDir(src, app, log, 4, 50);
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
    EXPECT_EQ(ReadFile(app + "rotulana"), "new program");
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
    EXPECT_EQ(err, "ForceDirectories retornou False");
    EXPECT_FALSE(SafeForceDirectories("", err));
    EXPECT_FALSE(err.empty());
}
