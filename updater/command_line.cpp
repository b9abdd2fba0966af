// Command-line splitting and reading.
#include "updater/command_line.h"

#include <charconv>

namespace velmora::updater {

std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false, inArg = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (c == '"') {
            inArg = true;
            if (i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
                ++i; // a pair is dropped and leaves quoting as it was
                continue;
            }
            quoted = !quoted;
            continue;
        }
        if (!quoted && c >= 1 && c <= 32) {
            if (inArg)
                parts.push_back(current);
            current.clear();
            inArg = false;
            continue;
        }
        current += c;
        inArg = true;
    }
    if (inArg)
        parts.push_back(current);
    if (!parts.empty())
        parts.erase(parts.begin()); // the program's own path
    return parts;
}

std::string GetArgValue(const std::vector<std::string>& args, const std::string& Key)
{
    const std::string pattern = Key + "=";
    for (const std::string& a : args)
        if (a.compare(0, pattern.size(), pattern) == 0)
            return a.substr(pattern.size());
    return "";
}

std::int32_t ParseUpdateId(const std::string& text)
{
    const char* begin = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    std::int32_t value = 0;
    auto [stop, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && stop == end && begin != end ? value : 0;
}

} // namespace velmora::updater
