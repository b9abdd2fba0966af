// DownloadFile and GetFileSizeBytes.
#include "updater/download.h"

#include "platform/file_offset.h"
#include "platform/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::updater {
using platform::FileError;

bool DownloadFile(const std::string& URL, const std::string& DestFile, std::string& Err,
                  const net::RequestOptions& options)
{
    Err.clear();
    if (!net::IsHttpsUrl(URL)) {
        Err = net::SchemeRefusal(URL);
        return false;
    }
    // Created new and private: the temporary folder may be shared with other users.
    platform::UniqueFile file = platform::OpenStreamForWriting(DestFile, true, 0600);
    if (!file) {
        Err = FileError("create", DestFile, errno);
        return false;
    }
    std::string writeError;
    net::BodySink sink = [&](const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file.get()) == size)
            return true;
        writeError = std::strerror(errno);
        return false;
    };
    net::HttpReply reply = net::Download(URL, {{"User-Agent", "VelmoraUpdater/1.0"}}, sink, options);
    const bool closed = file.Close();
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
    platform::UniqueFile f(platform::OpenFile(FN, "rb"));
    if (!f) {
        Err = FileError("open", FN, errno);
        return false;
    }
    const std::int64_t size = platform::StreamLength(f.get());
    if (size < 0) {
        Err = std::strerror(errno);
        return false;
    }
    Size = size;
    return true;
}

} // namespace velmora::updater
