// Starting programs on Windows through the shell.
#include "process.h"
#include "win_error.h"

#include <windows.h>
#include <shellapi.h>

namespace velmora::platform {

unsigned StartElevated(const ElevatedStart& start)
{
    HINSTANCE result = ShellExecuteW(nullptr, L"runas", Utf8ToWide(start.file).c_str(),
                                     Utf8ToWide(start.parameters).c_str(),
                                     Utf8ToWide(start.workDir).c_str(), SW_SHOWMINIMIZED);
    return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(result));
}

// A running executable cannot be renamed on Windows: the system holds it already.
void HoldOwnExecutableLock() {}

} // namespace velmora::platform
