// Text from clients made safe for a log line or a terminal: nothing in it can end the
// line, start another, move the cursor or turn the text around.
#pragma once

#include <string>
#include <string_view>

namespace velmora::server {

// Well-formed UTF-8 passes through; control characters (C0, DEL, C1), the format
// characters (category Cf: zero-width spaces and joiners, the text-direction controls,
// tag characters...), the line and paragraph separators (U+2028, U+2029) and bytes that
// are not UTF-8 become "\xNN", one per byte.
std::string Printable(std::string_view text);

} // namespace velmora::server
