// TLog.
#include "updater/log.h"

#include "platform/utf8_path.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::updater {

std::string LogTimestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
    return text;
}

void TLog::Write(const std::string& S) const
{
    const std::string line = LogTimestamp() + "  " + S + "\r\n";
    std::error_code ec;
    const std::filesystem::path path = platform::PathFromUtf8(FFileName);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    // One unbuffered write per line, then close: the line is in the file (the system's
    // cache) before the next step runs, so a run that dies or is killed keeps every line it
    // wrote. No fsync: the log records a run for whoever reads it, no later step depends on
    // it surviving a power loss. Nothing else keeps the file open. A link planted under the
    // log's name is not written through; a FIFO or device planted there is neither waited
    // for nor written to, and neither is a second name of another file.
    int flags = O_WRONLY | O_CREAT | O_APPEND;
#ifdef _WIN32
    flags |= O_BINARY;
#else
    flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
#endif
    platform::UniqueFd out(platform::OpenFileDescriptor(FFileName, flags, 0644));
    if (!out)
        return;
#ifndef _WIN32
    struct stat st {};
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)
        return;
#endif
    (void)!::write(out.get(), line.data(), static_cast<unsigned>(line.size()));
}

} // namespace velmora::updater
