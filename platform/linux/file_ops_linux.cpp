// The updater's file system and process calls on Linux.
#include "file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace velmora::platform {

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool ExecutableInUse(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool inUse = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // also drops the probe's own lock
    return inUse;
}

std::uint64_t TickCount64()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string OwnExecutablePath()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string TempFolder()
{
    for (const char* name : {"TEMP", "TMP", "TMPDIR"})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return "/tmp";
}

bool StartDetached(const std::string& file, const std::string& workDir, std::string& err)
{
    // The user who asked for the update, when pkexec made this process root.
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userName;
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool dropToUser = ::geteuid() == 0 && pkexecUid && *pkexecUid;
    if (dropToUser) {
        uid = static_cast<uid_t>(std::strtoul(pkexecUid, nullptr, 10));
        if (const passwd* pw = ::getpwuid(uid)) {
            gid = pw->pw_gid;
            userName = pw->pw_name;
        } else {
            err = "usuário " + std::string(pkexecUid) + " não encontrado";
            return false;
        }
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        err = std::strerror(errno);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        err = std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        int code = 0;
        ::setsid();
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        if (dropToUser && (::initgroups(userName.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            code = errno;
        if (!code && ::chdir(workDir.c_str()) != 0)
            code = errno;
        if (!code) {
            char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
            ::execv(file.c_str(), argv);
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
        err = std::strerror(code);
        return false;
    }
    return true;
}

bool RemoveWithoutFollowing(const std::string& path, std::string& err)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec); // removes links themselves, not their targets
    struct stat st {};
    if (ec || ::lstat(path.c_str(), &st) == 0) {
        err = ec ? ec.message() : "não foi possível remover " + path;
        return false;
    }
    return true;
}

bool CreatePrivateFolder(const std::string& path, std::string& err)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (::mkdir(p.c_str(), 0700) != 0) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace velmora::platform
