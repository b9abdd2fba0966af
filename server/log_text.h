// Text from clients made safe for a log line or a terminal: nothing in it can end the
// line, start another or move the cursor.
#pragma once

#include <string>
#include <string_view>

namespace velmora::server {

// Well-formed UTF-8 passes through; control characters (C0, DEL, C1) and bytes that are
// not UTF-8 become "\xNN", one per byte.
std::string Printable(std::string_view text);

} // namespace velmora::server
