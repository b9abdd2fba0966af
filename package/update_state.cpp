// The installation's update state files.
#include "package/update_state.h"

#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#ifdef _WIN32
#include "platform/windows/win_error.h"
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::package {
namespace {

// The rename itself must survive a power cut too.
void FlushFolder(const std::string& dir)
{
#ifndef _WIN32
    platform::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
#else
    (void)dir;
#endif
}

// One decimal integer read as "stream >> value" reads it: blanks skipped, an optional sign,
// digits; false when there are none or the number does not fit. The text moves past it.
template <typename T>
bool ReadNumber(std::string_view& text, T& value)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && text[i] == '+') {
        ++i;
        if (i == text.size() || text[i] < '0' || text[i] > '9')
            return false;
    }
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::string& text)
{
    text.clear();
    platform::UniqueFile f(platform::OpenFile(path, "rb"));
    if (!f)
        return false;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;)
        text.append(buffer, n);
    return !std::ferror(f.get());
}

bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& text,
                           std::string& err)
{
    const std::string path = platform::JoinPath(dir, name);
    const std::string temp = path + ".novo";
    {
        platform::UniqueFd fd = platform::OpenForWriting(temp, false, 0644);
        if (!fd) {
            err = platform::FileError("create", temp, errno);
            return false;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const auto n = ::write(fd.get(), text.data() + done, static_cast<unsigned>(text.size() - done));
            if (n <= 0) {
                err = "não foi possível gravar " + temp + ": " + std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!platform::FlushToDisk(fd.get()) || !fd.reset()) {
            err = "não foi possível gravar " + temp + ": " + std::strerror(errno);
            return false;
        }
    }
#ifdef _WIN32
    if (!MoveFileExW(platform::Utf8ToWide(temp).c_str(), platform::Utf8ToWide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = "não foi possível gravar " + path + ": " + platform::SystemErrorText(GetLastError());
        platform::RemoveFile(temp);
        return false;
    }
#else
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        err = "não foi possível gravar " + path + ": " + ec.message();
        platform::RemoveFile(temp);
        return false;
    }
#endif
    FlushFolder(dir);
    return true;
}

std::int64_t InstalledUpdate(const std::string& appDir)
{
    std::string text;
    if (!ReadWholeFile(platform::JoinPath(appDir, kInstalledFile), text))
        return 0;
    std::int64_t id = 0;
    std::string_view in(text);
    return ReadNumber(in, id) ? id : 0;
}

bool RecordInstalledUpdate(const std::string& appDir, std::int64_t updateId, std::string& err)
{
    return ReplaceFileAtomically(appDir, kInstalledFile, std::to_string(updateId) + "\n", err);
}

namespace {

struct FailureCount {
    int runs = 0;    // still counting
    int refused = 0; // of them, refused packages
};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// When the file was last written, seconds since 1970; -1 when unknown.
std::int64_t WrittenAt(const std::string& path)
{
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(platform::PathFromUtf8(path), ec);
    if (ec)
        return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(written).time_since_epoch())
        .count();
}

FailureCount CountedFailures(const std::string& appDir, std::int64_t updateId)
{
    const std::string path = platform::JoinPath(appDir, kFailuresFile);
    std::string text;
    if (!ReadWholeFile(path, text))
        return {};
    std::int64_t id = 0;
    int count = 0;
    std::string_view in(text);
    if (!ReadNumber(in, id) || !ReadNumber(in, count) || id != updateId || count < 0)
        return {};
    std::int64_t last = 0;
    int refused = 0;
    if (!ReadNumber(in, last) || !ReadNumber(in, refused)) {
        // Written by an updater that kept no time: the file's own time stands in.
        last = WrittenAt(path);
        refused = 0;
    }
    refused = std::clamp(refused, 0, count);
    // A clock set far off either way cannot keep a passing fault counted for good.
    const std::int64_t now = Now();
    const bool expired = last < 0 || now - last >= kFailureMemorySeconds || last - now >= kFailureMemorySeconds;
    return {expired ? refused : count, refused};
}

} // namespace

int FailedRuns(const std::string& appDir, std::int64_t updateId) { return CountedFailures(appDir, updateId).runs; }

bool RecordFailedRun(const std::string& appDir, std::int64_t updateId, bool refusedPackage, std::string& err)
{
    const FailureCount before = CountedFailures(appDir, updateId);
    const int count = before.runs + 1;
    const int refused = before.refused + (refusedPackage ? 1 : 0);
    return ReplaceFileAtomically(appDir, kFailuresFile,
                                 std::to_string(updateId) + " " + std::to_string(count) + "\n" + std::to_string(Now())
                                     + " " + std::to_string(refused) + "\n",
                                 err);
}

void ClearFailedRuns(const std::string& appDir) { platform::RemoveFile(platform::JoinPath(appDir, kFailuresFile)); }

} // namespace velmora::package
