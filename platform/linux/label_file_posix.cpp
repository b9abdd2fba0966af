// Label file reading on Linux: open, keep writers out, size, read; the rest is label_file.cpp's.
#include "platform/label_file.h"

#include "platform/handles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {

ReadResult ReadLabelFile(const std::string& path, ByteBuffer& buffer, std::string& err)
{
    err.clear();
    buffer.clear();
    // O_NONBLOCK: a FIFO or device must not hang the window at open.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        err = LabelOpenError(path, std::strerror(errno));
        return ReadResult::Error;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        err = std::strerror(errno);
        return ReadResult::Error;
    }
    // Others may read the file meanwhile, none may write it. A read lease is granted only
    // while no one has the file open for writing, and while it is held an open for writing
    // waits until this read has closed the file. Its break notice is SIGURG, ignored by
    // default (SIGIO would end the program). Where no lease can be had (a file of another
    // owner, a file system without leases) the file is read as it is.
    if (S_ISREG(st.st_mode) && ::fcntl(file.get(), F_SETSIG, SIGURG) == 0
        && ::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) {
        err = LabelOpenError(path, std::strerror(EAGAIN));
        return ReadResult::Error;
    }
    // Only a regular file has a size to read; anything else reads as empty.
    const std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
    const ReadSome read = [&](std::uint8_t* data, std::size_t wanted, std::string& readErr) -> std::int64_t {
        for (;;) {
            const ssize_t got = ::read(file.get(), data, wanted);
            if (got >= 0)
                return got;
            if (errno != EINTR) {
                readErr = std::strerror(errno);
                return -1;
            }
        }
    };
    return ReadSizedLabel(size, read, buffer, err);
}

} // namespace velmora::platform
