// Starting programs on Linux: detached in their own session, so they outlive the caller.
#include "process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {
namespace {

// The Windows shell's codes for the start failures that have one.
unsigned ShellCodeFor(int error)
{
    switch (error) {
    case ENOENT: return 2;  // SE_ERR_FNF
    case ENOTDIR: return 3; // SE_ERR_PNF
    case EACCES:
    case EPERM: return 5;   // SE_ERR_ACCESSDENIED
    case ENOMEM: return 8;  // SE_ERR_OOM
    case ENOEXEC: return 11; // ERROR_BAD_FORMAT
    default: return 0;
    }
}

int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, bool searchPath)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

} // namespace

unsigned StartElevated(const ElevatedStart& start)
{
    int rc;
    if (::access(start.workDir.c_str(), W_OK) == 0) {
        rc = SpawnDetached(start.file, start.args, start.workDir, false);
    } else {
        std::vector<std::string> args{start.file};
        args.insert(args.end(), start.args.begin(), start.args.end());
        rc = SpawnDetached("pkexec", args, start.workDir, true);
    }
    return rc == 0 ? 42 : ShellCodeFor(rc);
}

void HoldOwnExecutableLock()
{
    // Deliberately kept open until the process ends; never inherited by children.
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::flock(fd, LOCK_SH | LOCK_NB);
}

} // namespace velmora::platform
