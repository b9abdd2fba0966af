// UTF-8 text to and from std::filesystem paths. Apart from the rest of utf8_path.h: a program
// that never builds a path does not carry the filesystem library (and, on Windows, the
// stream and locale code it brings along).
#include "platform/utf8_path.h"

namespace velmora::platform {

std::filesystem::path PathFromUtf8(std::string_view text)
{
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string Utf8FromPath(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace velmora::platform
