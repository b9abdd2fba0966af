// Starting a program that outlives the caller: its session, input, folder and exit code as
// the caller sees them, the system's reasons when it cannot start, and an elevated caller
// handing the program to the user pkexec names, with that user's groups and no others.
#include "platform/process.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace velmora::platform;
namespace fs = std::filesystem;

namespace {

// Writes down how it was started, beside itself, and ends with 7.
constexpr const char* kRecorder = "#!/bin/sh\n"
                                  "{ id -u; id -g; id -G; pwd; echo $$; cut -d' ' -f6 /proc/$$/stat;"
                                  " readlink /proc/self/fd/0; } > \"$0.out\"\n"
                                  "exit 7\n";

struct Record {
    std::string uid, gid, groups, folder, pid, session, input;
};

Record ReadRecord(const std::string& program)
{
    std::ifstream in(program + ".out");
    Record r;
    std::getline(in, r.uid);
    std::getline(in, r.gid);
    std::getline(in, r.groups);
    std::getline(in, r.folder);
    std::getline(in, r.pid);
    std::getline(in, r.session);
    std::getline(in, r.input);
    return r;
}

std::vector<std::string> Sorted(const std::string& words)
{
    std::istringstream in(words);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    std::sort(out.begin(), out.end());
    return out;
}

class StartDetachedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("PKEXEC_UID");
        // Every user may enter it: the program may run as nobody.
        dir = velmora::testsupport::MakeSharedTempDir("velmora-start dir");
        ASSERT_FALSE(dir.empty());
        program = dir + "/recorder";
        std::ofstream(program) << kRecorder;
        ::chmod(program.c_str(), 0755);
    }
    void TearDown() override
    {
        ::unsetenv("PKEXEC_UID");
        fs::remove_all(dir);
    }

    std::string dir, program;
};

} // namespace

TEST_F(StartDetachedTest, RunsInItsOwnSessionAndFolderAndTheCallerLearnsItsExit)
{
    std::string err = "stale", note = "stale";
    StartedProgram started;
    ASSERT_TRUE(StartDetached(program, dir, err, note, true, &started)) << err;
    EXPECT_EQ(note, "");
    int code = -1;
    ASSERT_EQ(started.Wait(10000, code), StartedProgram::State::Exited);
    EXPECT_EQ(code, 7);
    const Record r = ReadRecord(program);
    EXPECT_EQ(r.uid, std::to_string(::geteuid()));
    EXPECT_EQ(r.folder, dir);
    EXPECT_EQ(r.session, r.pid) << "a session of its own: it outlives the caller's terminal";
    EXPECT_EQ(r.input, "/dev/null");
    EXPECT_EQ(started.Wait(0, code), StartedProgram::State::Unknown) << "nothing left to watch";
}

TEST_F(StartDetachedTest, AProgramThatCannotStartGivesTheSystemsReason)
{
    const std::string plain = dir + "/plain";
    std::ofstream(plain) << kRecorder;
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::string file, workDir, err;
    } cases[] = {
        {"no such program", dir + "/missing", dir, "No such file or directory"},
        {"not executable", plain, dir, "Permission denied"},
        {"no such folder", program, dir + "/missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err, note;
        StartedProgram started;
        EXPECT_FALSE(StartDetached(c.file, c.workDir, err, note, true, &started));
        EXPECT_EQ(err, c.err);
        int code = -1;
        EXPECT_EQ(started.Wait(0, code), StartedProgram::State::Unknown);
        EXPECT_FALSE(fs::exists(c.file + ".out"));
    }
}

// pkexec made the caller root and names the user who asked: the program runs as that user,
// with the user's own groups (root's are dropped), reaching its folder with those rights.
TEST_F(StartDetachedTest, AnElevatedCallerHandsTheProgramToTheUserPkexecNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const gid_t primary = nobody->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist("nobody", primary, groups.data(), &count), 0);
    std::string expectedGroups;
    for (int i = 0; i < count; ++i)
        expectedGroups += std::to_string(groups[static_cast<std::size_t>(i)]) + " ";

    // The caller holds a group of its own that the program must not keep.
    std::vector<gid_t> callerGroups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    callerGroups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(callerGroups.size()), callerGroups.data())));
    const gid_t rootsOwn = 4242;
    ASSERT_EQ(::setgroups(1, &rootsOwn), 0);
    ::setenv("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str(), 1);
    std::string err, note;
    StartedProgram started;
    const bool ok = StartDetached(program, dir, err, note, false, &started);
    ASSERT_EQ(::setgroups(callerGroups.size(), callerGroups.data()), 0);
    ASSERT_TRUE(ok) << err;
    int code = -1;
    ASSERT_EQ(started.Wait(10000, code), StartedProgram::State::Exited);
    EXPECT_EQ(code, 7);
    const Record r = ReadRecord(program);
    EXPECT_EQ(r.uid, std::to_string(nobody->pw_uid));
    EXPECT_EQ(r.gid, std::to_string(primary));
    EXPECT_EQ(Sorted(r.groups), Sorted(expectedGroups));
    EXPECT_EQ(r.folder, dir);

    // A folder only root may enter: the program, now nobody, cannot start there.
    const std::string closed = dir + "/closed";
    fs::create_directory(closed);
    ::chmod(closed.c_str(), 0700);
    EXPECT_FALSE(StartDetached(program, closed, err, note, false, &started));
    EXPECT_EQ(err, "Permission denied");
}

TEST_F(StartDetachedTest, AnElevatedCallerWithoutAUserToHandItToStartsNothingItMayNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        const char* pkexecUid; // nullptr: not set
        bool keepRightsAllowed;
        bool started;
        std::string err;
    } cases[] = {
        {nullptr, false, false, "só seria iniciado com direitos de administrador"},
        {"", false, false, "só seria iniciado com direitos de administrador"},
        {"3999999", true, false, "usuário 3999999 não encontrado"},
        {nullptr, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkexecUid ? c.pkexecUid : "(unset)");
        if (c.pkexecUid)
            ::setenv("PKEXEC_UID", c.pkexecUid, 1);
        else
            ::unsetenv("PKEXEC_UID");
        fs::remove(program + ".out");
        std::string err, note;
        StartedProgram started;
        EXPECT_EQ(StartDetached(program, dir, err, note, c.keepRightsAllowed, &started), c.started);
        int code = -1;
        if (c.started) {
            ASSERT_EQ(started.Wait(10000, code), StartedProgram::State::Exited);
            EXPECT_EQ(ReadRecord(program).uid, "0");
        } else {
            EXPECT_EQ(err, c.err);
            EXPECT_FALSE(fs::exists(program + ".out"));
        }
    }
}
