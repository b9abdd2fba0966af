// The updater's file system and process calls on Windows.
#include "file_ops.h"
#include "win_error.h"

#include <windows.h>

#include <filesystem>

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
    CloseHandle(h);
    return false;
}

std::uint64_t TickCount64() { return GetTickCount64(); }

std::string OwnExecutablePath()
{
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return WideToUtf8(buffer);
}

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

bool StartDetached(const std::string& file, const std::string& workDir, std::string& err)
{
    std::wstring wfile = Utf8ToWide(file);
    std::wstring cmd = wfile.find(L' ') != std::wstring::npos ? L"\"" + wfile + L"\"" : wfile;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wfile.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        Utf8ToWide(workDir).c_str(), &si, &pi)) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool RemoveWithoutFollowing(const std::string& path, std::string& err)
{
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Utf8ToWide(path)), ec);
    if (ec) {
        err = ec.message();
        return false;
    }
    return true;
}

bool CreatePrivateFolder(const std::string& path, std::string& err)
{
    // The temporary folder of an elevated process is the administrator's own.
    if (!CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr)) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    return true;
}

} // namespace velmora::platform
