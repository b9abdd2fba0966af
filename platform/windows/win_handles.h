// Traits of the Windows handle kinds owned through ScopedHandle.
#pragma once

#include "handles.h"

#include <windows.h>

namespace velmora::platform {

// Kernel objects that say "none" with INVALID_HANDLE_VALUE (CreateFileW, FindFirstFileW's
// cousin handles, CreateToolhelp32Snapshot).
struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { ::CloseHandle(h); }
};
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;

// Kernel objects that say "none" with NULL (processes, threads, tokens, events).
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static void Close(Handle h) { ::CloseHandle(h); }
};
using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;

struct FindHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { ::FindClose(h); }
};
using ScopedFindHandle = ScopedHandle<FindHandleTraits>;

} // namespace velmora::platform
