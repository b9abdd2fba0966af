// The updater's file system calls on Linux.
#include "platform/file_ops.h"

#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

namespace {

// Removes name inside the folder open as parentFd; folders are entered through descriptors
// opened with O_NOFOLLOW, so a link swapped in at any moment is removed, never followed.
bool RemoveAt(int parentFd, const char* name, std::string& err)
{
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        err = std::string(name) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT)
            return true;
        err = std::string(name) + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = std::string(name) + ": " + std::strerror(errno);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        err = std::string(name) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ok = RemoveAt(::dirfd(dir), entry->d_name, err) && ok;
    }
    ::closedir(dir);
    if (ok && ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        err = std::string(name) + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace

bool RemoveTree(const std::string& path, std::string& err)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto cut = p.find_last_of('/');
    const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
    const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        err = "não é possível remover " + path;
        return false;
    }
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        err = parent + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = RemoveAt(parentFd, name.c_str(), err);
    ::close(parentFd);
    return ok;
}

bool DeleteFileOnly(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) == 0;
}

bool RemoveEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RunsElevated() { return ::geteuid() == 0; }

FolderHandle::~FolderHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), root_(std::move(other.root_))
{
    other.fd_ = -1;
}

bool FolderHandle::Open(const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    root_ = path;
    fd_ = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ >= 0;
}

std::string FolderHandle::PathOf(const std::string& relative) const
{
    if (relative.empty())
        return root_;
    return root_.empty() || root_.back() == '/' ? root_ + relative : root_ + "/" + relative;
}

UniqueFd FolderHandle::Parent(const std::string& relative, std::string& name) const
{
    UniqueFd at(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (std::size_t slash; at && (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = relative.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        at = UniqueFd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    name = relative.substr(start);
    if (at && (name.empty() || name == "." || name == "..")) {
        errno = EINVAL;
        return UniqueFd();
    }
    return at;
}

FolderHandle::Kind FolderHandle::KindOf(const std::string& relative) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    struct stat st {};
    if (!at)
        return errno == ENOENT ? Kind::None : Kind::Unreachable;
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Kind::None : Kind::Other;
    return S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

bool FolderHandle::MakeFolder(const std::string& relative) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    if (!at)
        return false;
    if (::mkdirat(at.get(), name.c_str(), 0755) == 0)
        return true;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return true;
    errno = error;
    return false;
}

bool FolderHandle::RemoveEmptyFolder(const std::string& relative) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    return at && ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool FolderHandle::Unlink(const std::string& relative) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    if (!at)
        return errno == ENOENT;
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::unlinkat(at.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool FolderHandle::Rename(const std::string& from, const std::string& to) const
{
    std::string fromName, toName;
    UniqueFd fromAt = Parent(from, fromName);
    if (!fromAt)
        return false;
    UniqueFd toAt = Parent(to, toName);
    return toAt
           && ::syscall(SYS_renameat2, fromAt.get(), fromName.c_str(), toAt.get(), toName.c_str(), RENAME_NOREPLACE)
                  == 0;
}

UniqueFd FolderHandle::CreateNew(const std::string& relative, unsigned mode) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    if (!at)
        return UniqueFd();
    UniqueFd fd(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (fd)
        ::fchmod(fd.get(), mode & 07777); // the umask must not take the executable bit away
    return fd;
}

bool FolderHandle::ReadSmall(const std::string& relative, std::size_t maxBytes, std::string& text) const
{
    text.clear();
    std::string name;
    UniqueFd at = Parent(relative, name);
    if (!at)
        return false;
    UniqueFd fd(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

unsigned FolderHandle::ModeOf(const std::string& relative) const
{
    std::string name;
    UniqueFd at = Parent(relative, name);
    struct stat st {};
    if (!at || ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return 0644;
    return st.st_mode & 07777;
}

bool FolderHandle::Flush(const std::string& relative) const
{
    if (relative.empty())
        return ::fsync(fd_) == 0;
    std::string name;
    UniqueFd at = Parent(relative, name);
    if (!at)
        return false;
    UniqueFd fd(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

std::string FolderHandle::WritableByOthers(const std::string& relative) const
{
    struct stat folder {}, st {};
    if (::fstat(fd_, &folder) != 0)
        return PathOf("") + ": " + std::strerror(errno);
    if (relative.empty()) {
        st = folder;
    } else {
        std::string name;
        UniqueFd at = Parent(relative, name);
        if (!at || ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return PathOf(relative) + ": " + std::strerror(errno);
    }
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return PathOf(relative) + " pode ser alterado por outros usuários (modo " + bits + ")";
    if (st.st_uid != 0 && st.st_uid != folder.st_uid)
        return PathOf(relative) + " pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")";
    return "";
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

bool FlushToDisk(int fd) { return ::fsync(fd) == 0; }

} // namespace velmora::platform
