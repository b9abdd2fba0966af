// RemoveOldLeftovers.
#include "updater/temp_leftovers.h"

#include "platform/file_ops.h"
#include "platform/path_text.h"

#include <ctime>
#include <vector>

#ifdef _WIN32
#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"
#include <aclapi.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::updater {
namespace {

bool HasPrefix(const std::string& name) { return name.rfind(kTemporaryPrefix, 0) == 0; }

#ifdef _WIN32

// 100 ns ticks since 1601, as the file times count.
std::uint64_t Ticks(const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

using Sid = std::vector<unsigned char>;

Sid CopySid(PSID sid) { return Sid(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid)); }

// The owners this user's files carry: the token's default owner (what an elevated run's
// files get, the administrators) and the user.
std::vector<Sid> OwnSids()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    platform::ScopedKernelHandle token(raw);
    std::vector<Sid> sids;
    for (TOKEN_INFORMATION_CLASS kind : {TokenOwner, TokenUser}) {
        DWORD size = 0;
        GetTokenInformation(token.get(), kind, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size))
            continue;
        sids.push_back(CopySid(kind == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                                                  : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid));
    }
    return sids;
}

bool OwnedBy(const std::wstring& path, const std::vector<Sid>& owners)
{
    // The entry itself, never what a link names.
    platform::ScopedFileHandle h(CreateFileW(path.c_str(), READ_CONTROL,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
    if (!h)
        return false;
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr, &sd)
        != ERROR_SUCCESS)
        return false;
    bool same = false;
    for (const Sid& owner : owners)
        same = same || (sid && EqualSid(sid, const_cast<unsigned char*>(owner.data())));
    LocalFree(sd);
    return same;
}

// The names of this user's entries with the prefix, last written long enough ago.
std::vector<std::string> OldOwnEntries(const std::string& folder)
{
    const std::vector<Sid> owners = OwnSids();
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    const std::uint64_t limit = std::uint64_t(kLeftoverAgeSeconds) * 10000000u;
    const std::wstring dir = platform::Utf8ToWide(platform::WithSeparator(folder));
    WIN32_FIND_DATAW data;
    platform::ScopedFindHandle find(FindFirstFileW((dir + L"*").c_str(), &data));
    if (!find)
        return {};
    std::vector<std::string> old;
    do {
        const std::string name = platform::WideToUtf8(data.cFileName);
        if (!HasPrefix(name) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (Ticks(nowTime) < Ticks(data.ftLastWriteTime) + limit)
            continue;
        if (OwnedBy(dir + data.cFileName, owners))
            old.push_back(name);
    } while (FindNextFileW(find.get(), &data));
    return old;
}

#else

// The names of this user's entries with the prefix, last written long enough ago.
std::vector<std::string> OldOwnEntries(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {};
    }
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> old;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (!HasPrefix(name) || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only what a run makes: its package file and its extraction folder.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        if (st.st_uid == ::geteuid() && now - st.st_mtime > kLeftoverAgeSeconds)
            old.push_back(name);
    }
    ::closedir(dir);
    return old;
}

#endif

} // namespace

void RemoveOldLeftovers(const std::string& tempFolder, const TLog& log)
{
    if (tempFolder.empty())
        return;
    for (const std::string& name : OldOwnEntries(tempFolder)) {
        std::string err;
        const std::string path = platform::JoinPath(tempFolder, name);
        if (platform::RemoveTree(path, err))
            log.Write("Removido resto de execução anterior: " + path);
        else
            log.Write("WARN: resto de execução anterior não removido: " + err);
    }
}

} // namespace velmora::updater
