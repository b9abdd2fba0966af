// bench_first_paint_win: one start of the label program's Win32 window, or of a bare Win32
// window of the same client size; the process ends right after the first WM_PAINT.
// first_paint_wine.sh times its runs under Wine.
//   bench_first_paint_win bare|form
#include "app/win32/form_window.h"
#include "platform/windows/win_error.h"

#include <windows.h>

#include <cstring>

namespace {

WNDPROC g_original = nullptr;

LRESULT CALLBACK EndAfterPaint(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    const LRESULT r = g_original ? CallWindowProcW(g_original, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_PAINT)
        ExitProcess(0);
    return r;
}

int Bare(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = EndAfterPaint;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"Bare";
    RegisterClassExW(&wc);
    RECT r{0, 0, 663, 250};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND hwnd = CreateWindowExW(0, L"Bare", L"Bare", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (argc == 2 && std::strcmp(argv[1], "bare") == 0)
        return Bare(instance);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    *wcsrchr(path, L'\\') = 0;
    rotulana::win32::TFormMainWindow form(velmora::platform::CreateSystemSpooler(),
                                          {velmora::platform::WideToUtf8(path), {}});
    if (!form.Create(instance))
        return 1;
    g_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(form.Handle(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EndAfterPaint)));
    return form.Run(SW_SHOW);
}
