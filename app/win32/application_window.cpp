// The application's own window: it carries the application title, which the taskbar shows,
// and owns the main window, which then has no taskbar button of its own. It has no size, so
// nothing of it is ever seen.
#include "app/win32/form_window.h"

#include "platform/windows/win_error.h"

namespace rotulana::win32 {
namespace {

constexpr wchar_t kApplicationClassName[] = L"TApplication";
constexpr UINT kActivateFormMessage = WM_APP + 2;

} // namespace

bool TFormMainWindow::CreateApplicationWindow(WNDCLASSEXW wc)
{
    wc.style = 0;
    wc.lpfnWndProc = ApplicationProc;
    wc.lpszClassName = kApplicationClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    m_app = CreateWindowExW(0, kApplicationClassName, velmora::platform::Utf8ToWide(form::kApplicationTitle).c_str(),
                            WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 0, nullptr, nullptr,
                            wc.hInstance, this);
    return m_app != nullptr;
}

LRESULT CALLBACK TFormMainWindow::ApplicationProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* self = reinterpret_cast<TFormMainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        self = static_cast<TFormMainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (msg == WM_NCDESTROY)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    switch (msg) {
    case WM_ACTIVATE:
        // The taskbar activates this window: the main window (or its open box) takes over.
        if (LOWORD(wp) != WA_INACTIVE)
            PostMessageW(hwnd, kActivateFormMessage, 0, 0);
        return 0;
    case kActivateFormMessage:
        if (self && self->m_hwnd && IsWindowVisible(self->m_hwnd))
            SetActiveWindow(GetLastActivePopup(self->m_hwnd));
        return 0;
    case WM_SIZE:
        // The main window goes and comes with the application window (not every system
        // hides an owned window with its owner).
        if (self && self->m_hwnd) {
            if (wp == SIZE_MINIMIZED) {
                ShowWindow(self->m_hwnd, SW_HIDE);
            } else if (!IsWindowVisible(self->m_hwnd)) {
                ShowWindow(self->m_hwnd, SW_SHOW);
                PostMessageW(hwnd, kActivateFormMessage, 0, 0);
            }
        }
        return 0;
    case WM_CLOSE: // "Close window" on the taskbar closes the main window
        if (self && self->m_hwnd)
            PostMessageW(self->m_hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

} // namespace rotulana::win32
