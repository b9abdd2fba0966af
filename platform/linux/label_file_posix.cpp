// Label file reading on POSIX systems.
#include "label_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string SystemText(int code) { return std::strerror(code); }

} // namespace

bool LabelFileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

ReadResult ReadLabelFile(const std::string& path, ByteBuffer& buffer, std::string& err)
{
    err.clear();
    buffer.clear();
    // O_NONBLOCK: a FIFO or device must not hang the window at open.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        err = "Unable to open file \"" + path + "\": " + SystemText(errno);
        return ReadResult::Error;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        err = SystemText(errno);
        return ReadResult::Error;
    }
    const std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
    if (size == 0)
        return ReadResult::Empty;
    if (size > kMaxLabelFileSize) {
        err = "File of " + std::to_string(size) + " bytes is too large: the limit is "
              + std::to_string(kMaxLabelFileSize) + " bytes";
        return ReadResult::Error;
    }
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        err = "Out of memory";
        return ReadResult::Error;
    }
    // read() may deliver less than asked for; never send zeros in place of missing bytes.
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = ::read(file.fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            err = SystemText(errno);
            buffer.clear();
            return ReadResult::Error;
        }
        if (got == 0) {
            err = "Read past end of file: " + std::to_string(done) + " of "
                  + std::to_string(buffer.size()) + " bytes read";
            buffer.clear();
            return ReadResult::Error;
        }
        done += static_cast<std::size_t>(got);
    }
    return ReadResult::Ok;
}

} // namespace velmora::platform
