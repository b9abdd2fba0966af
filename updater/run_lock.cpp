// RunLock: flock on Linux, a handle no other opener may share on Windows; the system drops
// either when the process ends, killed or not.
#include "updater/run_lock.h"

#include "platform/path_text.h"
#include "package/update_state.h"

#ifdef _WIN32
#include "platform/windows/win_error.h"
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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
    HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            return Outcome::Busy;
        err = path + ": " + platform::SystemErrorText(code);
        return Outcome::Failed;
    }
    m_handle = h;
    return Outcome::Taken;
#else
    // Not through a link, and not inherited by the program the run starts again.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return Outcome::Failed;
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
