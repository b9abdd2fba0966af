// UTF-8 file names: the wide C library calls on Windows, the plain ones elsewhere.
#include "utf8_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::platform {

namespace fs = std::filesystem;

fs::path PathFromUtf8(std::string_view text)
{
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string Utf8FromPath(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* OpenFile(const std::string& path, const char* mode)
{
#ifdef _WIN32
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(PathFromUtf8(path).c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

int OpenFileDescriptor(const std::string& path, int flags, unsigned mode)
{
#ifdef _WIN32
    return ::_wopen(PathFromUtf8(path).c_str(), flags, static_cast<int>(mode));
#else
    return ::open(path.c_str(), flags, mode);
#endif
}

bool PathExists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::status(PathFromUtf8(path), ec));
}

bool IsFolder(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(fs::status(PathFromUtf8(path), ec));
}

bool ExistsNotFolder(const std::string& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(PathFromUtf8(path), ec);
    return fs::exists(st) && !fs::is_directory(st);
}

bool RemoveFile(const std::string& path)
{
    std::error_code ec;
    return fs::remove(PathFromUtf8(path), ec);
}

UniqueFd OpenForWriting(const std::string& path, bool exclusive, unsigned mode)
{
    int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW | O_CLOEXEC;
#endif
#ifdef _WIN32
    flags |= O_BINARY;
#endif
    return UniqueFd(OpenFileDescriptor(path, flags, mode));
}

UniqueFile OpenStreamForWriting(const std::string& path, bool exclusive, unsigned mode)
{
    UniqueFd fd = OpenForWriting(path, exclusive, mode);
    if (!fd)
        return UniqueFile();
    return StreamFromFd(std::move(fd), "wb");
}

std::string FileError(const char* verb, const std::string& path, int error)
{
    return std::string("Unable to ") + verb + " file \"" + path + "\": " + std::strerror(error);
}

} // namespace velmora::platform
