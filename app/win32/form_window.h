// The Win32 view of TFormMain (the Windows window): plain Win32 and GDI, controls built
// from the layout description, a key preview in the message loop, the start-up hook after
// the first paint. UTF-8 inside, UTF-16 at every Win32 call.
#pragma once

#include "app/form/form_main.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>

namespace rotulana::win32 {

class TFolderNotify;

class TFormMainWindow : private form::TFormView {
public:
    TFormMainWindow(std::unique_ptr<velmora::platform::Spooler> spooler, form::TFormOptions options);
    ~TFormMainWindow() override;
    TFormMainWindow(const TFormMainWindow&) = delete;
    TFormMainWindow& operator=(const TFormMainWindow&) = delete;

    // Creates the window and its controls, then runs FormCreate; false when Windows refused.
    bool Create(HINSTANCE instance);
    // Shows the window centred on the screen and runs the message loop until it ends.
    int Run(int showCommand);

    HWND Handle() const { return m_hwnd; }
    std::size_t FollowedJobs() const { return m_form.FollowedJobs(); }

private:
    // The application window (application_window.cpp), from the main window's class.
    bool CreateApplicationWindow(WNDCLASSEXW wc);
    static LRESULT CALLBACK ApplicationProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // The buttons' subclass procedure; self is the window.
    static LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
    LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT HandleButton(HWND button, UINT msg, WPARAM wp, LPARAM lp);
    bool PreviewKey(const MSG& msg);
    void CreateControls();
    void Paint();
    void Layout(int width, int height);
    void DrawButton(const DRAWITEMSTRUCT& item);
    void DrawComboItem(const DRAWITEMSTRUCT& item);
    HBRUSH LabelBrush(HDC hdc, HWND control);
    void SizeLabelToText(HWND label);
    void ClickButton(HWND button);
    // Files dropped on the window (form_window_drop.cpp).
    void TakeDrop(HDROP drop);

    // form::TFormView
    std::string FileText() const override;
    void SetFileText(const std::string& text) override;
    void SetStatusText(const std::string& text) override;
    void SetPrinters(const std::vector<std::string>& names) override;
    int PrinterIndex() const override;
    std::string PrinterText() const override;
    bool ButtonEnabled(form::TControlId button) const override;
    void FocusNextControl() override;
    std::optional<std::string> RunOpenDialog() override;
    void SetBusyCursor(bool busy) override;
    void ShowMessageBox(const std::string& title, const std::string& text, int flags) override;
    void Terminate() override;
    void RequestJobReports() override;
    void WatchFolder(const std::string& path) override;
    void ShowLabelPreview(const std::vector<form::TPreviewFile>& files, int dotsPerMm) override;

    HWND m_app = nullptr; // the application window: the title, the taskbar button
    HWND m_hwnd = nullptr;
    HWND lblFile = nullptr, edFile = nullptr, lblPrinter = nullptr, cbPrinters = nullptr, lblStatus = nullptr;
    HWND btnPrint = nullptr, btnSelectFile = nullptr;
    HFONT m_font = nullptr, m_boldFont = nullptr;
    HBRUSH m_fieldBrush = nullptr, m_gradientBrush = nullptr;
    int m_clientWidth = 0;
    HWND m_hover = nullptr, m_pressed = nullptr;
    bool m_pressedInside = false;
    HWND m_lastFocus = nullptr;
    bool m_firstPaintPending = true, m_terminateRequested = false, m_busy = false;
    std::wstring m_dialogFile; // the dialog keeps its last file name between uses
    std::atomic<HWND> m_reportWindow{nullptr}; // where the watch's thread posts; read there
    form::TFormMain m_form;
    // After the form: its thread, which calls the form, ends first.
    std::unique_ptr<TFolderNotify> m_folderNotify;
};

// The control id of a control of the layout (GetDlgItem on the window finds it).
inline int ControlIdOf(form::TControlId id) { return 100 + static_cast<int>(id); }

// The open dialog's filter as GetOpenFileNameW takes it: name, NUL, patterns joined with
// ';', NUL, ..., a closing NUL.
std::wstring Win32Filter();

} // namespace rotulana::win32
