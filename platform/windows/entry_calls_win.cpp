// The entry calls on Windows' file handles: an entry below a folder is opened relative to
// the folder's handle (NtCreateFile with RootDirectory), never by a path that could lead
// through a junction swapped in meanwhile; its state, listing and deletion go through the
// handle (GetFileInformationByHandleEx, SetFileInformationByHandle).
#include "platform/handle_tree.h"

#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>

#include <vector>

namespace velmora::platform {
namespace {

// Listing, changing and deleting the entry itself; the share mode lets others keep their
// own handles (a folder opened elsewhere does not stop its files from going).
constexpr ACCESS_MASK kAccess
    = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | FILE_LIST_DIRECTORY | SYNCHRONIZE;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using Sid = std::vector<unsigned char>;

// The owners this user's files carry: the token's default owner (what an elevated run's
// files get, the administrators) and the user.
std::vector<Sid> OwnSids()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    ScopedKernelHandle token(raw);
    std::vector<Sid> sids;
    for (TOKEN_INFORMATION_CLASS kind : {TokenOwner, TokenUser}) {
        DWORD size = 0;
        GetTokenInformation(token.get(), kind, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size))
            continue;
        PSID sid = kind == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                                      : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        auto* bytes = static_cast<unsigned char*>(sid);
        sids.emplace_back(bytes, bytes + GetLengthSid(sid));
    }
    return sids;
}

class WinEntryCalls final : public EntryCalls {
public:
    Handle Open(Handle folder, const std::string& name) override
    {
        const std::wstring wide = Utf8ToWide(name);
        if (!folder) {
            HANDLE h = CreateFileW(wide.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            return h == INVALID_HANDLE_VALUE ? Fail(GetLastError()) : h;
        }
        // One name, no way up or across.
        if (wide.empty() || wide == L"." || wide == L".." || wide.find_first_of(L"\\/:") != std::wstring::npos)
            return Fail(ERROR_INVALID_NAME);
        UNICODE_STRING objectName;
        objectName.Buffer = const_cast<wchar_t*>(wide.c_str());
        objectName.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
        objectName.MaximumLength = objectName.Length;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, static_cast<HANDLE>(folder),
                                   nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE h = nullptr;
        const NTSTATUS status = NtCreateFile(
            &h, kAccess, &attributes, &io, nullptr, 0, kShare, FILE_OPEN,
            FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status < 0)
            return Fail(RtlNtStatusToDosError(status));
        return h;
    }

    bool State(Handle h, EntryState& state) override
    {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)
            || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
            return Failed();
        state.folder = tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        state.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag != 0;
        state.readOnly = tag.FileAttributes & FILE_ATTRIBUTE_READONLY;
        state.lastWrite = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
        return true;
    }

    bool List(Handle folder, std::vector<ListedEntry>& entries) override
    {
        entries.clear();
        alignas(LARGE_INTEGER) unsigned char buffer[64 * 1024];
        FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
        while (GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            kind = FileIdBothDirectoryInfo;
            for (std::size_t at = 0;;) {
                const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
                const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
                if (name != L"." && name != L"..")
                    entries.push_back({WideToUtf8(name), (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
                if (e->NextEntryOffset == 0)
                    break;
                at += e->NextEntryOffset;
            }
        }
        const DWORD code = GetLastError();
        return code == ERROR_NO_MORE_FILES || Failed(code);
    }

    bool OwnedByThisUser(Handle h) override
    {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD rc
            = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS)
            return Failed(rc);
        bool same = false;
        for (Sid& own : m_ownSids)
            same = same || (owner && EqualSid(owner, own.data()));
        LocalFree(sd);
        return same;
    }

    bool ClearReadOnly(Handle h) override
    {
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
            return Failed();
        // Zero times are left as they are.
        basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
        basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
        basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) || Failed();
    }

    bool MarkForDeletion(Handle h) override
    {
        FILE_DISPOSITION_INFO disposition{TRUE};
        return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) || Failed();
    }

    void Close(Handle h) override { CloseHandle(h); }

    std::uint64_t Now() override
    {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }

    std::string ErrorText() override { return SystemErrorText(m_code); }
    bool NotFound() override { return m_code == ERROR_FILE_NOT_FOUND || m_code == ERROR_PATH_NOT_FOUND; }

private:
    Handle Fail(DWORD code)
    {
        m_code = code;
        return nullptr;
    }
    bool Failed(DWORD code = GetLastError())
    {
        m_code = code;
        return false;
    }

    DWORD m_code = 0;
    std::vector<Sid> m_ownSids = OwnSids();
};

} // namespace

std::unique_ptr<EntryCalls> SystemEntryCalls() { return std::make_unique<WinEntryCalls>(); }

} // namespace velmora::platform
