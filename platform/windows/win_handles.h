// Traits of the Windows handle kinds owned through ScopedHandle.
#pragma once

#include "platform/handles.h"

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

// A printer opened by OpenPrinterW; Close is ClosePrinter, defined beside the spooler
// (windows/spooler_winspool.cpp), so that winspool.h, whose macros rename the spooler
// seam's methods, stays out of every other file.
struct PrinterHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static void Close(Handle h);
};
using ScopedPrinterHandle = ScopedHandle<PrinterHandleTraits>;

// A WinHTTP session, connection or request (HINTERNET); Close is WinHttpCloseHandle,
// defined in the WinHTTP layer (net/http_client_winhttp.cpp), the one user of winhttp.h.
struct WinHttpHandleTraits {
    using Handle = void*;
    static Handle Invalid() { return nullptr; }
    static void Close(Handle h);
};
using ScopedWinHttpHandle = ScopedHandle<WinHttpHandleTraits>;

} // namespace velmora::platform
