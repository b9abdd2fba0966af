// UTF-8 file names: the wide C library calls on Windows, the plain ones elsewhere.
#include "platform/utf8_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include "platform/windows/win_error.h"
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::platform {

#ifdef _WIN32
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The calls std::filesystem's status and remove make on Windows, without its path class. Like
// it, the trailing separators go before stat (which fails on "C:\\dir\\"), a root's excepted.
bool StatWide(std::wstring path, struct _stat64& st)
{
    std::size_t root = 0;
    if (path.size() >= 2 && path[1] == L':') {
        root = 2;
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        root = 2;
        while (root < path.size() && !IsSeparator(path[root]))
            ++root;
    }
    while (root < path.size() && IsSeparator(path[root]))
        ++root;
    std::size_t end = path.size();
    while (end > root && IsSeparator(path[end - 1]))
        --end;
    if (end > root)
        path.resize(end);
    return ::_wstat64(path.c_str(), &st) == 0;
}

} // namespace
#else
namespace fs = std::filesystem;
#endif

std::FILE* OpenFile(const std::string& path, const char* mode)
{
#ifdef _WIN32
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(Utf8ToWide(path).c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

int OpenFileDescriptor(const std::string& path, int flags, unsigned mode)
{
#ifdef _WIN32
    return ::_wopen(Utf8ToWide(path).c_str(), flags, static_cast<int>(mode));
#else
    return ::open(path.c_str(), flags, mode);
#endif
}

#ifdef _WIN32
bool PathExists(const std::string& path)
{
    struct _stat64 st;
    return StatWide(Utf8ToWide(path), st);
}

bool IsFolder(const std::string& path)
{
    struct _stat64 st;
    return StatWide(Utf8ToWide(path), st) && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

bool ExistsNotFolder(const std::string& path)
{
    struct _stat64 st;
    return StatWide(Utf8ToWide(path), st) && (st.st_mode & _S_IFMT) != _S_IFDIR;
}

bool RemoveFile(const std::string& path)
{
    // As std::filesystem::remove: an empty folder goes too.
    const std::wstring wide = Utf8ToWide(path);
    struct _stat64 st;
    if (!StatWide(wide, st))
        return false;
    return ((st.st_mode & _S_IFMT) == _S_IFDIR && RemoveDirectoryW(wide.c_str())) || DeleteFileW(wide.c_str());
}
#else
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
#endif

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
