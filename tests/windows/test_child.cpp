// A program the Windows tests start: it writes where it runs from, its folder and its
// command line to started.txt in its working folder, then stays as long as asked
// (--hold=MS), so that its executable stays in use. Each start also adds the size of its
// executable as a line to inicios.txt (telling an old build from a new one), and with
// saida.txt in the folder it ends with the exit code written there, once (the file goes).
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

int main()
{
    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    const std::wstring line = GetCommandLineW();

    const std::string record = Utf8(exe) + "\n" + Utf8(cwd) + "\n" + Utf8(line) + "\n";
    // Written under another name first, so a reader never sees half of it.
    HANDLE f = CreateFileW(L"started.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 1;
    DWORD done = 0;
    WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &done, nullptr);
    CloseHandle(f);
    MoveFileExW(L"started.tmp", L"started.txt", MOVEFILE_REPLACE_EXISTING);

    WIN32_FILE_ATTRIBUTE_DATA image{};
    if (GetFileAttributesExW(exe.c_str(), GetFileExInfoStandard, &image)) {
        const std::string size = std::to_string(image.nFileSizeLow) + "\n";
        HANDLE starts = CreateFileW(L"inicios.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (starts != INVALID_HANDLE_VALUE) {
            WriteFile(starts, size.data(), static_cast<DWORD>(size.size()), &done, nullptr);
            CloseHandle(starts);
        }
    }
    int exitCode = 0;
    HANDLE code = CreateFileW(L"saida.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (code != INVALID_HANDLE_VALUE) {
        char text[16] = {};
        ReadFile(code, text, sizeof text - 1, &done, nullptr);
        CloseHandle(code);
        DeleteFileW(L"saida.txt");
        exitCode = std::atoi(text);
    }

    const wchar_t* hold = std::wcsstr(line.c_str(), L"--hold=");
    if (hold)
        Sleep(static_cast<DWORD>(std::wcstoul(hold + 7, nullptr, 10)));
    return exitCode;
}
