// Escaping for log lines.
#include "log_text.h"

#include "path_text.h"

namespace velmora::server {

std::string Printable(std::string_view text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = platform::CleanUtf8Sequence(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace velmora::server
