// Path and text helpers.
#include "path_text.h"

#include "file_ops.h"

namespace velmora::platform {
namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
} // namespace

std::string WithSeparator(std::string dir)
{
    if (!dir.empty() && !IsSeparator(dir.back()))
        dir += kPathSeparator;
    return dir;
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : WithSeparator(dir) + name;
}

std::string FileNameOf(const std::string& path)
{
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FolderOf(const std::string& path)
{
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string NativeSeparators(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = kPathSeparator;
    return path;
}

std::string AsciiLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace velmora::platform
