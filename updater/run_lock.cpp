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
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::updater {

RunLock::Outcome RunLock::Take(const std::string& appDir, std::string& err)
{
    err.clear();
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
    std::string ignored;
    platform::RestrictToThisUser(h, ignored);
    m_handle = h;
    return Outcome::Taken;
#else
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
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) || st.st_nlink != 1) {
        // Others could open this one (an earlier version made it readable to all), and any
        // of them may hold it still: its lock proves nothing. A private file takes its name.
        ::close(fd);
        const std::string fresh = path + "." + platform::RandomToken();
        fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
            err = path + ": " + std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(fresh.c_str());
            }
            return Outcome::Failed;
        }
        m_fd = fd;
        return Outcome::Taken;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return Outcome::Busy;
        err = path + ": " + std::strerror(code);
        return Outcome::Failed;
    }
    m_fd = fd;
    return Outcome::Taken;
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
