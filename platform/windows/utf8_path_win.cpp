// UTF-8 file names on Windows: the wide C library calls, since the narrow ones read names
// in the ANSI code page.
#include "platform/utf8_path.h"

#include "platform/windows/win_error.h"

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace velmora::platform {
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

std::FILE* OpenFile(const std::string& path, const char* mode)
{
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(Utf8ToWide(path).c_str(), wideMode.c_str());
}

int OpenFileDescriptor(const std::string& path, int flags, unsigned mode)
{
    return ::_wopen(Utf8ToWide(path).c_str(), flags, static_cast<int>(mode));
}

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
    const std::wstring wide = Utf8ToWide(path);
    struct _stat64 st;
    if (!StatWide(wide, st))
        return false;
    return ((st.st_mode & _S_IFMT) == _S_IFDIR && RemoveDirectoryW(wide.c_str())) || DeleteFileW(wide.c_str());
}

} // namespace velmora::platform
