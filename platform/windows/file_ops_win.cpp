// The updater's file system and process calls on Windows.
#include "file_ops.h"
#include "win_error.h"
#include "win_handles.h"

#include <windows.h>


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

namespace {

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

// The desktop shell runs with the seller's normal rights: a copy of its token starts the
// program the same way. False (with the reason) when there is no shell or no right to it.
bool StartAsShellUser(const std::wstring& file, std::wstring& cmd, const std::wstring& dir, std::string& why)
{
    DWORD pid = 0;
    if (HWND shell = GetShellWindow())
        GetWindowThreadProcessId(shell, &pid);
    if (!pid) {
        why = "não há shell da área de trabalho";
        return false;
    }
    ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE raw = nullptr;
    if (!process || !OpenProcessToken(process.get(), TOKEN_DUPLICATE, &raw)) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle shellToken(raw);
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(shellToken.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT
                                                | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle token(primary);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessWithTokenW(token.get(), 0, file.c_str(), cmd.data(), 0, nullptr, dir.c_str(), &si, &pi)) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle thread(pi.hThread), started(pi.hProcess);
    return true;
}

} // namespace

bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note)
{
    note.clear();
    const std::wstring wfile = Utf8ToWide(file), dir = Utf8ToWide(workDir);
    std::wstring cmd = wfile.find(L' ') != std::wstring::npos ? L"\"" + wfile + L"\"" : wfile;
    if (RunsElevated()) {
        std::string why;
        if (StartAsShellUser(wfile, cmd, dir, why))
            return true;
        note = "iniciado com os direitos do atualizador (" + why + ")";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wfile.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
        err = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle thread(pi.hThread), process(pi.hProcess);
    return true;
}

namespace {

// A link or junction is removed itself, never entered.
bool RemoveEntry(const std::wstring& path, DWORD attributes, std::string& err)
{
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    bool ok = true;
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW data;
        ScopedFindHandle find(FindFirstFileW((path + L"\\*").c_str(), &data));
        if (find) {
            do {
                const std::wstring name = data.cFileName;
                if (name != L"." && name != L"..")
                    ok = RemoveEntry(path + L"\\" + name, data.dwFileAttributes, err) && ok;
            } while (FindNextFileW(find.get(), &data));
        }
    }
    if (!ok)
        return false;
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))
        return true;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return true;
    err = WideToUtf8(path) + ": " + SystemErrorText(code);
    return false;
}

} // namespace

bool RemoveTree(const std::string& path, std::string& err)
{
    std::wstring p = Utf8ToWide(path);
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/'))
        p.pop_back();
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return true;
        err = path + ": " + SystemErrorText(code);
        return false;
    }
    return RemoveEntry(p, attributes, err);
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
