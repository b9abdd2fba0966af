// RunLock: flock on Linux, a handle no other opener may share on Windows; the system drops
// either when the process ends, killed or not. Only this user may open the file (mode 0600;
// on Windows an access list of this user and SYSTEM): another user cannot hold it.
#include "updater/run_lock.h"

#include "package/update_state.h"
#include "platform/file_ops.h"
#include "platform/folder_trust.h"
#include "platform/path_text.h"

#ifdef _WIN32
#include "platform/windows/win_error.h"
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::updater {

#ifndef _WIN32
namespace {

// Whether a process of this user holds a flock on the file (/proc/locks names the holder);
// true when that cannot be told.
bool HeldByThisUser(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    if (!locks)
        return true;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, advisory, mode, device;
        long pid = 0;
        if (!(in >> id >> kind) || kind != "FLOCK" || !(in >> advisory >> mode >> pid >> device))
            continue; // a waiter ("->") or another kind of lock
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != file.st_ino
            || major != ::major(file.st_dev) || minor != ::minor(file.st_dev))
            continue;
        struct stat holder {};
        if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &holder) != 0
            || holder.st_uid == ::geteuid())
            return true;
    }
    return false;
}

} // namespace
#endif

RunLock::Outcome RunLock::Take(const std::string& appDir, std::string& err)
{
    err.clear();
    m_warning.clear();
    Release();
    const std::string path = platform::JoinPath(appDir, package::kRunLockFile);
#ifdef _WIN32
    // Share mode 0: while this handle is open no one else opens the file at all. A link
    // planted under the name is opened itself, never followed.
    HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                           0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            return Outcome::Busy;
        err = path + ": " + platform::SystemErrorText(code);
        return Outcome::Failed;
    }
    // A file every user who reads the folder may open is a lock any of them may hold while
    // no run does. (A volume without access lists keeps it as it is.)
    std::string why;
    if (!platform::RestrictToThisUser(h, why))
        m_warning = "trava não restrita a este usuário: " + path + ": " + why;
    m_handle = h;
    return Outcome::Taken;
#else
    // A run of ours that replaced an old file may have put the new one in place after this
    // run opened the old one: the name is opened again (a few times at most).
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Not through a link, and not inherited by the program the run starts again.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            err = path + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return Outcome::Failed;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            err = path + ": não é um arquivo comum";
            return Outcome::Failed;
        }
        // Another user's file, or a second name of some file, is replaced whoever holds it.
        const bool foreign = st.st_uid != ::geteuid() || st.st_nlink != 1;
        if (!foreign && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            // Others could open an earlier version's readable file and hold it: only a
            // process of this user holding it turns this run away.
            if (code != EWOULDBLOCK || (st.st_mode & 077) == 0 || HeldByThisUser(st)) {
                ::close(fd);
                if (code == EWOULDBLOCK)
                    return Outcome::Busy;
                err = path + ": " + std::strerror(code);
                return Outcome::Failed;
            }
        }
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        if (!foreign && (st.st_mode & 077) == 0) {
            m_fd = fd;
            return Outcome::Taken;
        }
        // Others could open this one (an earlier version made it readable to all), and any
        // of them may hold it still: its lock proves nothing. A private file takes its name,
        // locked before it is in place; the old one's lock, when this run has it, is kept
        // until then so that another run of ours finds one of the two held.
        const std::string fresh = path + "." + platform::RandomToken();
        const int mine = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (mine < 0 || ::flock(mine, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
            err = path + ": " + std::strerror(errno);
            if (mine >= 0) {
                ::close(mine);
                ::unlink(fresh.c_str());
            }
            ::close(fd);
            return Outcome::Failed;
        }
        ::close(fd);
        m_fd = mine;
        return Outcome::Taken;
    }
    return Outcome::Busy;
#endif
}

void RunLock::Release()
{
#ifdef _WIN32
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
#else
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
#endif
}

} // namespace velmora::updater
