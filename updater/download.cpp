// DownloadFile and GetFileSizeBytes.
#include "download.h"

#include "utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::updater {
int OpenForWriting(const std::string& path, bool exclusive, unsigned mode)
{
    int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW | O_CLOEXEC;
#endif
#ifdef _WIN32
    flags |= O_BINARY;
#endif
    return platform::OpenFileDescriptor(path, flags, mode);
}

std::string FileError(const char* verb, const std::string& path, int error)
{
    return std::string("Unable to ") + verb + " file \"" + path + "\": " + std::strerror(error);
}

bool DownloadFile(const std::string& URL, const std::string& DestFile, std::string& Err,
                  const DownloadTimeouts& timeouts)
{
    Err.clear();
    if (!net::IsHttpsUrl(URL)) {
        Err = net::SchemeRefusal(URL);
        return false;
    }
    // Created new and private: the temporary folder may be shared with other users.
    const int fd = OpenForWriting(DestFile, true, 0600);
    if (fd < 0) {
        Err = FileError("create", DestFile, errno);
        return false;
    }
    FILE* file = ::fdopen(fd, "wb");
    std::string writeError;
    net::BodySink sink = [&](const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) == size)
            return true;
        writeError = std::strerror(errno);
        return false;
    };
    net::HttpReply reply = net::Download(URL, {{"User-Agent", "VelmoraUpdater/1.0"}}, sink,
                                         {timeouts.connectMs, timeouts.ioStallMs, 16});
    const bool closed = std::fclose(file) == 0;
    if (!reply.ok) {
        Err = reply.sinkFailed ? writeError : reply.error;
        return false;
    }
    if (!closed) {
        Err = std::strerror(errno);
        return false;
    }
    return true;
}

bool GetFileSizeBytes(const std::string& FN, std::int64_t& Size, std::string& Err)
{
    Size = 0;
    Err.clear();
    if (!platform::ExistsNotFolder(FN)) {
        Err = "Arquivo não existe: " + FN;
        return false;
    }
    FILE* f = platform::OpenFile(FN, "rb");
    if (!f) {
        Err = FileError("open", FN, errno);
        return false;
    }
    const bool ok = ::fseeko(f, 0, SEEK_END) == 0;
    const std::int64_t size = ok ? static_cast<std::int64_t>(::ftello(f)) : -1;
    const int error = errno;
    std::fclose(f);
    if (size < 0) {
        Err = std::strerror(error);
        return false;
    }
    Size = size;
    return true;
}

} // namespace velmora::updater
