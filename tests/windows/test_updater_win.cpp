// The updater's steps on Windows, in folders whose names have blanks and non-ASCII
// letters (a seller's user folder): unpacking, waiting for the running program, installing.
#include "updater/extract.h"
#include "updater/install.h"
#include "updater/log.h"
#include "updater/run_lock.h"
#include "updater/temp_leftovers.h"
#include "updater/wait_unlock.h"
#include "tests/windows/win_test_util.h"
#include "tests/support/zip_builder.h"
#include "package/package_crypto.h"
#include "package/package_rules.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora::updater;
using namespace velmora::package;
using namespace velmora::wintest;
using velmora::testsupport::BuildZip;
using velmora::testsupport::ZipMember;

namespace {

class UpdaterWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        app = dir + "app\\";
        fs::create_directories(P(app));
    }
    void TearDown() override
    {
        if (child.hProcess) {
            WaitForSingleObject(child.hProcess, INFINITE);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
        fs::remove_all(P(dir));
    }

    // The label program, running from the application folder for holdMs.
    std::string StartRunningProgram(int holdMs)
    {
        const std::string exe = CopyTestChild(app, "rotulana.exe");
        if (!StartHolding(exe, app, holdMs, child))
            return "";
        fs::remove(P(app + "started.txt"));
        return exe;
    }

    std::string dir, app;
    PROCESS_INFORMATION child{};
};

// What VerifyPackage hands the updater for this archive once its manifest's signature
// checks: the directory's members, every file listed with its size and SHA-256.
VerifiedPackage Accepted(const std::string& zip, const std::vector<ZipMember>& members)
{
    VerifiedPackage verified;
    std::string err;
    EXPECT_TRUE(ReadZipDirectory(zip, verified.members, err)) << err;
    EXPECT_EQ(DirectoryRefusal(verified.members), "");
    for (const ZipMember& m : members) {
        if (m.name.back() == '/')
            continue;
        Sha256Stream hash;
        std::string hex;
        EXPECT_TRUE(hash.Update(m.data.data(), m.data.size()) && hash.Finish(hex));
        verified.manifest.files.push_back({m.name, m.data.size(), hex});
    }
    return verified;
}

} // namespace

TEST_F(UpdaterWinTest, UnpacksAndInstallsIntoNonAsciiFolders)
{
    const std::string big(300 * 1024, 'z');
    const std::vector<ZipMember> members{
        {"rotulana.exe", "MZ novo", 8},
        {"dados/preços.txt", "R$ 1,50\r\n", 0},
        {"dados/grande.bin", big, 8},
        {"vazia/", "", 0},
    };
    WriteAll(dir + "velmora_update_7.zip", BuildZip(members));
    WriteAll(app + "rotulana.exe", "MZ antigo");
    const std::string out = dir + "velmora_update_7\\";
    fs::create_directories(P(out));

    std::string err;
    bool mismatch = false;
    ASSERT_TRUE(ExtractVerified(dir + "velmora_update_7.zip", Accepted(dir + "velmora_update_7.zip", members), out,
                                err, mismatch))
        << err;
    EXPECT_EQ(ReadAll(out + "dados\\preços.txt"), "R$ 1,50\r\n");

    const TLog log(dir + "registros ção\\velmoraupdater.log");
    const velmora::Status installed = CopyExtractedToAppDir(out, app, log, 2, 10);
    EXPECT_TRUE(installed.ok()) << installed.text();
    EXPECT_EQ(ReadAll(app + "rotulana.exe"), "MZ novo");
    EXPECT_EQ(ReadAll(app + "dados\\preços.txt"), "R$ 1,50\r\n");
    EXPECT_EQ(ReadAll(app + "dados\\grande.bin"), big);
    EXPECT_TRUE(fs::is_directory(P(app + "vazia")));
    EXPECT_FALSE(fs::exists(P(app + "rotulana.exe.old")));
    const std::string text = ReadAll(dir + "registros ção\\velmoraupdater.log");
    EXPECT_NE(text.find("  Atualizado: " + app + "dados\\preços.txt\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Atualizado: " + app + "rotulana.exe\r\n"), std::string::npos) << text;
}

TEST_F(UpdaterWinTest, WaitsUntilTheRunningProgramExits)
{
    const std::string exe = StartRunningProgram(1200);
    ASSERT_FALSE(exe.empty());
    const TLog log(dir + "velmoraupdater.log");
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForExeUnlock(exe, 20000, err, log)) << err;
    EXPECT_EQ(err, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), WAIT_OBJECT_0) << "returned while it ran";
    EXPECT_NE(ReadAll(dir + "velmoraupdater.log").find("EXE liberado (unlock OK)."), std::string::npos);
    EXPECT_TRUE(fs::exists(P(exe)));
}

TEST_F(UpdaterWinTest, TimesOutWhileTheProgramKeepsRunning)
{
    const std::string exe = StartRunningProgram(3000);
    ASSERT_FALSE(exe.empty());
    const TLog log(dir + "velmoraupdater.log");
    std::string err;
    EXPECT_FALSE(WaitForExeUnlock(exe, 500, err, log));
    EXPECT_EQ(err, "Timeout aguardando EXE liberar: rotulana.exe");
    EXPECT_TRUE(fs::exists(P(exe)));
    EXPECT_FALSE(fs::exists(P(exe + ".__locktest")));
}

// One run per application folder: a handle no one may share, dropped with the run.
TEST_F(UpdaterWinTest, OneRunHoldsTheFolderAtATime)
{
    std::string err;
    RunLock first, second;
    ASSERT_EQ(first.Take(app, err), RunLock::Outcome::Taken) << err;
    EXPECT_EQ(second.Take(app, err), RunLock::Outcome::Busy);
    EXPECT_TRUE(fs::exists(P(app + "velmora-update.trava")));
    first.Release();
    EXPECT_EQ(second.Take(app, err), RunLock::Outcome::Taken) << err;
}

// A run killed between the probe's two renames left rotulana.exe under the probe name.
TEST_F(UpdaterWinTest, AProbeLeftByAKilledRunIsPutBack)
{
    const TLog log(dir + "velmoraupdater.log");
    const std::string exe = app + "rotulana.exe";
    WriteAll(exe + ".__locktest", "probed");
    WriteAll(exe, "seller's");
    EXPECT_FALSE(RestoreProbedExe(exe, log)) << "a file under the program's name is never replaced";
    EXPECT_EQ(ReadAll(exe), "seller's");
    fs::remove(P(exe));
    EXPECT_TRUE(RestoreProbedExe(exe, log));
    EXPECT_EQ(ReadAll(exe), "probed");
    EXPECT_FALSE(fs::exists(P(exe + ".__locktest")));
}

// A killed run's package and extraction folder, a day old, go; younger ones and other
// names stay.
TEST_F(UpdaterWinTest, DayOldLeftoversInTheTemporaryFolderAreRemoved)
{
    const std::string temp = dir + "temp\\";
    fs::create_directories(P(temp + "velmora_update_3_aa\\modelos"));
    WriteAll(temp + "velmora_update_3_aa\\modelos\\padrao.zpl", "x");
    WriteAll(temp + "velmora_update_3_aa.zip", "PK");
    WriteAll(temp + "velmora_update_4_bb.zip", "PK");
    WriteAll(temp + "outro_velmora_update_5.zip", "PK");
    // Folders too: opened with backup semantics, which std::filesystem does not ask for.
    auto age = [](const std::string& path, int hours) {
        HANDLE h = CreateFileW(P(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
        t.QuadPart -= static_cast<ULONGLONG>(hours) * 3600 * 10000000;
        const FILETIME when{t.LowPart, t.HighPart};
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
        CloseHandle(h);
    };
    for (const char* name : {"velmora_update_3_aa", "velmora_update_3_aa.zip", "outro_velmora_update_5.zip"})
        age(temp + name, 25);
    age(temp + "velmora_update_4_bb.zip", 23);
    const TLog log(dir + "velmoraupdater.log");
    RemoveOldLeftovers(temp, log);
    EXPECT_FALSE(fs::exists(P(temp + "velmora_update_3_aa")));
    EXPECT_FALSE(fs::exists(P(temp + "velmora_update_3_aa.zip")));
    EXPECT_TRUE(fs::exists(P(temp + "velmora_update_4_bb.zip")));
    EXPECT_TRUE(fs::exists(P(temp + "outro_velmora_update_5.zip")));
}
