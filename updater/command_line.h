// The updater's command line: splitting, named arguments, the update number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::updater {

// Splits a Windows command line after the program's path: blanks and control characters
// separate arguments outside double quotes; a double quote toggles quoting and is
// dropped; two in a row are dropped together and leave quoting as it was.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The value of the first argument that starts with Key + "=", byte for byte; "" when none.
std::string GetArgValue(const std::vector<std::string>& args, const std::string& Key);

// A whole decimal integer within 32 bits, else 0.
std::int32_t ParseUpdateId(const std::string& text);

inline constexpr const char* kUsage =
    "Uso: VelmoraUpdater.exe --api=... --key=... --tipo=... --codigo=... --update_id=... --url=...";

} // namespace velmora::updater
