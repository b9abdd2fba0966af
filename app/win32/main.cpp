// rotulana.exe: entry point of the label program on Windows.
#include "app/win32/form_window.h"
#include "platform/windows/win_error.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>

// libstdc++'s handler for an exception nobody caught, without the demangler it brings (about
// 50 KB of this executable): the same lines on stderr, the type by its mangled name, then abort.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    static bool terminating = false;
    if (terminating) {
        std::fputs("terminate called recursively\n", stderr);
        std::abort();
    }
    terminating = true;
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", type->name());
        try {
            throw;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "  what():  %s\n", e.what());
        } catch (...) {
        }
    } else {
        std::fputs("terminate called without an active exception\n", stderr);
    }
    std::abort();
}
} // namespace __gnu_cxx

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
