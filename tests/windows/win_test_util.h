// Small helpers of the Windows tests: paths given by the build, files, waiting.
#pragma once

#include "platform/windows/win_error.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velmora::wintest {

namespace fs = std::filesystem;

// The build passes Linux paths; under Wine they live on drive Z:.
inline std::string HostPath(const std::string& path) { return path.starts_with("/") ? "Z:" + path : path; }

inline fs::path P(const std::string& utf8) { return fs::path(platform::Utf8ToWide(utf8)); }

inline std::string ReadAll(const std::string& utf8)
{
    std::ifstream in(P(utf8), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const std::string& utf8, const std::string& bytes)
{
    std::ofstream(P(utf8), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the temporary folder; its name has a blank and a non-ASCII letter,
// as user folders on sellers' machines do.
inline std::string FreshFolder(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / platform::Utf8ToWide("velmora teste ção " + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return platform::WideToUtf8(dir.wstring()) + "\\";
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A started program may still hold its folder for a moment after it wrote its record.
inline void RemoveWhenFree(const std::string& dir)
{
    WaitFor([&] {
        std::error_code ec;
        fs::remove_all(P(dir), ec);
        return !fs::exists(P(dir), ec);
    });
}

// A copy of the test program (which writes started.txt in its working folder) as dir + name.
inline std::string CopyTestChild(const std::string& dir, const std::string& name)
{
    const std::string exe = dir + name;
    fs::copy_file(P(HostPath(VELMORA_TEST_CHILD)), P(exe), fs::copy_options::overwrite_existing);
    return exe;
}

// Starts a copy of the test program in dir, running for holdMs; true once it runs.
inline bool StartHolding(const std::string& exe, const std::string& dir, int holdMs, PROCESS_INFORMATION& pi)
{
    std::wstring cmd = L"\"" + platform::Utf8ToWide(exe) + L"\" --hold=" + std::to_wstring(holdMs);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(platform::Utf8ToWide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          platform::Utf8ToWide(dir).c_str(), &si, &pi)
           && WaitFor([&] { return fs::exists(P(dir + "started.txt")); });
}

inline bool RunningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace velmora::wintest
