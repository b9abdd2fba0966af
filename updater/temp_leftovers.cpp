// RemoveOldLeftovers.
#include "updater/temp_leftovers.h"

#include "platform/file_ops.h"
#include "platform/path_text.h"

#include <ctime>
#include <vector>

#ifdef _WIN32
#include "platform/handle_tree.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::updater {
namespace {

#ifndef _WIN32

bool HasPrefix(const std::string& name) { return name.rfind(kTemporaryPrefix, 0) == 0; }

// The names of this user's entries with the prefix, last written long enough ago.
std::vector<std::string> OldOwnEntries(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {};
    }
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> old;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (!HasPrefix(name) || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only what a run makes: its package file and its extraction folder.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        if (st.st_uid == ::geteuid() && now - st.st_mtime > kLeftoverAgeSeconds)
            old.push_back(name);
    }
    ::closedir(dir);
    return old;
}

#endif

} // namespace

void RemoveOldLeftovers(const std::string& tempFolder, const TLog& log)
{
    if (tempFolder.empty())
        return;
#ifdef _WIN32
    // Each entry is checked, entered and deleted through its own handle: a junction swapped
    // in for a checked folder is never entered.
    platform::RemoveOldEntries(*platform::SystemEntryCalls(), tempFolder, kTemporaryPrefix, kLeftoverAgeSeconds,
                               [&](const std::string& path, const std::string& err) {
                                   if (err.empty())
                                       log.Write("Removido resto de execução anterior: " + path);
                                   else
                                       log.Write("WARN: resto de execução anterior não removido: " + err);
                               });
#else
    for (const std::string& name : OldOwnEntries(tempFolder)) {
        std::string err;
        const std::string path = platform::JoinPath(tempFolder, name);
        if (platform::RemoveTree(path, err))
            log.Write("Removido resto de execução anterior: " + path);
        else
            log.Write("WARN: resto de execução anterior não removido: " + err);
    }
#endif
}

} // namespace velmora::updater
