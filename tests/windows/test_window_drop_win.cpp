// The Win32 window in this process, under Wine or Windows: files dropped on it arrive as
// WM_DROPFILES (an HDROP as the shell builds it) and become the batch that F7 prints, one
// job per label file, in order; a file arriving in the watched folder prints by itself.
// Before windows.h, whose macros rename the spooler's methods (EnumPrinters).
#include "tests/support/recording_spooler.h"
#include "tests/support/zip_builder.h"

#include "app/form/form_layout.h"
#include "app/win32/form_window.h"
#include "tests/windows/win_test_util.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstring>

using namespace velmora::wintest;
using rotulana::form::TControlId;
using velmora::platform::Utf8ToWide;
using velmora::platform::WideToUtf8;

namespace {

std::string Label(const std::string& tag) { return "^XA^FO20,20^FD" + tag + "^FS^XZ\r\n"; }

// An HDROP as the shell hands it over: DROPFILES, then the wide paths, each ended by a NUL,
// and one more NUL.
HGLOBAL MakeDrop(const std::vector<std::string>& paths)
{
    std::wstring list;
    for (const std::string& p : paths)
        list += Utf8ToWide(p) + L'\0';
    list += L'\0';
    const std::size_t bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    HGLOBAL mem = GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(mem));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(mem);
    return mem;
}

std::wstring Text(HWND hwnd)
{
    wchar_t buf[1024] = {};
    SendMessageW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf));
    return buf;
}

class WindowDropTest : public ::testing::Test {
protected:
    void Open(const std::string& appDir)
    {
        auto owned = std::make_unique<velmora::testsupport::RecordingSpooler>();
        spooler = owned.get();
        window = std::make_unique<rotulana::win32::TFormMainWindow>(std::move(owned),
                                                                    rotulana::form::TFormOptions{appDir, {}, {}});
        ASSERT_TRUE(window->Create(GetModuleHandleW(nullptr)));
    }
    HWND Item(TControlId id) { return GetDlgItem(window->Handle(), rotulana::win32::ControlIdOf(id)); }
    std::string Status() { return WideToUtf8(Text(Item(TControlId::lblStatus))); }
    // The window's loop, as Run has it, until the status line reads text.
    bool StatusBecomes(const std::string& text)
    {
        return WaitFor(
            [&] {
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                return Status() == text;
            },
            std::chrono::seconds(30));
    }

    velmora::testsupport::RecordingSpooler* spooler = nullptr;
    std::unique_ptr<rotulana::win32::TFormMainWindow> window;
};

} // namespace

TEST_F(WindowDropTest, DroppedFilesBecomeTheBatchThatF7Prints)
{
    const std::string dir = FreshFolder("soltar");
    Open(dir);
    // The window takes files: the shell sends it WM_DROPFILES.
    EXPECT_TRUE(GetWindowLongPtrW(window->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    std::vector<velmora::testsupport::ZipMember> members;
    for (int i = 1; i <= 3; ++i)
        members.push_back({"pedido-" + std::to_string(i) + ".txt", Label("zip " + std::to_string(i))});
    members.push_back({"Etiquetas.pdf", "%PDF-1.4"});
    ASSERT_TRUE(velmora::testsupport::WriteZipFile(P(dir + "lote ção.zip"), members));
    WriteAll(dir + "avulsa.zpl", Label("avulsa"));

    SendMessageW(window->Handle(), WM_DROPFILES,
                 reinterpret_cast<WPARAM>(MakeDrop({dir + "lote ção.zip", dir + "avulsa.zpl"})), 0);
    EXPECT_EQ(Status(), "4 etiquetas em 4 arquivos prontas para imprimir (F7). 1 arquivos ignorados (não são etiquetas "
                        "ZPL): Etiquetas.pdf");
    EXPECT_EQ(WideToUtf8(Text(Item(TControlId::edFile))), "lote ção.zip (2 arquivos)");
    EXPECT_TRUE(spooler->Sent().empty()); // a drop selects, it does not print

    SendMessageW(Item(TControlId::btnPrint), BM_CLICK, 0, 0);
    std::uint64_t bytes = Label("avulsa").size();
    for (int i = 0; i < 3; ++i)
        bytes += members[i].data.size();
    const std::string done
        = "Impresso com sucesso! 4 etiquetas em 4 trabalhos, " + std::to_string(bytes) + " bytes enviados.";
    EXPECT_TRUE(StatusBecomes(done)) << Status();
    const auto sent = spooler->Sent();
    ASSERT_EQ(sent.size(), 4u);
    const char* names[] = {"pedido-1.txt", "pedido-2.txt", "pedido-3.txt", "avulsa.zpl"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].docName, names[i]);
        EXPECT_EQ(sent[i].data, i < 3 ? members[i].data : Label("avulsa"));
    }
}

TEST_F(WindowDropTest, WatchedFolderPrintsWhatArrives)
{
    const std::string dir = FreshFolder("pasta monitorada");
    const std::string watched = dir + "Downloads";
    CreateDirectoryW(Utf8ToWide(watched).c_str(), nullptr);
    _wputenv_s(L"LOCALAPPDATA", Utf8ToWide(dir + "dados").c_str());
    WriteAll(dir + "rotulana.ini", "[etiquetas]\r\npasta_monitorada=" + watched + "\r\n");
    Open(dir);
    // The form took its first look while the window was made: what arrives now is new.
    const std::string first = "Pasta monitorada: chegou.zpl impressa (1 etiquetas).";
    WriteAll(watched + "\\chegou.zpl", Label("chegou"));
    EXPECT_TRUE(StatusBecomes(first)) << Status();
    ASSERT_EQ(spooler->Sent().size(), 1u);
    EXPECT_EQ(spooler->Sent()[0].data, Label("chegou"));
    EXPECT_TRUE(fs::exists(P(dir + "dados\\rotulana\\etiquetas-impressas.txt")));
}
