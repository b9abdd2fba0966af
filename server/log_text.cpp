// Escaping for log lines.
#include "server/log_text.h"

#include "platform/path_text.h"

#include <cstdint>

namespace velmora::server {

namespace {

// Unicode's format characters (general category Cf, Unicode 15): invisible, they hide or
// reorder text (zero-width spaces and joiners, text-direction controls, tag characters).
bool FormatCharacter(std::uint32_t cp)
{
    static const std::uint32_t ranges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}};
    for (const auto& r : ranges)
        if (cp >= r[0] && cp <= r[1])
            return true;
    return false;
}

// Characters that are well-formed but hide, reorder or break what a terminal or a page
// shows: the format characters, and the line and paragraph separators.
bool Deceptive(std::string_view sequence)
{
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
    std::uint32_t cp = 0;
    if (sequence.size() == 2)
        cp = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    else if (sequence.size() == 3)
        cp = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    else if (sequence.size() == 4)
        cp = (b(0) & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    else
        return false;
    return FormatCharacter(cp) || cp == 0x2028 || cp == 0x2029;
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
