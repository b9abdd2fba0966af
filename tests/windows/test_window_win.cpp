// rotulana.exe's window driven from another program, as a user would: its layout read back,
// keys posted to it, the open dialog found by its title and typed into, labels printed
// through winspool to a private CUPS queue and to a queue that refuses every job.
// Before windows.h, whose macros rename the spooler's methods (EnumPrinters).
#include "tests/support/recording_spooler.h"

#include "app/form/form_layout.h"
#include "app/win32/form_window.h"
#include "app/form/picture_check.h"
#include "tests/windows/win_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmora::wintest;
using rotulana::form::Control;
using rotulana::form::TControlId;
using velmora::platform::Utf8ToWide;
using velmora::platform::WideToUtf8;

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::wstring Text(HWND hwnd)
{
    wchar_t buf[1024] = {};
    SendMessageW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf));
    return buf;
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t buf[64] = {};
    GetClassNameW(hwnd, buf, 64);
    return buf;
}

HWND FocusOf(DWORD thread)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

struct FindTopLevel {
    DWORD pid;
    std::wstring cls, title;
    HWND found = nullptr;
};

BOOL CALLBACK MatchTopLevel(HWND hwnd, LPARAM lp)
{
    auto* f = reinterpret_cast<FindTopLevel*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == f->pid && ClassOf(hwnd) == f->cls && Text(hwnd) == f->title && IsWindowVisible(hwnd)) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK ListChild(HWND hwnd, LPARAM lp)
{
    *reinterpret_cast<std::string*>(lp) += WideToUtf8(ClassOf(hwnd)) + "#" + std::to_string(GetDlgCtrlID(hwnd)) + " ";
    return TRUE;
}

BOOL CALLBACK FindUnpainted(HWND hwnd, LPARAM lp)
{
    if (GetUpdateRect(hwnd, nullptr, FALSE)) {
        *reinterpret_cast<bool*>(lp) = true;
        return FALSE;
    }
    return TRUE;
}

// The window or one of its controls still has a region to paint.
bool Unpainted(HWND hwnd)
{
    bool found = GetUpdateRect(hwnd, nullptr, FALSE) != FALSE;
    if (!found)
        EnumChildWindows(hwnd, FindUnpainted, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Every child of a window, for messages about windows that are not as expected.
std::string Children(HWND hwnd)
{
    std::string out;
    EnumChildWindows(hwnd, ListChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

BOOL CALLBACK MatchEdit(HWND hwnd, LPARAM lp)
{
    if (_wcsicmp(ClassOf(hwnd).c_str(), L"Edit") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(lp) = hwnd;
    return FALSE;
}

HWND EditInside(HWND hwnd)
{
    HWND found = nullptr;
    EnumChildWindows(hwnd, MatchEdit, reinterpret_cast<LPARAM>(&found));
    return found;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string exe = Env("VELMORA_WIN_ROTULANA");
        if (exe.empty())
            GTEST_SKIP() << "no rotulana.exe (VELMORA_WIN_ROTULANA)";
        dir = FreshFolder("janela");
        fs::copy_file(P(HostPath(exe)), P(dir + "rotulana.exe"));
        std::wstring cmd = L"\"" + Utf8ToWide(dir + "rotulana.exe") + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   Utf8ToWide(dir).c_str(), &si, &pi));
        form = WaitForTopLevel(L"TFormMain", Utf8ToWide(rotulana::form::FormLayout().caption));
        ASSERT_NE(form, nullptr) << "the window never showed";
        thread = GetWindowThreadProcessId(form, nullptr);
    }

    void TearDown() override
    {
        if (pi.hProcess) {
            PostMessageW(form, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (!dir.empty())
            RemoveWhenFree(dir);
    }

    HWND WaitForTopLevel(const std::wstring& cls, const std::wstring& title)
    {
        FindTopLevel f{pi.dwProcessId, cls, title};
        WaitFor([&] {
            EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&f));
            return f.found != nullptr;
        });
        return f.found;
    }

    HWND Item(TControlId id) const { return GetDlgItem(form, rotulana::win32::ControlIdOf(id)); }

    // A key as the keyboard sends it: to the control that has the focus.
    // held: the key was already down (bit 30), as in each repeat of a held key.
    void Key(WPARAM vk, bool held = false)
    {
        HWND target = FocusOf(thread);
        PostMessageW(target ? target : form, WM_KEYDOWN, vk, 1 | (held ? 1u << 30 : 0u));
        PostMessageW(target ? target : form, WM_KEYUP, vk, 1 | (3u << 30));
    }

    bool StatusBecomes(const std::string& text)
    {
        return WaitFor([&] { return Text(Item(TControlId::lblStatus)) == Utf8ToWide(text); });
    }

    std::string Status() { return WideToUtf8(Text(Item(TControlId::lblStatus))); }

    // F6, the dialog found by its title, the path typed into its name field, OK.
    void ChooseFile(const std::string& path)
    {
        Key(VK_F6);
        HWND dlg = WaitForTopLevel(L"#32770", Utf8ToWide(rotulana::form::FormLayout().dialogTitle));
        ASSERT_NE(dlg, nullptr) << "no open dialog";
        // The file name box (cmb13): the edit inside its combo boxes.
        HWND name = nullptr;
        if (HWND box = GetDlgItem(dlg, 0x47c))
            name = EditInside(box);
        ASSERT_NE(name, nullptr) << Children(dlg);
        for (wchar_t c : Utf8ToWide(path))
            PostMessageW(name, WM_CHAR, c, 1);
        ASSERT_TRUE(WaitFor([&] { return Text(name) == Utf8ToWide(path); })) << WideToUtf8(Text(name));
        PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(dlg); }));
    }

    void SelectPrinter(const std::string& name)
    {
        ASSERT_GE(SendMessageW(Item(TControlId::cbPrinters), CB_SELECTSTRING, static_cast<WPARAM>(-1),
                               reinterpret_cast<LPARAM>(Utf8ToWide(name).c_str())),
                  0)
            << name;
    }

    std::string dir;
    PROCESS_INFORMATION pi{};
    HWND form = nullptr;
    DWORD thread = 0;
};

} // namespace

TEST_F(WindowTest, LayoutReadsBackAsDescribed)
{
    RECT client{};
    GetClientRect(form, &client);
    EXPECT_EQ(client.right, 663);
    EXPECT_EQ(client.bottom, 250);
    struct Row {
        TControlId id;
        const wchar_t* cls;
        bool sizeFixed; // labels take the size of their text in whatever font there is
    } rows[] = {
        {TControlId::lblFile, L"Static", false},   {TControlId::edFile, L"Edit", true},
        {TControlId::lblPrinter, L"Static", false}, {TControlId::cbPrinters, L"ComboBox", true},
        {TControlId::lblStatus, L"Static", false}, {TControlId::btnPrint, L"Button", true},
        {TControlId::btnSelectFile, L"Button", true},
    };
    HWND previous = nullptr;
    for (const Row& r : rows) {
        const auto& c = Control(r.id);
        SCOPED_TRACE(c.name);
        HWND h = Item(r.id);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(_wcsicmp(ClassOf(h).c_str(), r.cls), 0) << WideToUtf8(ClassOf(h));
        RECT rc{};
        GetWindowRect(h, &rc);
        MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&rc), 2);
        EXPECT_EQ(rc.left, c.left);
        EXPECT_EQ(rc.top, c.top);
        if (r.sizeFixed) {
            EXPECT_EQ(rc.right - rc.left, c.width);
            EXPECT_EQ(rc.bottom - rc.top, c.height);
        } else {
            EXPECT_GT(rc.right - rc.left, 0);
            EXPECT_GT(rc.bottom - rc.top, 0);
        }
        if (*c.caption) {
            EXPECT_EQ(Text(h), Utf8ToWide(c.caption));
        }
        // Creation order: each control follows the one before it among the window's children.
        if (previous) {
            EXPECT_EQ(GetWindow(previous, GW_HWNDNEXT), h);
        }
        previous = h;
        const LONG style = GetWindowLongW(h, GWL_STYLE);
        EXPECT_EQ((style & WS_TABSTOP) != 0, c.tabOrder >= 0);
    }
    EXPECT_TRUE(GetWindowLongW(Item(TControlId::edFile), GWL_STYLE) & ES_READONLY);
    EXPECT_EQ(GetWindowLongW(Item(TControlId::btnPrint), GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    EXPECT_EQ(SendMessageW(Item(TControlId::cbPrinters), CB_GETITEMHEIGHT, 0, 0), 15);
    EXPECT_EQ(Text(Item(TControlId::lblStatus)), L"Pronto.");

    // The printer list: CUPS's queues as winspool lists them, the first one selected.
    if (!Env("VELMORA_WINE_JOBS").empty()) {
        HWND cb = Item(TControlId::cbPrinters);
        EXPECT_GE(SendMessageW(cb, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"Zebra_Wine")), 0);
        EXPECT_EQ(SendMessageW(cb, CB_GETCURSEL, 0, 0), 0);
    }
}

TEST_F(WindowTest, KeysReachTheWindowFirst)
{
    // F7 with no file chosen.
    Key(VK_F7);
    EXPECT_TRUE(StatusBecomes("Selecione um arquivo primeiro.")) << Status();

    // Enter moves the focus between the field and the list, both ways, and is consumed.
    HWND ed = Item(TControlId::edFile), cb = Item(TControlId::cbPrinters);
    ASSERT_TRUE(WaitFor([&] { return FocusOf(thread) == ed; })) << "the field has the focus at start";
    Key(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { HWND f = FocusOf(thread); return f == cb || IsChild(cb, f); }));
    Key(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { return FocusOf(thread) == ed; }));

    // A held F7 does nothing more; the next press acts again. The Enter posted after it
    // moves the focus once the key before it was handled.
    SetWindowTextW(Item(TControlId::lblStatus), L"x");
    Key(VK_F7, true);
    Key(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { HWND f = FocusOf(thread); return f == cb || IsChild(cb, f); }));
    EXPECT_EQ(Status(), "x");
    Key(VK_F7);
    EXPECT_TRUE(StatusBecomes("Selecione um arquivo primeiro.")) << Status();

    // A disabled button lets its key through: nothing happens.
    SetWindowTextW(Item(TControlId::lblStatus), L"x");
    EnableWindow(Item(TControlId::btnPrint), FALSE);
    Key(VK_F7);
    Key(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { return FocusOf(thread) == ed; }));
    EXPECT_EQ(Status(), "x");
}

TEST_F(WindowTest, DialogTakesATypedNonAsciiPath)
{
    const std::string file = dir + "etiqueta ção.zpl";
    WriteAll(file, "^XA^FDolá^FS^XZ");
    ChooseFile(file);
    EXPECT_TRUE(StatusBecomes("Arquivo selecionado: etiqueta ção.zpl")) << Status();
    EXPECT_EQ(WideToUtf8(Text(Item(TControlId::edFile))), file);
    // The keys work at once after the dialog closed.
    Key(VK_F7);
    EXPECT_TRUE(WaitFor([&] { return Status() != "Arquivo selecionado: etiqueta ção.zpl"; }));
}

TEST_F(WindowTest, PrintsThroughWinspoolAndReportsARefusingQueue)
{
    const std::string jobs = Env("VELMORA_WINE_JOBS");
    if (jobs.empty())
        GTEST_SKIP() << "no test printer (VELMORA_WINE_JOBS)";
    auto jobCount = [&] {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(P(jobs)))
            n += e.path().extension() == ".zpl";
        return n;
    };
    std::string label = "^XA^FO50,50^FDRotulana ção^FS^XZ\r\n";
    for (int b = 0; b < 256; ++b)
        label.push_back(static_cast<char>(b));
    const std::string file = dir + "pedido 123.zpl";
    WriteAll(file, label);
    ChooseFile(file);

    SelectPrinter("Zebra_Wine");
    const std::size_t before = jobCount();
    Key(VK_F7);
    EXPECT_TRUE(StatusBecomes("Impresso com sucesso! " + std::to_string(label.size()) + " bytes enviados."))
        << Status();
    ASSERT_TRUE(WaitFor([&] { return jobCount() > before; }));
    char name[32];
    std::snprintf(name, sizeof name, "\\job-%04zu.zpl", before + 1);
    EXPECT_EQ(ReadAll(jobs + name), label);

    SelectPrinter("Zebra_Recusa");
    SetWindowTextW(Item(TControlId::lblStatus), L"x");
    Key(VK_F7);
    ASSERT_TRUE(WaitFor([&] { return Status() != "x"; }));
    RecordProperty("refusing_queue_status", Status());
    // Wine's winspool spools the job to a file and hands it to CUPS after EndDocPrinter,
    // dropping CUPS's refusal: the window reports success there. Windows' spooler refuses
    // at StartDocPrinter.
    if (!RunningUnderWine()) {
        EXPECT_EQ(Status().rfind("Erro StartDocPrinter: ", 0), 0u) << Status();
    }
    Sleep(500);
    EXPECT_EQ(jobCount(), before + 1); // nothing reached the printer

    // A paused queue: Windows' spooler says so and the window tells it; Wine's keeps nothing
    // of a job it handed to CUPS, so there the success text stays.
    SelectPrinter("Zebra_Pausada");
    SetWindowTextW(Item(TControlId::lblStatus), L"x");
    Key(VK_F7);
    const std::string sent = "Impresso com sucesso! " + std::to_string(label.size()) + " bytes enviados.";
    if (RunningUnderWine()) {
        EXPECT_TRUE(StatusBecomes(sent)) << Status();
        Sleep(3000);
        EXPECT_EQ(Status(), sent);
    } else {
        EXPECT_TRUE(StatusBecomes("Impressora pausada: a etiqueta aguarda na fila de Zebra_Pausada.")) << Status();
    }
}

// The Win32 window in this process over the recording spooler: a followed job's texts reach
// its status line through the window's own message queue.
TEST(WindowInProcess, FollowedJobTextsComeThroughTheMessageQueue)
{
    using velmora::platform::JobPhase;
    auto owned = std::make_unique<velmora::testsupport::RecordingSpooler>();
    velmora::testsupport::RecordingSpooler& spooler = *owned;
    const std::string dir = FreshFolder("janela local");
    WriteAll(dir + "pedido 5.zpl", "^XA^FDlocal^FS^XZ");
    rotulana::form::TFormOptions options{dir, {}, {std::chrono::milliseconds(5), std::chrono::milliseconds(0)}};
    rotulana::win32::TFormMainWindow window(std::move(owned), options);
    ASSERT_TRUE(window.Create(GetModuleHandleW(nullptr)));
    HWND form = window.Handle();
    auto item = [&](TControlId id) { return GetDlgItem(form, rotulana::win32::ControlIdOf(id)); };
    auto status = [&] { return WideToUtf8(Text(item(TControlId::lblStatus))); };
    // The window's loop, as Run has it, until the status line reads text.
    auto statusBecomes = [&](const std::string& text) {
        return WaitFor([&] {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            return status() == text;
        }, std::chrono::seconds(60));
    };

    SetWindowTextW(item(TControlId::edFile), Utf8ToWide(dir + "pedido 5.zpl").c_str());
    spooler.SetJobState(101, {JobPhase::Waiting, true, ""});
    SendMessageW(item(TControlId::btnPrint), BM_CLICK, 0, 0);
    EXPECT_EQ(status(), "Impresso com sucesso! 17 bytes enviados.");
    EXPECT_EQ(window.FollowedJobs(), 1u);
    EXPECT_TRUE(statusBecomes("Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t.")) << status();
    spooler.SetJobState(101, {JobPhase::Completed, false, ""});
    EXPECT_TRUE(statusBecomes("Etiqueta pedido 5.zpl entregue à impressora Zebra_GK420t.")) << status();
    EXPECT_EQ(window.FollowedJobs(), 0u);
    ASSERT_EQ(spooler.Sent().size(), 1u);
    EXPECT_EQ(spooler.Sent()[0].data, "^XA^FDlocal^FS^XZ");
}

namespace {

// What the window answered after its WM_DESTROY, seen by a hook on this thread.
struct LastMessages {
    static inline HWND window = nullptr;
    static inline std::wstring textAfterDestroy;
    static inline bool sawLastMessage = false;
    static inline LONG_PTR userDataAtTheEnd = -1;

    static LRESULT CALLBACK Returned(int code, WPARAM wp, LPARAM lp)
    {
        const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
        if (code == HC_ACTION && m->hwnd == window) {
            if (m->message == WM_DESTROY) {
                wchar_t text[256] = {};
                SendMessageW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
                textAfterDestroy = text;
            } else if (m->message == WM_NCDESTROY) {
                sawLastMessage = true;
                userDataAtTheEnd = GetWindowLongPtrW(window, GWLP_USERDATA);
            }
        }
        return CallNextHookEx(nullptr, code, wp, lp);
    }
};

} // namespace

// A message the window gets after WM_DESTROY is handled for the window itself (handed to
// the default procedure without its window it answers nothing), and at its last message the
// window lets go of its object, which may be gone before anything else arrives.
TEST(WindowInProcess, MessagesAfterDestroyAreTheWindowsOwn)
{
    rotulana::form::TFormOptions options{FreshFolder("janela fim"), {}, {std::chrono::milliseconds(5), std::chrono::milliseconds(0)}};
    auto window = std::make_unique<rotulana::win32::TFormMainWindow>(
        std::make_unique<velmora::testsupport::RecordingSpooler>(), options);
    ASSERT_TRUE(window->Create(GetModuleHandleW(nullptr)));
    LastMessages::window = window->Handle();
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROCRET, LastMessages::Returned, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    EXPECT_TRUE(DestroyWindow(LastMessages::window));
    UnhookWindowsHookEx(hook);
    EXPECT_EQ(WideToUtf8(LastMessages::textAfterDestroy), rotulana::form::FormLayout().caption);
    EXPECT_TRUE(LastMessages::sawLastMessage);
    EXPECT_EQ(LastMessages::userDataAtTheEnd, 0);
    EXPECT_FALSE(IsWindow(LastMessages::window));
    EXPECT_EQ(window->Handle(), nullptr);
    window.reset();
    MSG msg; // the quit message the window posted at its end
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST_F(WindowTest, PictureMatchesTheFormsDrawingAwayFromText)
{
    // The Qt window's test checks the same points: the two windows match there.
    SetForegroundWindow(form);
    // Nothing covers the window, and neither it nor a control has anything left to paint.
    ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == form && !Unpainted(form); }));
    RECT rc{};
    GetClientRect(form, &rc);
    HDC screen = GetDC(form);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = rc.right;
    bi.bmiHeader.biHeight = -rc.bottom;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, rc.right, rc.bottom, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    int mismatches = 0;
    std::string first;
    // The check mark keeps its 48 x 48 size; the 39-pixel-high button clips it.
    const rotulana::form::TControlSpec& button = rotulana::form::Control(rotulana::form::TControlId::btnSelectFile);
    int markFirst = -1, markLast = -1;
    for (int y = button.top; y < button.top + button.height; ++y)
        for (int x = button.left; x < button.left + button.width; ++x)
            if (rotulana::form::IsCheckMarkRed(px[y * rc.right + x] & 0xFFFFFF)) {
                if (markFirst < 0)
                    markFirst = y;
                markLast = y;
                break;
            }
    const rotulana::form::TRowSpan want = rotulana::form::CheckMarkRows();
    EXPECT_NEAR(markFirst, want.first, 1);
    EXPECT_NEAR(markLast, want.last, 1);
    for (const rotulana::form::TPixelProbe& p : rotulana::form::PictureProbes()) {
        const std::uint32_t got = px[p.y * rc.right + p.x] & 0xFFFFFF;
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((got >> shift) & 0xFF) - int((p.rgb >> shift) & 0xFF)) > 3) {
                if (!mismatches++) {
                    char text[96];
                    std::snprintf(text, sizeof text, "pixel %d,%d: %06x instead of %06x", p.x, p.y, unsigned(got),
                                  unsigned(p.rgb));
                    first = text;
                }
                break;
            }
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(form, screen);
    EXPECT_EQ(mismatches, 0) << first;
}

// The application title is the text of the program's taskbar button: it is the caption of
// the application window, which owns the main window (so the main window has no button of
// its own) and is minimised and brought back together with it.
TEST_F(WindowTest, ApplicationTitleIsTheTaskbarsText)
{
    HWND app = GetWindow(form, GW_OWNER);
    ASSERT_NE(app, nullptr) << "the main window has no owner: it has a taskbar button of its own";
    EXPECT_EQ(WideToUtf8(Text(app)), rotulana::form::kApplicationTitle);
    wchar_t cls[64] = {};
    GetClassNameW(app, cls, 64);
    EXPECT_EQ(std::wstring(cls), L"TApplication");
    // What the taskbar lists: a visible unowned window that is no tool window.
    EXPECT_TRUE(IsWindowVisible(app));
    EXPECT_EQ(GetWindow(app, GW_OWNER), nullptr);
    EXPECT_EQ(GetWindowLongW(app, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    EXPECT_EQ(GetWindowLongW(form, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    RECT r{};
    GetWindowRect(app, &r);
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);

    // The main window's minimise button minimises the application; its restore brings both.
    PostMessageW(form, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(WaitFor([&] { return IsIconic(app) && !IsWindowVisible(form); }));
    PostMessageW(app, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(app) && IsWindowVisible(form); }));
}

TEST_F(WindowTest, EnlargingMovesTheButtonsWithTheBottomEdge)
{
    RECT outer{};
    GetWindowRect(form, &outer);
    SetWindowPos(form, nullptr, 0, 0, outer.right - outer.left + 137, outer.bottom - outer.top + 150,
                 SWP_NOMOVE | SWP_NOZORDER);
    RECT client{};
    ASSERT_TRUE(WaitFor([&] { return GetClientRect(form, &client) && client.bottom == 400; })) << client.bottom;
    auto placeOf = [&](TControlId id) {
        RECT rc{};
        GetWindowRect(Item(id), &rc);
        MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&rc), 2);
        return std::pair{rc.left, rc.top};
    };
    EXPECT_EQ(placeOf(TControlId::btnPrint), (std::pair{172L, 302L}));
    EXPECT_EQ(placeOf(TControlId::btnSelectFile), (std::pair{469L, 182L}));
    EXPECT_EQ(placeOf(TControlId::edFile), (std::pair{20L, 40L}));
    EXPECT_EQ(placeOf(TControlId::cbPrinters), (std::pair{20L, 105L}));
    EXPECT_EQ(placeOf(TControlId::lblStatus), (std::pair{20L, 218L}));
}

TEST(ProgramResources, VersionBlockManifestAndIcon)
{
    const std::string exe = Env("VELMORA_WIN_ROTULANA");
    if (exe.empty())
        GTEST_SKIP() << "no rotulana.exe (VELMORA_WIN_ROTULANA)";
    const std::wstring path = Utf8ToWide(HostPath(exe));
    DWORD ignored = 0;
    std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1252);
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904E4\\FileVersion", reinterpret_cast<void**>(&text), &len));
    EXPECT_EQ(std::wstring(text), L"1.0.0.0");
    // Every other field empty.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904E4\\ProductName", reinterpret_cast<void**>(&text), &len)
                 && len > 1);

    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(manifest, nullptr);
    const std::string xml(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                          SizeofResource(module, manifest));
    for (const char* part : {"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\"",
                             "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">false</dpiAware>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    EXPECT_NE(FindResourceW(module, L"MAINICON", MAKEINTRESOURCEW(14)), nullptr); // RT_GROUP_ICON
    FreeLibrary(module);
}

namespace {

// The Unix path of a file in the Wine session (the loader's own call), for Linux programs.
std::string UnixPathOf(const std::string& path)
{
    using Fn = char*(CDECL*)(LPCWSTR);
    auto fn = reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (!fn)
        return {};
    char* unix = fn(Utf8ToWide(path).c_str());
    if (!unix)
        return {};
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

BOOL CALLBACK FirstStatic(HWND hwnd, LPARAM lp)
{
    if (_wcsicmp(ClassOf(hwnd).c_str(), L"Static") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(lp) = hwnd;
    return FALSE;
}

} // namespace

// F8 opens the preview over the window: its caption and counter, a screenshot of it whose
// Code 128 zbarimg (a Linux program, started through Wine) reads, the keys, Esc.
TEST_F(WindowTest, F8ShowsTheLabelPreview)
{
    if (!RunningUnderWine())
        GTEST_SKIP() << "the barcode is read by a Linux program";
    {
        std::ofstream out(P(dir + "prévia.zpl"), std::ios::binary);
        out << "^XA^PW800^LL600^FO80,80^BY4^BCN,300,N,N,N,A^FDPREVIA-8^FS^XZ\r\n^XA^FO10,10^GB100,100,100^FS^XZ\r\n";
    }
    SetWindowTextW(Item(TControlId::edFile), Utf8ToWide(dir + "prévia.zpl").c_str());
    const std::string before = Status();
    Key(VK_F8);
    HWND preview = WaitForTopLevel(L"TLabelPreview", L"Visualizar etiquetas - prévia.zpl");
    ASSERT_NE(preview, nullptr) << "no preview window";
    HWND counter = nullptr;
    EnumChildWindows(preview, FirstStatic, reinterpret_cast<LPARAM>(&counter));
    ASSERT_NE(counter, nullptr);
    EXPECT_TRUE(WaitFor([&] { return Text(counter) == L"Etiqueta 1 de 2"; })) << WideToUtf8(Text(counter));
    EXPECT_FALSE(IsWindowEnabled(form)); // modal over the main window

    // The preview's client area as the screen shows it, into a PGM file.
    SetForegroundWindow(preview);
    Sleep(300);
    RECT rc{};
    GetClientRect(preview, &rc);
    HDC screen = GetDC(preview);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = rc.right;
    bi.bmiHeader.biHeight = -rc.bottom;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, rc.right, rc.bottom, screen, 0, 0, SRCCOPY);
    GdiFlush();
    {
        std::ofstream pgm(P(dir + "tela.pgm"), std::ios::binary);
        pgm << "P5\n" << rc.right << " " << rc.bottom << "\n255\n";
        const auto* px = static_cast<const std::uint32_t*>(bits);
        for (int i = 0; i < rc.right * rc.bottom; ++i)
            pgm.put(static_cast<char>(((px[i] & 0xFF) + ((px[i] >> 8) & 0xFF) + ((px[i] >> 16) & 0xFF)) / 3));
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(preview, screen);

    const std::string shot = UnixPathOf(dir + "tela.pgm"), read = UnixPathOf(dir + "lido.txt");
    ASSERT_FALSE(shot.empty());
    std::wstring cmd = Utf8ToWide("sh -c \"zbarimg -q '" + shot + "' > '" + read + ".tmp'; mv '" + read + ".tmp' '" +
                                  read + "'\"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION sh{};
    ASSERT_TRUE(CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &sh));
    if (sh.hProcess) {
        CloseHandle(sh.hProcess);
        CloseHandle(sh.hThread);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(P(dir + "lido.txt")); }, std::chrono::seconds(60)));
    std::ifstream in(P(dir + "lido.txt"));
    std::string codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(codes.find("CODE-128:PREVIA-8"), std::string::npos) << codes;

    PostMessageW(preview, WM_KEYDOWN, VK_NEXT, 1);
    EXPECT_TRUE(WaitFor([&] { return Text(counter) == L"Etiqueta 2 de 2"; })) << WideToUtf8(Text(counter));
    PostMessageW(preview, WM_KEYDOWN, VK_LEFT, 1);
    EXPECT_TRUE(WaitFor([&] { return Text(counter) == L"Etiqueta 1 de 2"; })) << WideToUtf8(Text(counter));
    PostMessageW(preview, WM_KEYDOWN, VK_ESCAPE, 1);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(preview); }));
    EXPECT_TRUE(IsWindow(form));
    EXPECT_TRUE(IsWindowEnabled(form));
    EXPECT_EQ(Status(), before);
}
