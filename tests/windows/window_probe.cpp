// velmora_window_probe: the Linux-side tests' hands in the Wine session.
//   velmora_window_probe read TITLE   waits for a message box titled TITLE, prints its text
//   velmora_window_probe ok TITLE     waits for it and presses its OK button
//   velmora_window_probe close TITLE  waits for a window titled TITLE and closes it
// Exit code 0 when the window was found, 1 when it never showed.
#include "win_error.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

struct Find {
    std::wstring title;
    bool anyClass;
    HWND found = nullptr;
};

BOOL CALLBACK Match(HWND hwnd, LPARAM lp)
{
    auto* f = reinterpret_cast<Find*>(lp);
    wchar_t cls[64] = {}, text[512] = {};
    GetClassNameW(hwnd, cls, 64);
    SendMessageW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    if (IsWindowVisible(hwnd) && (f->anyClass || std::wstring(cls) == L"#32770") && f->title == text) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_window_probe read|ok|close TITLE\n");
        return 2;
    }
    const std::wstring command = argv[1];
    Find f{argv[2], command == L"close"};
    for (int i = 0; i < 600 && !f.found; ++i) {
        EnumWindows(Match, reinterpret_cast<LPARAM>(&f));
        if (!f.found)
            Sleep(50);
    }
    if (!f.found)
        return 1;
    if (command == L"read") {
        // A message box's text is its static control 0xFFFF.
        wchar_t text[4096] = {};
        SendMessageW(GetDlgItem(f.found, 0xFFFF), WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text));
        const std::string utf8 = velmora::platform::WideToUtf8(text);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    } else if (command == L"ok") {
        PostMessageW(f.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else {
        PostMessageW(f.found, WM_CLOSE, 0, 0);
    }
    return 0;
}
