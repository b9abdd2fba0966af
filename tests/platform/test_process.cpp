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

// PKEXEC_UID is read as pkexec writes it, a decimal uid, and nothing else.
TEST(PkexecUid, OnlyDecimalDigitsOfAUidCount)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t uid;
    } cases[] = {
        {"1000", true, 1000},     {"0", true, 0},
        {"65534", true, 65534},   {"4294967294", true, 4294967294u},
        {"", false, 0},           {"abc", false, 0},
        {"1000x", false, 0},      {"x1000", false, 0},
        {" 1000", false, 0},      {"1000 ", false, 0},
        {"+1000", false, 0},      {"-1", false, 0},
        {"0x3e8", false, 0},      {"01000", false, 0},
        {"00", false, 0},         {"4294967295", false, 0},
        {"4294967296", false, 0}, {"99999999999", false, 0},
        {"1e3", false, 0},        {"1000\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::uint32_t uid = 12345;
        EXPECT_EQ(ParsePkexecUid(c.text, uid), c.ok);
        if (c.ok) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

// A PKEXEC_UID that is not pkexec's own never becomes root: a program that must not run as
// administrator is not started at all.
TEST_F(StartDetachedTest, AnElevatedCallerRefusesAPkexecUidThatIsNoNumber)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    for (const char* text : {"abc", " 65534", "65534abc", "-0", "0x0", "4294967295"}) {
        SCOPED_TRACE(text);
        ::setenv("PKEXEC_UID", text, 1);
        fs::remove(program + ".out");
        std::string err, note;
        StartedProgram started;
        EXPECT_FALSE(StartDetached(program, dir, err, note, false, &started));
        EXPECT_EQ(err, std::string("PKEXEC_UID inválido: \"") + text + "\"");
        EXPECT_FALSE(fs::exists(program + ".out"));
    }
    // The administrator's own number hands nothing over either.
    ::setenv("PKEXEC_UID", "0", 1);
    std::string err, note;
    EXPECT_FALSE(StartDetached(program, dir, err, note, false));
    EXPECT_EQ(err, "só seria iniciado com direitos de administrador");
    EXPECT_FALSE(fs::exists(program + ".out"));
}

// What a program handed to the user finds in its environment, after pkexec reset it to
// root's: the user's own home and names, pkexec's display and X authority kept, no
// PKEXEC_UID.
TEST_F(StartDetachedTest, TheUsersProgramGetsTheUsersEnvironmentAndPkexecsDisplay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string home = nobody->pw_dir, name = nobody->pw_name;
    std::ofstream(program)
        << "#!/bin/sh\n"
           "{ echo \"$HOME\"; echo \"$USER\"; echo \"$LOGNAME\"; echo \"$DISPLAY\"; echo \"$XAUTHORITY\";"
           " echo \"${PKEXEC_UID-unset}\"; } > \"$0.out\"\n";
    // As pkexec leaves it with the updater's action (allow_gui).
    const char* saved[] = {"HOME", "USER", "LOGNAME", "DISPLAY", "XAUTHORITY"};
    std::vector<std::pair<std::string, std::string>> before;
    for (const char* n : saved)
        if (const char* v = std::getenv(n))
            before.emplace_back(n, v);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("DISPLAY", ":42", 1);
    ::setenv("XAUTHORITY", "/run/user/1000/xauth_test", 1);
    ::setenv("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str(), 1);
    std::string err, note;
    StartedProgram started;
    const bool ok = StartDetached(program, dir, err, note, false, &started);
    for (const char* n : saved)
        ::unsetenv(n);
    for (const auto& [n, v] : before)
        ::setenv(n.c_str(), v.c_str(), 1);
    ASSERT_TRUE(ok) << err;
    int code = -1;
    ASSERT_EQ(started.Wait(10000, code), StartedProgram::State::Exited);
    std::ifstream in(program + ".out");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{home, name, name, ":42", "/run/user/1000/xauth_test", "unset"}));
}
