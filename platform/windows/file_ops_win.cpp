// The updater's file system calls on Windows.
#include "platform/file_ops.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include "platform/handle_tree.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>


namespace velmora::platform {

bool RenameNoReplace(const std::string& from, const std::string& to)
{
    return MoveFileW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str()) != FALSE;
}

// Windows lets a running program's file be renamed, so the rename probe alone would never
// wait. What it does refuse is opening the image for writing while it runs.
bool ExecutableInUse(const std::string& path)
{
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    ScopedFileHandle probe(h);
    return false;
}

std::uint64_t TickCount64() { return GetTickCount64(); }

std::string TempFolder()
{
    for (const wchar_t* name : {L"TEMP", L"TMP"}) {
        wchar_t value[32768];
        DWORD n = GetEnvironmentVariableW(name, value, 32768);
        if (n > 0 && n < 32768)
            return WideToUtf8(std::wstring(value, n));
    }
    return "";
}

bool RunsElevated()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    ScopedKernelHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
           && elevation.TokenIsElevated;
}

bool RemoveTree(const std::string& path, std::string& err)
{
    std::wstring p = Utf8ToWide(path);
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/'))
        p.pop_back();
    // What a listing of the parent says (the link's own attributes); the handle decides,
    // and a handle that disagrees leaves the entry alone.
    const DWORD attributes = GetFileAttributesW(p.c_str());
    const bool listedAsLink = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return RemoveThroughHandles(*SystemEntryCalls(), WideToUtf8(p), listedAsLink, err);
}

bool DeleteFileOnly(const std::string& path)
{
    const std::wstring p = Utf8ToWide(path);
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    return DeleteFileW(p.c_str()) != FALSE;
}

bool RemoveEmptyFolder(const std::string& path) { return RemoveDirectoryW(Utf8ToWide(path).c_str()) != FALSE; }

namespace {

int ErrnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Utf8ToWide(path).c_str()); }

// The account this process runs as: an administrator's, when elevated.
bool IsOwnAccount(PSID sid)
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    ScopedKernelHandle token(raw);
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)
           && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// Administrators, the system, the installer service and the account running this.
bool IsTrustedSid(PSID sid)
{
    if (IsOwnAccount(sid))
        return true;
    for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer))
            return true;
    }
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
        return false;
    const bool same = EqualSid(sid, installer);
    LocalFree(installer);
    return same;
}

std::string SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "?";
    std::string out = WideToUtf8(text);
    LocalFree(text);
    return out;
}

} // namespace

FolderHandle::~FolderHandle() = default;

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : root_(std::move(other.root_)) {}

bool FolderHandle::Open(const std::string& path)
{
    root_ = path;
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ErrnoOf(GetLastError());
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string FolderHandle::PathOf(const std::string& relative) const
{
    return relative.empty() ? root_ : JoinPath(root_, NativeSeparators(relative));
}

// Every folder on the way is a plain folder: no link, junction or other reparse point.
bool FolderHandle::Reachable(const std::string& relative) const
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find_first_of("\\:") != std::string::npos) {
            errno = EINVAL;
            return false;
        }
        if (slash == std::string::npos)
            return true;
        const DWORD attributes = AttributesOf(PathOf(relative.substr(0, slash)));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            errno = ErrnoOf(GetLastError());
            return false;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ELOOP;
            return false;
        }
        start = slash + 1;
    }
}

FolderHandle::Kind FolderHandle::KindOf(const std::string& relative) const
{
    if (!relative.empty() && !Reachable(relative))
        return errno == ENOENT ? Kind::None : Kind::Unreachable;
    const DWORD attributes = AttributesOf(PathOf(relative));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ErrnoOf(GetLastError()) == ENOENT ? Kind::None : Kind::Other;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Kind::Other;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::Folder : Kind::File;
}

bool FolderHandle::MakeFolder(const std::string& relative) const
{
    if (!Reachable(relative))
        return false;
    if (CreateDirectoryW(Utf8ToWide(PathOf(relative)).c_str(), nullptr))
        return true;
    const int error = ErrnoOf(GetLastError());
    if (KindOf(relative) == Kind::Folder)
        return true;
    errno = error;
    return false;
}

bool FolderHandle::RemoveEmptyFolder(const std::string& relative) const
{
    return KindOf(relative) == Kind::Folder && RemoveDirectoryW(Utf8ToWide(PathOf(relative)).c_str()) != FALSE;
}

bool FolderHandle::Unlink(const std::string& relative) const
{
    if (!Reachable(relative))
        return errno == ENOENT;
    const std::wstring path = Utf8ToWide(PathOf(relative));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ErrnoOf(GetLastError()) == ENOENT;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return false;
    }
    // (a link is removed itself, never what it names)
    if (DeleteFileW(path.c_str()))
        return true;
    errno = ErrnoOf(GetLastError());
    return false;
}

bool FolderHandle::Rename(const std::string& from, const std::string& to) const
{
    if (!Reachable(from) || !Reachable(to))
        return false;
    if (MoveFileExW(Utf8ToWide(PathOf(from)).c_str(), Utf8ToWide(PathOf(to)).c_str(), 0))
        return true;
    errno = ErrnoOf(GetLastError());
    return false;
}

UniqueFd FolderHandle::CreateNew(const std::string& relative, unsigned) const
{
    if (!Reachable(relative))
        return UniqueFd();
    HANDLE h = ::CreateFileW(Utf8ToWide(PathOf(relative)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(GetLastError());
        return UniqueFd();
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return UniqueFd(fd);
}

bool FolderHandle::ReadSmall(const std::string& relative, std::size_t maxBytes, std::string& text) const
{
    text.clear();
    if (!Reachable(relative))
        return false;
    ScopedFileHandle h(::CreateFileW(Utf8ToWide(PathOf(relative)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.get(), &info)) {
        errno = ErrnoOf(GetLastError());
        return false;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EINVAL;
        return false;
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
            errno = ErrnoOf(GetLastError());
            return false;
        }
        if (got == 0)
            return true;
        if (text.size() + got > maxBytes) {
            errno = EFBIG;
            return false;
        }
        text.append(buffer, got);
    }
}

unsigned FolderHandle::ModeOf(const std::string&) const { return 0644; }

bool FolderHandle::Flush(const std::string& relative) const
{
    // Files are flushed as they are written; NTFS journals the names in a folder itself.
    return KindOf(relative) != Kind::None || relative.empty();
}

std::string FolderHandle::WritableByOthers(const std::string& relative) const
{
    if (const Kind kind = KindOf(relative); kind == Kind::Other || kind == Kind::Unreachable)
        return PathOf(relative) + " é um link ou ponto de nova análise, ou está atrás de um";
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(Utf8ToWide(PathOf(relative)).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
        return PathOf(relative) + ": " + SystemErrorText(rc);
    struct FreeDescriptor {
        PSECURITY_DESCRIPTOR sd;
        ~FreeDescriptor() { LocalFree(sd); }
    } freeSd{sd};
    // An owner may change the access list at will.
    if (owner && !IsTrustedSid(owner))
        return PathOf(relative) + " pertence a " + SidText(owner) + ", que não é administrador";
    if (!dacl)
        return PathOf(relative) + " não tem lista de acesso: qualquer usuário pode alterá-lo";
    constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC
                                     | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kChanges) && !IsTrustedSid(sid))
            return PathOf(relative) + " pode ser alterado por " + SidText(sid);
    }
    return "";
}

bool FlushToDisk(int fd) { return ::_commit(fd) == 0; }

} // namespace velmora::platform
