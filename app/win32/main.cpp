// rotulana.exe: entry point of the label program on Windows.
#include "form_window.h"
#include "win_error.h"

#include <windows.h>

#include <commctrl.h>

#include <string>

namespace {

// The folder of the running executable, where rotulana.ini and the updater lie.
std::string ExeFolder()
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    const std::size_t cut = path.find_last_of(L"\\/");
    return velmora::platform::WideToUtf8(cut == std::wstring::npos ? L"." : path.substr(0, cut));
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    rotulana::win32::TFormMainWindow form(velmora::platform::CreateSystemSpooler(), {ExeFolder(), {}});
    if (!form.Create(instance))
        return 1;
    return form.Run(showCommand);
}
