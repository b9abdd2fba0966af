// CreatePrivateFolder on Windows: a folder with its own protected access list.
#include "platform/file_ops.h"
#include "platform/windows/private_folder_win.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include <windows.h>
#include <sddl.h>

namespace velmora::platform {
namespace {

std::wstring CurrentUserSid()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return L"";
    ScopedKernelHandle token(raw);
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    LPWSTR text = nullptr;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)
        || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
        return L"";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

} // namespace

std::wstring PrivateFolderSddl(bool elevated, const std::wstring& userSid)
{
    std::wstring sddl = elevated ? L"O:BAD:P" : L"D:P";
    sddl += L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!elevated)
        sddl += L"(A;OICI;FA;;;" + userSid + L")";
    return sddl;
}

bool CreatePrivateFolder(const std::string& path, std::string& err)
{
    const bool elevated = RunsElevated();
    const std::wstring user = elevated ? L"" : CurrentUserSid();
    if (!elevated && user.empty()) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PrivateFolderSddl(elevated, user).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    const bool made = CreateDirectoryW(Utf8ToWide(path).c_str(), &attributes) != FALSE;
    const DWORD code = GetLastError();
    LocalFree(sd);
    if (!made)
        err = SystemErrorText(code);
    return made;
}

} // namespace velmora::platform
