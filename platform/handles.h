// Owners of the operating system's handles: each closes what it holds exactly once, on
// every path. File descriptors and FILE streams on every platform; ScopedHandle for the
// Windows kinds, each with its own traits (see windows/win_handles.h).
#pragma once

#include <cerrno>
#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::platform {

// A C library file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held; false when close reported an error (a lost write, say).
    bool reset(int fd = -1)
    {
        const int old = std::exchange(fd_, fd);
        return old < 0 || ::close(old) == 0;
    }

private:
    int fd_ = -1;
};

// A C stream. Close() says whether the buffered writes reached the file.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(std::FILE* f) : f_(f) {}
    UniqueFile(UniqueFile&& other) noexcept : f_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept
    {
        Close();
        f_ = other.release();
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { Close(); }

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    std::FILE* release() { return std::exchange(f_, nullptr); }
    bool Close() { return !f_ || std::fclose(release()) == 0; }

private:
    std::FILE* f_ = nullptr;
};

// Turns an open descriptor into a stream; the descriptor is closed when that fails, so
// nothing leaks either way.
inline UniqueFile StreamFromFd(UniqueFd fd, const char* mode)
{
#ifdef _WIN32
    std::FILE* f = ::_fdopen(fd.get(), mode);
#else
    std::FILE* f = ::fdopen(fd.get(), mode);
#endif
    if (f) {
        fd.release();
    } else {
        const int error = errno; // closing the descriptor must not hide why
        fd.reset();
        errno = error;
    }
    return UniqueFile(f);
}

// A handle whose kind is described by Traits: Traits::Handle, Traits::Invalid() and
// Traits::Close(Handle).
template <typename Traits>
class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() = default;
    explicit ScopedHandle(Handle h) : h_(h) {}
    ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::Invalid(); }
    Handle release() { return std::exchange(h_, Traits::Invalid()); }
    void reset(Handle h = Traits::Invalid())
    {
        const Handle old = std::exchange(h_, h);
        if (old != Traits::Invalid())
            Traits::Close(old);
    }

private:
    Handle h_ = Traits::Invalid();
};

} // namespace velmora::platform
