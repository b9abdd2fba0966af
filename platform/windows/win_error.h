// The system's text for a Win32 error code, as FormatMessageW gives it.
#pragma once

#include <string>

namespace velmora::platform {

// UTF-8; the trailing CR LF removed; empty when the system has no text for the code.
std::string SystemErrorText(unsigned long code);

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

} // namespace velmora::platform
