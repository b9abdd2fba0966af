// The running program's own executable, in a file of its own: a program that needs only
// its path (the label program) does not take in the rest of the file operations, which
// the x86_64 linker would keep whole.
#include "platform/file_ops.h"
#include "platform/windows/win_error.h"

#include <windows.h>

namespace velmora::platform {

std::string OwnExecutablePath()
{
    wchar_t buffer[32768]; // the longest path Windows has
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return WideToUtf8(std::wstring(buffer, n));
}

} // namespace velmora::platform
