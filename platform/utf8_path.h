// Files named by UTF-8 text on every platform. Windows' narrow file calls read names in
// the ANSI code page, so a user folder such as "C:\Users\João" needs the wide calls there.
#pragma once

#include "platform/handles.h"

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

// A file, or an empty folder.
bool RemoveFile(const std::string& path);

// Opens path for writing, never through a link: exclusive (it must not exist yet) or
// created and emptied. Empty, with errno set, when it cannot.
UniqueFd OpenForWriting(const std::string& path, bool exclusive, unsigned mode);
// The same as a binary stream.
UniqueFile OpenStreamForWriting(const std::string& path, bool exclusive, unsigned mode);

// "Unable to create file \"path\": reason" and its siblings (verb "open", "create").
std::string FileError(const char* verb, const std::string& path, int error);

} // namespace velmora::platform
