// The application folder as other users and other runs find it: who may hold the run lock,
// what a run turned away does, folders other users can write, a run killed while it
// watched followed by the next update's, and the environment pkexec gives the relaunch.
#include "platform/folder_trust.h"
#include "tests/updater/updater_run_fixture.h"
#include "updater/log.h"
#include "updater/run_lock.h"

#include <atomic>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>

using namespace velmora::testsupport;
using namespace velmora::updater;

namespace {

// A child that holds path's lock as uid (shared or exclusive) until killed; its pid once
// it holds it, -1 when it could not.
pid_t HoldLockAs(const std::string& path, uid_t uid, gid_t gid, int how, int openFlags)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(99);
        const int fd = ::open(path.c_str(), openFlags, 0600);
        const char ok = fd >= 0 && ::flock(fd, how | LOCK_NB) == 0 ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = '0';
    const bool got = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
    if (!got) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// The lock file is this user's alone: another user can neither open it nor, by holding an
// earlier version's lock file that everybody could read, turn every run away.
TEST_F(UpdaterRunTest, TheRunLockIsOnlyThisUsersToHold)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(root.c_str(), 0755);
    const std::string lockFile = app + "velmora-update.trava";
    // As an earlier version left it, held shared by another user.
    WriteFile(lockFile, "");
    ::chmod(lockFile.c_str(), 0644);
    lockHolder = HoldLockAs(lockFile, nobody->pw_uid, nobody->pw_gid, LOCK_SH, O_RDONLY);
    ASSERT_GT(lockHolder, 0) << "the old lock file could be held by anyone";

    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    EXPECT_EQ(ReadFile(app + "rotulana"), kNewProgram);
    struct stat st {};
    ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    for (const auto& e : fs::directory_iterator(app))
        EXPECT_EQ(e.path().filename().string().find("velmora-update.trava."), std::string::npos) << e.path();

    // Another user cannot open the new one at all, so cannot lock it either.
    std::string out;
    EXPECT_EQ(RunUnprivileged(
                  [&](std::string& why) {
                      const int fd = ::open(lockFile.c_str(), O_RDONLY);
                      why = fd < 0 ? std::strerror(errno) : "opened";
                      return fd < 0 && errno == EACCES ? 1 : 0;
                  },
                  out),
              1)
        << out;
}

// An earlier version's readable lock file that a run of this user holds still (an earlier
// version's run, or a run of this one replacing the file) turns the run away; once it is
// free the run takes the name with a private file, and a second run finds that one held.
TEST_F(UpdaterRunTest, AnOldLockFileThisUserHoldsTurnsTheRunAway)
{
    const std::string lockFile = app + "velmora-update.trava";
    WriteFile(lockFile, "");
    ::chmod(lockFile.c_str(), 0644);
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::string err;
    RunLock first;
    EXPECT_EQ(first.Take(app, err), RunLock::Outcome::Busy) << err;
    ::close(held);

    ASSERT_EQ(first.Take(app, err), RunLock::Outcome::Taken) << err;
    struct stat st {};
    ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    RunLock second;
    EXPECT_EQ(second.Take(app, err), RunLock::Outcome::Busy) << err;
}

// A run turned away by another that is not installing anything brings the label program
// back, as after a bad command line, without renaming it; while an installation is under
// way (a record in the folder) the run waits its turn and starts nothing.
TEST_F(UpdaterRunTest, ARunTurnedAwayWithNoInstallationUnderWayBringsTheProgramBack)
{
    WriteFile(app + "rotulana", "#!/bin/sh\necho voltou >> relaunched.txt\n");
    ::chmod((app + "rotulana").c_str(), 0755);
    const std::string lockFile = app + "velmora-update.trava";
    lockHolder = HoldLockAs(lockFile, ::geteuid(), ::getegid(), LOCK_EX, O_RDWR | O_CREAT);
    ASSERT_GT(lockHolder, 0);
    const std::string busy = "ERRO: outra execução do atualizador já está em andamento nesta pasta";

    WriteFile(app + "velmora-update.registro", "(the holder's installation)");
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Busy));
    EXPECT_EQ(LogLines().back(), busy);
    EXPECT_FALSE(fs::exists(app + "relaunched.txt"));
    fs::remove(app + "velmora-update.registro");

    fs::remove(app + "velmoraupdater.log");
    struct stat before {};
    ASSERT_EQ(::stat((app + "rotulana").c_str(), &before), 0);
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Busy));
    EXPECT_EQ(WaitForFile(app + "relaunched.txt"), "voltou\n");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], busy + "; app relançado: " + app + "rotulana");
    struct stat after {};
    ASSERT_EQ(::stat((app + "rotulana").c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec * 1000000000L + after.st_ctim.tv_nsec,
              before.st_ctim.tv_sec * 1000000000L + before.st_ctim.tv_nsec)
        << "the program was not renamed";
    EXPECT_TRUE(server->Requests().empty());
}

// What happens while the turned-away run waits for the label program to end counts: an
// installation begun meanwhile, or the other run ended, and the program is not started.
TEST_F(UpdaterRunTest, ARunTurnedAwayStartsNothingOnceTheOtherRunInstallsOrEnds)
{
    const std::string exe = app + "rotulana";
    const std::string busy = "ERRO: outra execução do atualizador já está em andamento nesta pasta";
    for (const bool installs : {true, false}) {
        SCOPED_TRACE(installs ? "an installation begins" : "the other run ends");
        WriteFile(exe, "#!/bin/sh\necho voltou >> relaunched.txt\n");
        ::chmod(exe.c_str(), 0755);
        fs::remove(app + "velmoraupdater.log");
        lockHolder = HoldLockAs(app + "velmora-update.trava", ::geteuid(), ::getegid(), LOCK_EX, O_RDWR | O_CREAT);
        ASSERT_GT(lockHolder, 0);
        // The label program still open: its file held as a running program's.
        const int running = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(running, 0);
        ASSERT_EQ(::flock(running, LOCK_SH), 0);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, exe.c_str(), IN_OPEN), 0);
        std::atomic<int> code{-1};
        std::thread run([&] { code = RunInProcess(Args()); });
        // The run looks at the program (opens it) once it waits for it to end.
        pollfd p{watch, POLLIN, 0};
        const bool waiting = ::poll(&p, 1, 30000) == 1;
        if (installs) {
            WriteFile(app + "velmora-update.registro", "(the holder's installation)");
        } else {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
            lockHolder = -1;
        }
        ::close(running);
        run.join();
        ::close(watch);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(code, ToInt(ExitCode::Busy));
        ASSERT_FALSE(LogLines().empty());
        EXPECT_EQ(LogLines().back(), busy
                                         + (installs ? "; app não relançado: instalação em andamento"
                                                     : "; app não relançado: a outra execução terminou"));
        EXPECT_FALSE(fs::exists(app + "relaunched.txt"));
        fs::remove(app + "velmora-update.registro");
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
            lockHolder = -1;
        }
    }
}

// The folder rule of a run without administrator rights: root's or this user's folder, that
// nobody else may write (group write only in this user's own folder).
TEST(FolderTrust, OnlyRootOrThisUserAndNoOneElseWriting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (the rule is checked as nobody)";
    const std::string dir = MakeSharedTempDir("velmora-trust");
    struct Case {
        const char* name;
        uid_t owner; // 65534: nobody, the user the check runs as
        unsigned mode;
        std::string refusal; // after the folder's path; "" : accepted
    } cases[] = {
        {"the user's own", 65534, 0755, ""},
        {"the user's own, group write (umask 002)", 65534, 0775, ""},
        {"the user's own, everybody writes", 65534, 0777, " pode ser alterado por outros usuários (modo 0777)"},
        {"the user's own, everybody writes, sticky", 65534, 01777,
         " pode ser alterado por outros usuários (modo 1777)"},
        {"root's", 0, 0755, ""},
        {"root's, group write", 0, 0775, " pode ser alterado por outros usuários (modo 0775)"},
        {"another user's", 4321, 0755, " pertence a outro usuário (uid 4321)"},
        {"another user's, group write", 4321, 0775, " pertence a outro usuário (uid 4321)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir + "/app";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        std::string out;
        ASSERT_EQ(RunUnprivileged(
                      [&](std::string& why) {
                          why = velmora::platform::FolderRefusalForUser(folder);
                          return 0;
                      },
                      out),
                  0);
        EXPECT_EQ(out, c.refusal.empty() ? "" : folder + c.refusal);
        fs::remove(folder);
    }
    // A link in the folder's place is no folder.
    fs::create_symlink("/", dir + "/app");
    EXPECT_EQ(velmora::platform::FolderRefusalForUser(dir + "/app"), dir + "/app não é uma pasta");
    fs::remove_all(dir);
}

// In a folder every user can write, an elevated run opens nothing there another user
// planted (a FIFO as its log, a link as its lock), renames nothing, and ends at once with
// 23; the label program comes back as the user who asked.
TEST_F(UpdaterRunTest, AFolderOthersCanWriteIsRefusedBeforeAnythingInItIsOpened)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    ::chmod(root.c_str(), 0755);
    ::chmod(app.c_str(), 0777);
    WriteFile(app + "rotulana", "#!/bin/sh\nid -u > relaunched.txt\n");
    ::chmod((app + "rotulana").c_str(), 0755);
    const std::string lockFile = app + "velmora-update.trava";
    const std::string victim = root + "/fora.txt";
    WriteFile(victim, "the administrator's file");
    std::string out;
    ASSERT_EQ(RunUnprivileged(
                  [&](std::string&) {
                      return ::mkfifo((app + "velmoraupdater.log").c_str(), 0666) == 0
                             && ::symlink(victim.c_str(), lockFile.c_str()) == 0;
                  },
                  out),
              1);
    struct stat before {};
    ASSERT_EQ(::stat((app + "rotulana").c_str(), &before), 0);

    ::setenv("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str(), 1);
    const pid_t pid = StartProgram(Args());
    ::unsetenv("PKEXEC_UID");
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the run hangs on what another user planted";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ToInt(ExitCode::UnsafeFolder));
    EXPECT_EQ(WaitForFile(app + "relaunched.txt"), std::to_string(nobody->pw_uid) + "\n");
    EXPECT_TRUE(fs::is_symlink(lockFile)) << "the lock was not taken";
    EXPECT_EQ(ReadFile(victim), "the administrator's file");
    struct stat st {};
    ASSERT_EQ(::lstat((app + "velmoraupdater.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    struct stat after {};
    ASSERT_EQ(::stat((app + "rotulana").c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec * 1000000000L + after.st_ctim.tv_nsec,
              before.st_ctim.tv_sec * 1000000000L + before.st_ctim.tv_nsec)
        << "the program was not renamed";
    for (const auto& e : fs::directory_iterator(app))
        EXPECT_EQ(e.path().filename().string().find("__locktest"), std::string::npos);
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u) << "no download";
    const auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["codigo_saida"], ToInt(ExitCode::UnsafeFolder));
    EXPECT_EQ(body["erro"], "ERRO: execução com privilégios de administrador recusada: " + app
                                + " pode ser alterado por outros usuários (modo 0777)");
}

// The log is written only as a plain file of its own: a FIFO or a second name of another
// file under its name is not written to (and a FIFO nobody reads is not waited for).
TEST_F(UpdaterRunTest, TheLogIsNeverWrittenThroughWhatStandsInItsPlace)
{
    const std::string log = app + "velmoraupdater.log";
    const std::string other = root + "/outro.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
        {"a second name of another file",
         [&] {
             WriteFile(other, "keep");
             ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        c.plant();
        const TLog writer(log);
        std::atomic<bool> written{false};
        std::thread t([&] {
            writer.Write("linha");
            written = true;
        });
        for (int i = 0; i < 600 && !written; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!written) { // unblock it: a reader for the FIFO
            const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
            t.join();
            ::close(fd);
            FAIL() << "the log waited for a reader";
        }
        t.join();
        if (fs::exists(other)) {
            EXPECT_EQ(ReadFile(other), "keep");
        }
        fs::remove(log);
        fs::remove(other);
    }
}

// A run killed while it watched the program it installed, then the run of the next update
// the new program handed over: the earlier update is kept whole and the next installed over
// it, never the next over the files from before the earlier one.
TEST_F(UpdaterRunTest, AKilledWatchThenTheNextUpdateLeavesNoMixedFolder)
{
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    const std::string go = root + "/go";
    const std::string program6 = "#!/bin/sh\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                 + "i=$((i+1)); done\nrm -f '" + go + "'\nexit 0\n";
    WriteFile(app + "modelos/padrao.zpl", "^XA^FDcinco^FS^XZ");
    WriteFile(app + "velmora-update.atual", "5\n");
    package = SignedZip({{"rotulana", program6, 8, 0, false, 0100755},
                         {"leiame.txt", "seis", 8},
                         {"modelos/padrao.zpl", "^XA^FDseis^FS^XZ", 8}},
                        "ETQ_ROTULANA", 6, signer);
    const pid_t pid = StartProgram(Args("6"));
    ASSERT_TRUE(WaitForLogLine("Relaunch: " + app + "rotulana"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The new program hands over to update 7 and ends.
    WriteFile(go, "");
    for (int i = 0; i < 400 && fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(app + "velmora-update.registro"));

    // Update 7 changes one file only.
    package = SignedZip({{"modelos/padrao.zpl", "^XA^FDsete^FS^XZ", 8}}, "ETQ_ROTULANA", 7, signer);
    watchMs = 300;
    EXPECT_EQ(RunInProcess(Args("7")), ToInt(ExitCode::Done));
    WriteFile(go, ""); // the program it watched ends
    for (int i = 0; i < 400 && fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(ReadFile(app + "rotulana"), program6);
    EXPECT_EQ(ReadFile(app + "leiame.txt"), "seis");
    EXPECT_EQ(ReadFile(app + "modelos/padrao.zpl"), "^XA^FDsete^FS^XZ");
    EXPECT_EQ(ReadFile(app + "velmora-update.atual"), "7\n");
    EXPECT_FALSE(fs::exists(app + "velmora-update.registro"));
    for (const auto& e : fs::recursive_directory_iterator(app))
        EXPECT_EQ(e.path().string().find(".velmora-"), std::string::npos) << e.path();
    EXPECT_TRUE(Contains(LogLines(), "Concluindo instalação anterior da atualização 6..."));
}

// The report of a record set aside is logged as taken only when the service took it.
TEST_F(UpdaterRunTest, ARefusedRecordsReportIsLoggedAsTheServiceAnswered)
{
    WriteFile(app + "velmora-update.registro", "not a record");
    failureAnswer = [](const HttpRequestRecord&) { return HttpResponseSpec::Json("{\"erro\":\"ocupado\"}", 503); };
    EXPECT_EQ(RunInProcess(Args()), ToInt(ExitCode::Done));
    const auto lines = LogLines();
    EXPECT_TRUE(Contains(lines, "WARN: Falha ao reportar falha: recusada (HTTP 503): {\"erro\":\"ocupado\"}"));
    for (const std::string& line : lines)
        EXPECT_NE(line.rfind("OK falha reportada", 0), 0u) << line;
}

// With the updater's polkit action, pkexec keeps DISPLAY and XAUTHORITY and resets the rest
// (HOME=/root, USER=root, PKEXEC_UID): the relaunched program runs as the user who asked,
// with the user's home and the display. Without the action (no display) a desktop program
// ends at once, and the update is rolled back.
TEST_F(UpdaterRunTest, TheRelaunchWorksInTheEnvironmentPkexecGives)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    ::chmod(root.c_str(), 0755);
    const std::string shared = MakeSharedTempDir("velmora-pkexec");
    // A desktop program: without a display it ends at once with an error, as Qt's does.
    const std::string desktop = "#!/bin/sh\n[ -n \"$DISPLAY\" ] || exit 1\n"
                                "{ id -u; echo \"$HOME\"; echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > '"
                                + shared + "/env.txt'\nexit 0\n";
    package = SignedZip({{"rotulana", desktop, 8, 0, false, 0100755}}, "ETQ_ROTULANA", 7, signer);
    const std::string before = ReadFile(app + "rotulana");
    struct Case {
        const char* name;
        bool allowGui;
        int rc;
    } cases[] = {{"pkexec without the action", false, ToInt(ExitCode::NewProgram)},
                 {"pkexec with the updater's action", true, ToInt(ExitCode::Done)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(shared + "/env.txt");
        fs::remove(app + "velmoraupdater.log");
        std::vector<std::string> env{"SHELL=/bin/sh", "LANG=C.UTF-8",
                                     "LOGNAME=root",  "USER=root",
                                     "HOME=/root",    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "TERM=dumb",     "PKEXEC_UID=" + std::to_string(nobody->pw_uid),
                                     "TEMP=" + temp};
        if (const char* cert = std::getenv("SSL_CERT_FILE"))
            env.push_back(std::string("SSL_CERT_FILE=") + cert);
        if (c.allowGui) {
            env.push_back("DISPLAY=:77");
            env.push_back("XAUTHORITY=/home/vendedor/.Xauthority");
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> args{"VelmoraUpdater"};
            for (const std::string& a : Args())
                args.push_back(a);
            std::vector<char*> argv, envp;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve((app + "VelmoraUpdater").c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.rc);
        if (c.allowGui) {
            EXPECT_EQ(ReadFile(app + "rotulana"), desktop);
            EXPECT_EQ(WaitForFile(shared + "/env.txt"),
                      std::to_string(nobody->pw_uid) + "\n" + nobody->pw_dir + "\n:77\n/home/vendedor/.Xauthority\n");
        } else {
            EXPECT_EQ(ReadFile(app + "rotulana"), before);
            EXPECT_TRUE(Contains(LogLines(), "ERRO: programa novo não iniciou: terminou com código 1"));
            velmora::package::ClearFailedRuns(app);
        }
    }
    fs::remove_all(shared);
}

// The same through the real pkexec, started by nobody as the label program starts the
// updater, in a namespace of its own (a private system bus and polkitd): with the updater's
// polkit action the relaunched program has the display and runs as nobody with nobody's
// home; without it pkexec drops the display, the program ends at once, the update is rolled back.
TEST_F(UpdaterRunTest, TheRelaunchWorksThroughTheRealPkexec)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::copy_file(VELMORA_UPDATER_BIN, app + "VelmoraUpdater");
    ::chmod(root.c_str(), 0755);
    const std::string shared = MakeSharedTempDir("velmora-pkexec");
    const std::string desktop = "#!/bin/sh\n[ -n \"$DISPLAY\" ] || exit 1\n"
                                "{ id -u; echo \"$HOME\"; echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > '"
                                + shared + "/env.txt'\nexit 0\n";
    package = SignedZip({{"rotulana", desktop, 8, 0, false, 0100755}}, "ETQ_ROTULANA", 7, signer);
    const std::string before = ReadFile(app + "rotulana");
    const char* ca = std::getenv("SSL_CERT_FILE");
    ASSERT_NE(ca, nullptr);
    struct Case {
        const char* action;
        int rc;
    } cases[] = {{"without-action", ToInt(ExitCode::NewProgram)}, {"with-action", ToInt(ExitCode::Done)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        fs::remove(shared + "/env.txt");
        fs::remove(app + "velmoraupdater.log");
        const std::string work = root + "/pkexec-" + c.action;
        fs::create_directories(work);
        std::string command = std::string("'") + VELMORA_PKEXEC_RUN + "' '" + work + "' " + c.action + " '" + ca
                              + "' :77 /home/vendedor/.Xauthority '" + app + "VelmoraUpdater'";
        for (const std::string& a : Args())
            command += " '" + a + "'";
        command += " > '" + work + "/out.txt' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << ReadFile(work + "/out.txt");
        EXPECT_EQ(WEXITSTATUS(status), c.rc) << ReadFile(work + "/out.txt") << ReadFile(app + "velmoraupdater.log");
        if (c.rc == ToInt(ExitCode::Done)) {
            EXPECT_EQ(ReadFile(app + "rotulana"), desktop);
            EXPECT_EQ(WaitForFile(shared + "/env.txt"),
                      std::to_string(nobody->pw_uid) + "\n" + nobody->pw_dir + "\n:77\n/home/vendedor/.Xauthority\n");
        } else {
            EXPECT_EQ(ReadFile(app + "rotulana"), before);
            EXPECT_TRUE(Contains(LogLines(), "ERRO: programa novo não iniciou: terminou com código 1"));
            velmora::package::ClearFailedRuns(app);
        }
    }
    fs::remove_all(shared);
}
