// velmora_window_probe: the Linux-side tests' hands in the Wine session.
//   velmora_window_probe read TITLE   waits for a message box titled TITLE, prints its text
//   velmora_window_probe ok TITLE     waits for it and presses its OK button
//   velmora_window_probe close TITLE  waits for a window titled TITLE and closes it
//   velmora_window_probe next TITLE   presses the Next button (id 1) of the window titled TITLE
//   velmora_window_probe fields TITLE waits until that window shows a password field, then
//                                     prints each edit field as "password|text" or "text|text"
// Exit code 0 when the window was found, 1 when it never showed.
#include "platform/windows/win_error.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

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
    // Setup programs add their page's subcaption to the title, often a lone blank.
    std::wstring title = text;
    while (!title.empty() && title.back() == L' ')
        title.pop_back();
    if (IsWindowVisible(hwnd) && (f->anyClass || std::wstring(cls) == L"#32770") && f->title == title) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK CollectEdit(HWND hwnd, LPARAM lp)
{
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (_wcsicmp(cls, L"Edit") == 0 && IsWindowVisible(hwnd))
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

// The window's visible edit fields, once one of them is a password field.
std::vector<HWND> FieldsWithPassword(HWND window)
{
    for (int i = 0; i < 600; ++i, Sleep(50)) {
        std::vector<HWND> edits;
        EnumChildWindows(window, CollectEdit, reinterpret_cast<LPARAM>(&edits));
        for (HWND e : edits)
            if (GetWindowLongW(e, GWL_STYLE) & ES_PASSWORD)
                return edits;
    }
    return {};
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_window_probe read|ok|close|next|fields TITLE\n");
        return 2;
    }
    const std::wstring command = argv[1];
    Find f{argv[2], command == L"close" || command == L"next" || command == L"fields"};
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
    } else if (command == L"next") {
        PostMessageW(GetDlgItem(f.found, 1), BM_CLICK, 0, 0);
    } else if (command == L"fields") {
        const std::vector<HWND> edits = FieldsWithPassword(f.found);
        if (edits.empty())
            return 1;
        for (HWND e : edits) {
            wchar_t text[1024] = {};
            SendMessageW(e, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
            const bool password = (GetWindowLongW(e, GWL_STYLE) & ES_PASSWORD) != 0;
            const std::string line = (password ? "password|" : "text|") + velmora::platform::WideToUtf8(text) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
    } else {
        PostMessageW(f.found, WM_CLOSE, 0, 0);
    }
    return 0;
}
