// The messages of an updater log, without the timestamp that opens each CR LF line.
#pragma once

#include "tests/support/zip_builder.h"

#include <string>
#include <vector>

namespace velmora::testsupport {

inline std::vector<std::string> LogMessages(const std::string& logFile)
{
    constexpr std::size_t kStamp = 25; // "YYYY-MM-DD HH:MM:SS.mmm  "
    std::vector<std::string> lines;
    const std::string text = ReadFile(logFile);
    for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(text.substr(pos + kStamp, end - pos - kStamp));
    return lines;
}

} // namespace velmora::testsupport
