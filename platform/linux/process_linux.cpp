// Starting programs on Linux, each in a session of its own so that it outlives the caller:
// directly, through pkexec when the caller cannot write the program's folder, or as the
// user pkexec names when an elevated updater hands a program back.
#include "platform/process.h"

#include "platform/file_ops.h"
#include "platform/handles.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::platform {
namespace {

std::string ErrnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// Another user's rights for a started program: ids, supplementary groups, and what a
// program of that user finds in its environment.
struct UserRights {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment; // "NAME=value"
};

// The caller's environment as the user's own session would have it: pkexec leaves root's
// HOME, USER and LOGNAME (an X client of the user then looks for root's .Xauthority) and
// drops XDG_RUNTIME_DIR. DISPLAY and XAUTHORITY stay as pkexec passed them.
std::vector<std::string> EnvironmentFor(const passwd& pw)
{
    const std::string runtime = "/run/user/" + std::to_string(pw.pw_uid);
    struct stat st {};
    const bool hasRuntime = ::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == pw.pw_uid;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "PKEXEC_UID" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL"
            || (hasRuntime && name == "XDG_RUNTIME_DIR"))
            continue;
        env.push_back(entry);
    }
    env.push_back(std::string("HOME=") + pw.pw_dir);
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
    env.push_back(std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"));
    if (hasRuntime)
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
    return env;
}

// The rights of the user whose number is uid; false, with err, when there is none.
bool RightsOf(uid_t uid, UserRights& user, std::string& err)
{
    user.uid = uid;
    const passwd* pw = ::getpwuid(user.uid);
    if (!pw) {
        err = "usuário " + std::to_string(uid) + " não encontrado";
        return false;
    }
    user.gid = pw->pw_gid;
    user.environment = EnvironmentFor(*pw);
    int count = 16;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int wanted = count;
        if (::getgrouplist(pw->pw_name, user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            return true;
        }
        if (count <= wanted)
            count = wanted * 2;
    }
}

// Starts program in a session of its own with standard input on /dev/null, in workDir
// (unless empty), with user's rights when given, PATH searched when searchPath. 0 and its
// pid, or the error number (the exec's own included). The child of a threaded caller may
// make only system calls until exec (glibc's execvp searches PATH without allocating): the
// user's groups were looked up before the fork.
int SpawnDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                  bool searchPath, const UserRights* user, pid_t& pid)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (user) {
        for (const std::string& e : user->environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    // The child writes why it could not become the program; exec closes the pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        int code = 0;
        ::setsid();
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull < 0 || (devnull != 0 && (::dup2(devnull, 0) < 0 || ::close(devnull) != 0)))
            code = errno;
        if (!code && user
            && (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0
                || ::setuid(user->uid) != 0))
            code = errno;
        if (!code && !workDir.empty() && ::chdir(workDir.c_str()) != 0)
            code = errno;
        if (!code) {
            if (searchPath)
                ::execvp(argv[0], argv.data());
            else if (user)
                ::execve(argv[0], argv.data(), envp.data());
            else
                ::execv(argv[0], argv.data());
            code = errno;
        }
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int code = 0;
    ssize_t n;
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return code;
    }
    return 0;
}

// The command name the process runs under now ("" once it is gone).
std::string CommandOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Waits until pkexec either became the program (started) or ended without doing so.
bool AwaitAuthorisation(pid_t pid, std::string& err)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
                err = "126 (pkexec: autorização cancelada)";
                return false;
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
                err = "127 (pkexec: autorização negada ou não obtida)";
                return false;
            }
            if (WIFSIGNALED(status)) {
                err = std::to_string(WTERMSIG(status)) + " (pkexec: terminado pelo sinal "
                      + std::to_string(WTERMSIG(status)) + ")";
                return false;
            }
            return true; // the program itself ran and already ended: its own exit status
        }
        if (done < 0 && errno != EINTR) {
            err = ErrnoText(errno);
            return false;
        }
        const std::string command = CommandOf(pid);
        if (!command.empty() && command != "pkexec")
            return true; // authorised: pkexec has become the program
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

bool StartElevated(const std::string& file, const std::vector<ProgramArgument>& arguments,
                   const std::string& workDir, std::string& err)
{
    err.clear();
    std::vector<std::string> args;
    for (const ProgramArgument& a : arguments)
        args.push_back(a.text);
    pid_t pid = -1;
    if (::access(workDir.c_str(), W_OK) == 0) {
        const int rc = SpawnDetached(file, args, workDir, false, nullptr, pid);
        if (rc != 0)
            err = ErrnoText(rc);
        return rc == 0;
    }
    std::vector<std::string> pkexecArgs{file};
    pkexecArgs.insert(pkexecArgs.end(), args.begin(), args.end());
    const int rc = SpawnDetached("pkexec", pkexecArgs, workDir, true, nullptr, pid);
    if (rc != 0) {
        err = ErrnoText(rc);
        return false;
    }
    return AwaitAuthorisation(pid, err);
}

void StartedProgram::Adopt(int pid)
{
    Release();
    m_pid = pid;
}

void StartedProgram::Release() { m_pid = -1; } // (init reaps it once this process has ended)

StartedProgram::State StartedProgram::Wait(std::uint32_t timeoutMs, int& code)
{
    code = 0;
    if (m_pid < 0)
        return State::Unknown;
    const std::uint64_t deadline = TickCount64() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFSIGNALED(status)) {
                code = WTERMSIG(status);
                return State::Signalled;
            }
            code = WEXITSTATUS(status);
            return State::Exited;
        }
        if (done < 0 && errno != EINTR) {
            m_pid = -1;
            return State::Unknown;
        }
        if (TickCount64() >= deadline)
            return State::Running;
        ::usleep(20 * 1000);
    }
}

bool ParsePkexecUid(const std::string& text, std::uint32_t& uid)
{
    // "%d" of a uid: digits only, no sign, blank or leading zero, below (uid_t)-1.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos
        || (text.size() > 1 && text.front() == '0'))
        return false;
    const unsigned long long value = std::stoull(text);
    if (value >= static_cast<uid_t>(-1))
        return false;
    uid = static_cast<std::uint32_t>(value);
    return true;
}

bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note,
                   bool keepRightsAllowed, StartedProgram* started)
{
    note.clear();
    // The user who asked for the update, when pkexec made this process root.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool dropToUser = ::geteuid() == 0 && pkexecUid && *pkexecUid;
    if (::geteuid() == 0 && !dropToUser && !keepRightsAllowed) {
        err = "só seria iniciado com direitos de administrador";
        return false;
    }
    UserRights user;
    if (dropToUser) {
        std::uint32_t uid = 0;
        // Text that is not pkexec's own would otherwise become uid 0.
        if (!ParsePkexecUid(pkexecUid, uid)) {
            err = "PKEXEC_UID inválido: \"" + std::string(pkexecUid) + "\"";
            return false;
        }
        if (uid == 0 && !keepRightsAllowed) {
            err = "só seria iniciado com direitos de administrador";
            return false;
        }
        if (!RightsOf(static_cast<uid_t>(uid), user, err))
            return false;
    }
    pid_t pid = -1;
    if (const int code = SpawnDetached(file, {}, workDir, false, dropToUser ? &user : nullptr, pid); code != 0) {
        err = std::strerror(code);
        return false;
    }
    if (started)
        started->Adopt(pid);
    return true;
}

void HoldOwnExecutableLock()
{
    // Deliberately kept open until the process ends; never inherited by children.
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
        (void)fd.release();
}

} // namespace velmora::platform
