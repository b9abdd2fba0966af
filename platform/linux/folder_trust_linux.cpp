// The application folder's owner and mode, read through the path once, without following a
// link at its last component.
#include "platform/folder_trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {

std::string FolderRefusalForUser(const std::string& folder)
{
    struct stat st {};
    if (::lstat(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " não é uma pasta";
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return folder + " pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")";
    const bool groupAllowed = st.st_uid == me && me != 0;
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !groupAllowed)) {
        char bits[8];
        std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return folder + " pode ser alterado por outros usuários (modo " + bits + ")";
    }
    return "";
}

} // namespace velmora::platform
