// The Win32 label preview: the raster goes into a top-down 8-bit DIB section with a grey
// palette and is stretched (halftone) into the window; the counter is a static control, so
// that another process can read it.
#include "app/win32/label_preview_window.h"

#include "platform/windows/win_error.h"

#include <cstring>

namespace rotulana::win32 {
namespace {

using velmora::platform::Utf8ToWide;

constexpr wchar_t kClassName[] = L"TLabelPreview";
constexpr int kCounterHeight = 28;

class TLabelPreviewWindow {
public:
    TLabelPreviewWindow(const std::vector<form::TPreviewFile>& files, int dotsPerMm) : m_preview(files, dotsPerMm) {}
    ~TLabelPreviewWindow()
    {
        if (m_dib)
            DeleteObject(m_dib);
    }

    HWND Create(HINSTANCE instance, HWND owner)
    {
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        const int h = (work.bottom - work.top) * 85 / 100, w = h * 2 / 3;
        m_hwnd = CreateWindowExW(0, kClassName, Utf8ToWide(m_preview.Caption()).c_str(),
                                 WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left + (work.right - work.left - w) / 2,
                                 work.top + (work.bottom - work.top - h) / 2, w, h, owner, nullptr, instance, this);
        if (!m_hwnd)
            return nullptr;
        // Modal over its owner, as the Qt window is: the main window waits until it closes.
        m_owner = owner;
        EnableWindow(m_owner, FALSE);
        m_counter = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0, 0, 0, 0,
                                    m_hwnd, nullptr, instance, nullptr);
        SendMessageW(m_counter, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
        ShowCurrent();
        ShowWindow(m_hwnd, SW_SHOWNORMAL);
        return m_hwnd;
    }

    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
    {
        auto* self = reinterpret_cast<TLabelPreviewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == WM_NCCREATE) {
            self = static_cast<TLabelPreviewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->m_hwnd = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        if (!self)
            return DefWindowProcW(hwnd, msg, wp, lp);
        if (msg == WM_NCDESTROY) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            delete self;
            return DefWindowProcW(hwnd, msg, wp, lp);
        }
        return self->Handle(msg, wp, lp);
    }

private:
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp)
    {
        switch (msg) {
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: Paint(); return 0;
        case WM_SIZE:
            MoveWindow(m_counter, 0, HIWORD(lp) - kCounterHeight, LOWORD(lp), kCounterHeight, TRUE);
            InvalidateRect(m_hwnd, nullptr, FALSE);
            return 0;
        case WM_GETDLGCODE: return DLGC_WANTALLKEYS;
        case WM_CLOSE: Close(); return 0;
        case WM_DESTROY:
            if (m_owner)
                EnableWindow(m_owner, TRUE);
            return 0;
        case WM_KEYDOWN:
            switch (m_preview.Key(static_cast<std::uint16_t>(wp))) {
            case form::TLabelPreview::KeyResult::Close: Close(); return 0;
            case form::TLabelPreview::KeyResult::Moved: ShowCurrent(); return 0;
            case form::TLabelPreview::KeyResult::Ignored: break;
            }
            break;
        default: break;
        }
        return DefWindowProcW(m_hwnd, msg, wp, lp);
    }

    // The owner first takes input again, so that Windows activates it and not another program.
    void Close()
    {
        if (m_owner)
            EnableWindow(m_owner, TRUE);
        m_owner = nullptr;
        DestroyWindow(m_hwnd);
    }

    // The label shown into a fresh DIB section, the counter's text, a repaint.
    void ShowCurrent()
    {
        if (m_dib) {
            DeleteObject(m_dib);
            m_dib = nullptr;
        }
        const zpl::Raster& r = m_preview.Current().image;
        m_width = r.width;
        m_height = r.height;
        if (r.width > 0 && r.height > 0) {
            struct {
                BITMAPINFOHEADER header;
                RGBQUAD colors[256];
            } info{};
            info.header.biSize = sizeof(BITMAPINFOHEADER);
            info.header.biWidth = r.width;
            info.header.biHeight = -r.height; // top-down, as the raster
            info.header.biPlanes = 1;
            info.header.biBitCount = 8;
            info.header.biCompression = BI_RGB;
            info.header.biClrUsed = 256;
            for (int i = 0; i < 256; ++i)
                info.colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
            void* bits = nullptr;
            m_dib = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
            if (m_dib && bits) {
                const int stride = (r.width + 3) & ~3; // DIB rows are DWORD-aligned
                for (int y = 0; y < r.height; ++y)
                    std::memcpy(static_cast<BYTE*>(bits) + static_cast<std::size_t>(y) * stride,
                                r.pixels.data() + static_cast<std::size_t>(y) * r.width, r.width);
            }
        }
        SetWindowTextW(m_counter, Utf8ToWide(m_preview.CounterText()).c_str());
        InvalidateRect(m_hwnd, nullptr, FALSE);
    }

    void Paint()
    {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(m_hwnd, &ps);
        RECT client;
        GetClientRect(m_hwnd, &client);
        client.bottom -= kCounterHeight;
        HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
        FillRect(hdc, &client, grey);
        DeleteObject(grey);
        const int areaW = client.right - 16, areaH = client.bottom - 16;
        if (m_dib && areaW > 0 && areaH > 0) {
            // Scaled to fit, keeping the label's proportions.
            int w = areaW, h = static_cast<int>(static_cast<long long>(m_height) * areaW / m_width);
            if (h > areaH) {
                h = areaH;
                w = static_cast<int>(static_cast<long long>(m_width) * areaH / m_height);
            }
            HDC mem = CreateCompatibleDC(hdc);
            HGDIOBJ old = SelectObject(mem, m_dib);
            SetStretchBltMode(hdc, HALFTONE);
            SetBrushOrgEx(hdc, 0, 0, nullptr);
            StretchBlt(hdc, (client.right - w) / 2, (client.bottom - h) / 2, w, h, mem, 0, 0, m_width, m_height, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        EndPaint(m_hwnd, &ps);
    }

    form::TLabelPreview m_preview;
    HWND m_hwnd = nullptr, m_counter = nullptr, m_owner = nullptr;
    HBITMAP m_dib = nullptr;
    int m_width = 0, m_height = 0;
};

} // namespace

HWND OpenLabelPreview(HINSTANCE instance, HWND owner, const std::vector<form::TPreviewFile>& files, int dotsPerMm)
{
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = TLabelPreviewWindow::Proc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hIcon = LoadIconW(instance, L"MAINICON");
        wc.lpszClassName = kClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered)
        return nullptr;
    auto* window = new TLabelPreviewWindow(files, dotsPerMm);
    HWND hwnd = window->Create(instance, owner);
    if (!hwnd)
        delete window;
    return hwnd;
}

} // namespace rotulana::win32
