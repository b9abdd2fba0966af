// A file left to this user alone: a protected access list naming this user's SID and SYSTEM.
#include "platform/folder_trust.h"

#include "platform/windows/win_error.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace velmora::platform {

std::string FolderRefusalForUser(const std::string&) { return ""; }

namespace {

// This process's user as SDDL text ("S-1-5-21-..."); "" when it cannot be read.
std::wstring ThisUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

} // namespace

bool RestrictToThisUser(void* handle, std::string& err)
{
    const std::wstring sid = ThisUserSid();
    if (sid.empty()) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    // Full access for this user and SYSTEM; P: nothing inherited from the folder.
    const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    DWORD rc = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
        rc = SetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                             nullptr);
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) {
        err = SystemErrorText(rc);
        return false;
    }
    return true;
}

} // namespace velmora::platform
