// rotulana.exe: entry point of the label program on Windows.
#include "app/win32/form_window.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"

#include <windows.h>

#include <commctrl.h>

#include <cstddef>
#include <string>

// An exception nobody caught ends in libstdc++'s default terminate handler, which names the
// exception's type through __cxa_demangle. The program links with --wrap=__cxa_demangle
// (app/CMakeLists.txt): the handler gets this one, which declines, and prints the mangled
// name; the demangler (about 50 KB of this executable) stays out.
extern "C" char* __wrap___cxa_demangle(const char*, char*, std::size_t*, int* status)
{
    if (status)
        *status = -2; // not a name it demangles: the caller prints it as it is
    return nullptr;
}

namespace {

// The folder of the running executable, where rotulana.ini and the updater lie; without its
// closing separator.
std::string ExeFolder()
{
    std::string folder = velmora::platform::FolderOf(velmora::platform::OwnExecutablePath());
    if (folder.empty())
        return ".";
    folder.pop_back();
    return folder;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    rotulana::win32::TFormMainWindow form(velmora::platform::CreateSystemSpooler(), {ExeFolder(), {}, {}});
    if (!form.Create(instance))
        return 1;
    return form.Run(showCommand);
}
