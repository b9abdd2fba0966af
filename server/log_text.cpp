// Escaping for log lines.
#include "server/log_text.h"

#include "platform/path_text.h"

#include <cstdint>

namespace velmora::server {

namespace {

// Characters that are well-formed but reorder or break what a terminal shows: the
// text-direction marks, embeddings, overrides and isolates, and the line and paragraph
// separators.
bool Deceptive(std::string_view sequence)
{
    std::uint32_t cp = 0;
    if (sequence.size() == 2)
        cp = (static_cast<unsigned char>(sequence[0]) & 0x1Fu) << 6 | (static_cast<unsigned char>(sequence[1]) & 0x3Fu);
    else if (sequence.size() == 3)
        cp = (static_cast<unsigned char>(sequence[0]) & 0x0Fu) << 12
           | (static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6 | (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
    else
        return false;
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E)
        || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string Printable(std::string_view text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = platform::CleanUtf8Sequence(text, i);
        if (n && !Deceptive(text.substr(i, n))) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        for (const std::size_t end = i + (n ? n : 1); i < end;) {
            const auto c = static_cast<unsigned char>(text[i++]);
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace velmora::server
