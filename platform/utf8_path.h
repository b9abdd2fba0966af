// Files named by UTF-8 text on every platform. Windows' narrow file calls read names in
// the ANSI code page, so a user folder such as "C:\Users\João" needs the wide calls there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8FromPath(const std::filesystem::path& path);

// fopen and open with UTF-8 names; open's flags and mode are the C library's.
std::FILE* OpenFile(const std::string& path, const char* mode);
int OpenFileDescriptor(const std::string& path, int flags, unsigned mode);

// Following links, as stat does.
bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);
bool ExistsNotFolder(const std::string& path);

bool RemoveFile(const std::string& path);

} // namespace velmora::platform
