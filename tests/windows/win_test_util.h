// Small helpers of the Windows tests: paths given by the build, files, waiting.
#pragma once

#include "win_error.h"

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
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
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

inline bool RunningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace velmora::wintest
