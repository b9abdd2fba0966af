// Starting programs on Linux: detached in their own session, so they outlive the caller;
// through pkexec when the caller cannot write the program's folder.
#include "platform/process.h"

#include "platform/handles.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {
namespace {

std::string ErrnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// Starts program in its own session; 0 and its pid, or the error number.
int SpawnDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                  bool searchPath, pid_t& pid)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return rc;
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && !workDir.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid = -1;
    if (rc == 0)
        rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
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
        const int rc = SpawnDetached(file, args, workDir, false, pid);
        if (rc != 0)
            err = ErrnoText(rc);
        return rc == 0;
    }
    std::vector<std::string> pkexecArgs{file};
    pkexecArgs.insert(pkexecArgs.end(), args.begin(), args.end());
    const int rc = SpawnDetached("pkexec", pkexecArgs, workDir, true, pid);
    if (rc != 0) {
        err = ErrnoText(rc);
        return false;
    }
    return AwaitAuthorisation(pid, err);
}

void HoldOwnExecutableLock()
{
    // Deliberately kept open until the process ends; never inherited by children.
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
        (void)fd.release();
}

} // namespace velmora::platform
