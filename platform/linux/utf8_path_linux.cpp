// UTF-8 file names on Linux: the system takes them as they are.
#include "platform/utf8_path.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace velmora::platform {

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int OpenFileDescriptor(const std::string& path, int flags, unsigned mode) { return ::open(path.c_str(), flags, mode); }

bool PathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExistsNotFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

} // namespace velmora::platform
