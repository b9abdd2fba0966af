// The Win32 window: controls from the layout, colours, drawn buttons, key preview,
// dialog, boxes, busy cursor and the start after the first paint.
#include "app/win32/form_window.h"

#include "app/win32/button_paint.h"
#include "app/win32/folder_notify.h"
#include "app/win32/label_preview_window.h"
#include "platform/windows/win_error.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

namespace rotulana::win32 {
namespace {

using form::Control;
using form::TControlId;
using velmora::platform::Utf8ToWide;
using velmora::platform::WideToUtf8;

constexpr wchar_t kClassName[] = L"TFormMain";
constexpr UINT kStartupMessage = WM_APP + 1;
constexpr UINT kJobReportsMessage = WM_APP + 3;
constexpr int kComboListHeight = 200;

std::wstring W(const char* utf8) { return Utf8ToWide(utf8); }

std::wstring WindowText(HWND hwnd)
{
    // WM_GETTEXT, not GetWindowTextW: it also answers other processes (the tests).
    const LRESULT n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    const LRESULT got = SendMessageW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return text;
}

RECT ChildRect(HWND parent, HWND child)
{
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

HFONT DefaultFont(bool bold)
{
    // No font is set by the layout: the system's message font is Windows' default one.
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    LOGFONTW lf{};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0))
        lf = ncm.lfMessageFont;
    else
        GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
    if (bold) {
        lf.lfWeight = FW_BOLD;
        lf.lfQuality = ANTIALIASED_QUALITY; // grey-scale coverage for the composed caption
    }
    return CreateFontIndirectW(&lf);
}

} // namespace

std::wstring Win32Filter()
{
    std::wstring filter;
    for (const form::TDialogFilter& f : form::FormLayout().dialogFilters) {
        filter += W(f.name) + L'\0';
        for (std::size_t i = 0; i < f.patterns.size(); ++i)
            filter += (i ? L";" : L"") + W(f.patterns[i]);
        filter += L'\0';
    }
    return filter + L'\0';
}

TFormMainWindow::TFormMainWindow(std::unique_ptr<velmora::platform::Spooler> spooler, form::TFormOptions options)
    : m_form(*this, std::move(spooler), std::move(options))
{
}

TFormMainWindow::~TFormMainWindow()
{
    if (m_hwnd)
        DestroyWindow(m_hwnd);
    if (m_app)
        DestroyWindow(m_app);
    for (HGDIOBJ o : {HGDIOBJ(m_font), HGDIOBJ(m_boldFont), HGDIOBJ(m_fieldBrush), HGDIOBJ(m_gradientBrush)})
        if (o)
            DeleteObject(o);
}

bool TFormMainWindow::Create(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, L"MAINICON");
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    if (!CreateApplicationWindow(wc))
        return false;

    const form::TFormLayout& layout = form::FormLayout();
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    RECT r{0, 0, layout.clientWidth, layout.clientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    m_font = DefaultFont(false);
    m_boldFont = DefaultFont(true);
    const form::TRgb field = Control(TControlId::edFile).color;
    m_fieldBrush = CreateSolidBrush(RGB(field.r, field.g, field.b));
    m_hwnd = CreateWindowExW(0, kClassName, W(layout.caption).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                             r.right - r.left, r.bottom - r.top, m_app, nullptr, instance, this);
    if (!m_hwnd)
        return false;
    m_reportWindow = m_hwnd;
    DragAcceptFiles(m_hwnd, TRUE);
    CreateControls();
    m_form.FormCreate();
    return true;
}

void TFormMainWindow::CreateControls()
{
    HINSTANCE inst = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hwnd, GWLP_HINSTANCE));
    auto make = [&](TControlId id, const wchar_t* cls, DWORD style, DWORD exStyle = 0, int extraHeight = 0) {
        const form::TControlSpec& c = Control(id);
        HWND h = CreateWindowExW(exStyle, cls, W(c.caption).c_str(), WS_CHILD | WS_VISIBLE | style, c.left, c.top,
                                 c.width, c.height + extraHeight, m_hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlIdOf(id))), inst, nullptr);
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(id == TControlId::btnPrint || id == TControlId::btnSelectFile
                                                                  ? m_boldFont
                                                                  : m_font),
                     FALSE);
        return h;
    };
    // Creation order is the layout's; the background is the window's own painting.
    lblFile = make(TControlId::lblFile, L"STATIC", SS_LEFT | SS_NOPREFIX);
    SizeLabelToText(lblFile);
    edFile = make(TControlId::edFile, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY, WS_EX_CLIENTEDGE);
    lblPrinter = make(TControlId::lblPrinter, L"STATIC", SS_LEFT | SS_NOPREFIX);
    SizeLabelToText(lblPrinter);
    cbPrinters = make(TControlId::cbPrinters, L"COMBOBOX",
                      WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 0,
                      kComboListHeight);
    // The list's items: set on the list itself (CB_SETITEMHEIGHT would size the field).
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    if (GetComboBoxInfo(cbPrinters, &info) && info.hwndList)
        SendMessageW(info.hwndList, LB_SETITEMHEIGHT, 0, Control(TControlId::cbPrinters).itemHeight);
    lblStatus = make(TControlId::lblStatus, L"STATIC", SS_LEFT | SS_NOPREFIX);
    SizeLabelToText(lblStatus);
    btnPrint = make(TControlId::btnPrint, L"BUTTON", BS_OWNERDRAW);
    btnSelectFile = make(TControlId::btnSelectFile, L"BUTTON", BS_OWNERDRAW);
    for (HWND b : {btnPrint, btnSelectFile})
        SetWindowSubclass(b, ButtonProc, 0, reinterpret_cast<DWORD_PTR>(this));

    // Hints.
    HWND tips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hwnd, nullptr, inst, nullptr);
    for (auto [b, id] : {std::pair{btnPrint, TControlId::btnPrint}, std::pair{btnSelectFile, TControlId::btnSelectFile}}) {
        std::wstring hint = W(Control(id).hint);
        TOOLINFOW ti{};
        ti.cbSize = sizeof ti;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = m_hwnd;
        ti.uId = reinterpret_cast<UINT_PTR>(b);
        ti.lpszText = hint.data();
        SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    m_lastFocus = edFile;
}

int TFormMainWindow::Run(int showCommand)
{
    RECT work{}, win{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(m_hwnd, &win);
    const int w = win.right - win.left, h = win.bottom - win.top;
    SetWindowPos(m_hwnd, nullptr, work.left + (work.right - work.left - w) / 2, work.top + (work.bottom - work.top - h) / 2,
                 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    // A program started minimised minimises the application window: an owned window would
    // shrink to a caption on the desktop.
    const bool minimised = showCommand == SW_SHOWMINIMIZED || showCommand == SW_MINIMIZE
                           || showCommand == SW_SHOWMINNOACTIVE || showCommand == SW_FORCEMINIMIZE;
    ShowWindow(m_hwnd, minimised ? SW_SHOWNORMAL : showCommand);
    ShowWindow(m_app, minimised ? SW_SHOWMINNOACTIVE : SW_SHOWNA);
    UpdateWindow(m_hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (PreviewKey(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

bool TFormMainWindow::PreviewKey(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
        return false;
    if (msg.hwnd != m_hwnd && !IsChild(m_hwnd, msg.hwnd))
        return false;
    // A dropped-down list keeps Enter for itself: it closes the list with the choice.
    if (msg.wParam == VK_RETURN && SendMessageW(cbPrinters, CB_GETDROPPEDSTATE, 0, 0))
        return false;
    if (msg.wParam == VK_TAB && msg.message == WM_KEYDOWN) {
        FocusNextControl(); // two tab stops: forwards and backwards are the same move
        return true;
    }
    // Bit 30 of the key's data: the key was already down (a held key repeats).
    return m_form.PreviewKey(static_cast<std::uint16_t>(msg.wParam), (msg.lParam & (1 << 30)) != 0);
}

LRESULT CALLBACK TFormMainWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* self = reinterpret_cast<TFormMainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        self = static_cast<TFormMainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->m_hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (msg == WM_NCDESTROY) // the window's last message: nothing may reach self after it
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return self ? self->Handle(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

// hwnd, not m_hwnd, goes to the default handling: m_hwnd is gone from WM_DESTROY on, while
// the window still gets its last messages.
LRESULT TFormMainWindow::Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_ERASEBKGND: return 1; // WM_PAINT covers every pixel
    case WM_PAINT: Paint(); return 0;
    case kJobReportsMessage: m_form.DeliverJobReports(); return 0;
    case WM_DROPFILES: TakeDrop(reinterpret_cast<HDROP>(wp)); return 0;
    case kStartupMessage:
        m_form.FormShow();
        if (m_terminateRequested)
            DestroyWindow(m_hwnd);
        return 0;
    case WM_SIZE: Layout(LOWORD(lp), HIWORD(lp)); return 0;
    case WM_SYSCOMMAND:
        // Minimised with the application window, whose taskbar button brings both back.
        if ((wp & 0xFFF0) == SC_MINIMIZE && m_app) {
            ShowWindow(m_app, SW_MINIMIZE);
            return 0;
        }
        break;
    case WM_CTLCOLORSTATIC: {
        HWND control = reinterpret_cast<HWND>(lp);
        HDC hdc = reinterpret_cast<HDC>(wp);
        if (control == edFile) { // a read-only edit asks as a static does
            const form::TRgb c = Control(TControlId::edFile).color;
            SetBkColor(hdc, RGB(c.r, c.g, c.b));
            return reinterpret_cast<LRESULT>(m_fieldBrush);
        }
        return reinterpret_cast<LRESULT>(LabelBrush(hdc, control));
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
        const form::TRgb c = Control(TControlId::cbPrinters).color;
        SetBkColor(reinterpret_cast<HDC>(wp), RGB(c.r, c.g, c.b));
        return reinterpret_cast<LRESULT>(m_fieldBrush);
    }
    case WM_MEASUREITEM: {
        auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        if (mi->CtlType == ODT_COMBOBOX) {
            // The field (item -1) and the list items alike: the combo box stays 21 high.
            mi->itemHeight = static_cast<UINT>(Control(TControlId::cbPrinters).itemHeight);
            return TRUE;
        }
        break;
    }
    case WM_DRAWITEM: {
        const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (di->CtlType == ODT_BUTTON)
            DrawButton(*di);
        else if (di->CtlType == ODT_COMBOBOX)
            DrawComboItem(*di);
        return TRUE;
    }
    case WM_ACTIVATE:
        // Windows does not give the focus back to the control that had it.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND f = GetFocus();
            if (f && IsChild(m_hwnd, f))
                m_lastFocus = f;
        } else if (m_lastFocus && IsWindow(m_lastFocus)) {
            SetFocus(m_lastFocus);
        }
        return 0;
    case WM_SETCURSOR:
        if (m_busy) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        m_reportWindow = nullptr;
        m_hwnd = nullptr;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void TFormMainWindow::Paint()
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hwnd, &ps);
    RECT rc;
    GetClientRect(m_hwnd, &rc);
    // One row of bands, stretched down the whole client area.
    BlitPixels(hdc, 0, 0, GradientRow(rc.right), rc.right, rc.bottom);
    EndPaint(m_hwnd, &ps);
    if (m_firstPaintPending) {
        // The window is on screen: the vendor steps start once this paint is done.
        m_firstPaintPending = false;
        PostMessageW(m_hwnd, kStartupMessage, 0, 0);
    }
}

void TFormMainWindow::Layout(int width, int height)
{
    if (width != m_clientWidth) {
        m_clientWidth = width;
        // Transparent labels paint with a pattern brush of the bands behind them.
        if (m_gradientBrush)
            DeleteObject(m_gradientBrush);
        m_gradientBrush = GradientBrush(width);
    }
    for (auto [b, id] : {std::pair{btnPrint, TControlId::btnPrint}, std::pair{btnSelectFile, TControlId::btnSelectFile}})
        if (b)
            SetWindowPos(b, nullptr, Control(id).left, form::AnchoredTop(Control(id), height), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
    RedrawWindow(m_hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
}

HBRUSH TFormMainWindow::LabelBrush(HDC hdc, HWND control)
{
    SetBkMode(hdc, TRANSPARENT);
    const RECT r = ChildRect(m_hwnd, control);
    SetBrushOrgEx(hdc, -r.left, -r.top, nullptr); // the bands line up with the window's
    return m_gradientBrush ? m_gradientBrush : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
}

void TFormMainWindow::SizeLabelToText(HWND label)
{
    const std::wstring text = WindowText(label);
    HDC hdc = GetDC(label);
    HGDIOBJ old = SelectObject(hdc, m_font);
    SIZE s{};
    GetTextExtentPoint32W(hdc, text.c_str(), static_cast<int>(text.size()), &s);
    SelectObject(hdc, old);
    ReleaseDC(label, hdc);
    const RECT before = ChildRect(m_hwnd, label);
    SetWindowPos(label, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER);
    InvalidateRect(m_hwnd, &before, FALSE); // a shorter text uncovers old pixels
    InvalidateRect(label, nullptr, TRUE);
}

void TFormMainWindow::DrawButton(const DRAWITEMSTRUCT& item)
{
    const int w = item.rcItem.right - item.rcItem.left, h = item.rcItem.bottom - item.rcItem.top;
    const RECT pos = ChildRect(m_hwnd, item.hwndItem);
    RECT client;
    GetClientRect(m_hwnd, &client);
    const bool pressed = m_pressed == item.hwndItem && m_pressedInside;
    const form::TButtonState state = pressed ? form::TButtonState::Pressed
                                     : m_hover == item.hwndItem ? form::TButtonState::Hover
                                                                : form::TButtonState::Normal;
    const TControlId id = item.hwndItem == btnPrint ? TControlId::btnPrint : TControlId::btnSelectFile;
    const TButtonLook look{state, m_hover == item.hwndItem, WindowText(item.hwndItem), Control(id).picture,
                           m_boldFont, pos.left, client.right};
    BlitPixels(item.hDC, item.rcItem.left, item.rcItem.top, ComposeButton(item.hDC, w, h, look));
}

void TFormMainWindow::DrawComboItem(const DRAWITEMSTRUCT& item)
{
    // The default owner drawing: the item's text on the list's colours.
    if (item.itemID == static_cast<UINT>(-1))
        return;
    const bool selected = (item.itemState & ODS_SELECTED) != 0;
    FillRect(item.hDC, &item.rcItem, selected ? GetSysColorBrush(COLOR_HIGHLIGHT) : m_fieldBrush);
    const LRESULT len = SendMessageW(item.hwndItem, CB_GETLBTEXTLEN, item.itemID, 0); // CB_ERR: -1
    std::wstring text(static_cast<std::size_t>(std::max<LRESULT>(len, 0)), L'\0');
    if (len > 0)
        SendMessageW(item.hwndItem, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(text.data()));
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : RGB(0, 0, 0));
    RECT r = item.rcItem;
    r.left += 2;
    DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (item.itemState & ODS_FOCUS)
        DrawFocusRect(item.hDC, &item.rcItem);
}

LRESULT CALLBACK TFormMainWindow::ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self)
{
    if (msg == WM_NCDESTROY) {
        // The button's last message: the subclass goes while the button is still there.
        RemoveWindowSubclass(hwnd, ButtonProc, id);
        return DefSubclassProc(hwnd, msg, wp, lp);
    }
    return reinterpret_cast<TFormMainWindow*>(self)->HandleButton(hwnd, msg, wp, lp);
}

LRESULT TFormMainWindow::HandleButton(HWND b, UINT msg, WPARAM wp, LPARAM lp)
{
    auto inside = [b](LPARAM p) {
        RECT r;
        GetClientRect(b, &r);
        const POINT pt{static_cast<short>(LOWORD(p)), static_cast<short>(HIWORD(p))};
        return PtInRect(&r, pt) != FALSE;
    };
    // The mouse has left the button, or it lost the capture: it is drawn without that state.
    auto release = [b](HWND& state) {
        if (state == b) {
            state = nullptr;
            InvalidateRect(b, nullptr, FALSE);
        }
    };
    // The button is driven here, not by Windows' button: that one takes the focus on
    // click, and the buttons never keep it.
    switch (msg) {
    case WM_MOUSEMOVE:
        if (m_hover != b) {
            m_hover = b;
            TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, b, 0};
            TrackMouseEvent(&tme);
            InvalidateRect(b, nullptr, FALSE);
        }
        if (m_pressed == b && m_pressedInside != inside(lp)) {
            m_pressedInside = inside(lp);
            InvalidateRect(b, nullptr, FALSE);
        }
        return 0;
    case WM_MOUSELEAVE: release(m_hover); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        SetCapture(b);
        m_pressed = b;
        m_pressedInside = true;
        InvalidateRect(b, nullptr, FALSE);
        return 0;
    case WM_LBUTTONUP:
        if (m_pressed == b) {
            const bool click = inside(lp);
            m_pressed = nullptr;
            ReleaseCapture();
            InvalidateRect(b, nullptr, FALSE);
            UpdateWindow(b);
            if (click)
                ClickButton(b);
        }
        return 0;
    case WM_CAPTURECHANGED: release(m_pressed); return 0;
    case WM_SETFOCUS:
        // Should the focus land here anyway, hand it back.
        SetFocus(wp && IsChild(m_hwnd, reinterpret_cast<HWND>(wp)) ? reinterpret_cast<HWND>(wp) : m_lastFocus);
        return 0;
    case BM_CLICK: ClickButton(b); return 0;
    }
    return DefSubclassProc(b, msg, wp, lp);
}

void TFormMainWindow::ClickButton(HWND button)
{
    if (!IsWindowEnabled(button))
        return;
    if (button == btnPrint)
        m_form.btnPrintClick();
    else if (button == btnSelectFile)
        m_form.btnSelectFileClick();
}

std::string TFormMainWindow::FileText() const { return WideToUtf8(WindowText(edFile)); }

void TFormMainWindow::SetFileText(const std::string& text) { SetWindowTextW(edFile, Utf8ToWide(text).c_str()); }

void TFormMainWindow::SetStatusText(const std::string& text)
{
    SetWindowTextW(lblStatus, Utf8ToWide(text).c_str());
    SizeLabelToText(lblStatus);
}

void TFormMainWindow::SetPrinters(const std::vector<std::string>& names)
{
    SendMessageW(cbPrinters, CB_RESETCONTENT, 0, 0);
    for (const std::string& name : names)
        SendMessageW(cbPrinters, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(name).c_str()));
    if (!names.empty())
        SendMessageW(cbPrinters, CB_SETCURSEL, 0, 0);
}

int TFormMainWindow::PrinterIndex() const { return static_cast<int>(SendMessageW(cbPrinters, CB_GETCURSEL, 0, 0)); }

std::string TFormMainWindow::PrinterText() const { return WideToUtf8(WindowText(cbPrinters)); }

bool TFormMainWindow::ButtonEnabled(TControlId button) const
{
    return IsWindowEnabled(button == TControlId::btnPrint ? btnPrint : btnSelectFile) != FALSE;
}

void TFormMainWindow::FocusNextControl()
{
    // Tab order of the layout: tab stops that can take the focus, wrapping at the end.
    std::vector<std::pair<int, HWND>> stops;
    for (auto [h, id] : {std::pair{edFile, TControlId::edFile}, std::pair{cbPrinters, TControlId::cbPrinters}})
        if (Control(id).tabOrder >= 0 && IsWindowEnabled(h) && IsWindowVisible(h))
            stops.emplace_back(Control(id).tabOrder, h);
    if (stops.empty())
        return;
    std::sort(stops.begin(), stops.end());
    HWND focus = GetFocus();
    std::size_t next = 0;
    for (std::size_t i = 0; i < stops.size(); ++i)
        if (focus && (focus == stops[i].second || IsChild(stops[i].second, focus)))
            next = (i + 1) % stops.size();
    SetFocus(stops[next].second);
    m_lastFocus = stops[next].second;
}

std::optional<std::string> TFormMainWindow::RunOpenDialog()
{
    const std::wstring filter = Win32Filter();
    const std::wstring title = W(form::FormLayout().dialogTitle);
    std::vector<wchar_t> file(32768, L'\0');
    std::copy(m_dialogFile.begin(), m_dialogFile.end(), file.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hwnd;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_ENABLESIZING;
    HWND focus = GetFocus();
    const BOOL ok = GetOpenFileNameW(&ofn);
    if (focus && IsChild(m_hwnd, focus))
        SetFocus(focus);
    if (!ok)
        return std::nullopt;
    m_dialogFile = file.data();
    return WideToUtf8(m_dialogFile);
}

void TFormMainWindow::SetBusyCursor(bool busy)
{
    m_busy = busy;
    SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

void TFormMainWindow::ShowMessageBox(const std::string& title, const std::string& text, int flags)
{
    MessageBoxW(m_hwnd, Utf8ToWide(text).c_str(), Utf8ToWide(title).c_str(), static_cast<UINT>(flags));
}

void TFormMainWindow::Terminate() { m_terminateRequested = true; }

void TFormMainWindow::RequestJobReports()
{
    // From the watch's thread; a window already gone drops the message.
    if (HWND target = m_reportWindow.load())
        PostMessageW(target, kJobReportsMessage, 0, 0);
}

void TFormMainWindow::ShowLabelPreview(const std::vector<form::TPreviewFile>& files, int dotsPerMm)
{
    OpenLabelPreview(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hwnd, GWLP_HINSTANCE)), m_hwnd, files, dotsPerMm);
}

} // namespace rotulana::win32
