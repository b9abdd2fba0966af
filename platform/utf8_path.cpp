// What UTF-8 file names share on every platform: opening for writing without following a
// link, and the file layer's error text. The calls that take the name itself are in
// linux/utf8_path_linux.cpp and windows/utf8_path_win.cpp.
#include "platform/utf8_path.h"

#include <cstring>
#include <fcntl.h>

namespace velmora::platform {

UniqueFd OpenForWriting(const std::string& path, bool exclusive, unsigned mode)
{
    int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW | O_CLOEXEC;
#endif
#ifdef O_BINARY
    flags |= O_BINARY;
#endif
    return UniqueFd(OpenFileDescriptor(path, flags, mode));
}

UniqueFile OpenStreamForWriting(const std::string& path, bool exclusive, unsigned mode)
{
    UniqueFd fd = OpenForWriting(path, exclusive, mode);
    if (!fd)
        return UniqueFile();
    return StreamFromFd(std::move(fd), "wb");
}

std::string FileError(const char* verb, const std::string& path, int error)
{
    return std::string("Unable to ") + verb + " file \"" + path + "\": " + std::strerror(error);
}

} // namespace velmora::platform
