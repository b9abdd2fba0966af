// File system calls of the updater that differ between platforms, with the clock, the
// program's own path and its rights.
#pragma once

#include "platform/handles.h"

#include <cstdint>
#include <string>

namespace velmora::platform {

// The platform's path separator; "/" becomes it in NormalizePath.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Rename that fails when the target exists (never replaces).
bool RenameNoReplace(const std::string& from, const std::string& to);

// True while a running program holds the executable (Linux: its shared lock). On Windows
// the rename itself fails then, so this says false.
bool ExecutableInUse(const std::string& path);

// Writes what the descriptor's file holds through to the disk (fsync; _commit on Windows).
bool FlushToDisk(int fd);

// Milliseconds of a monotonic clock, 64-bit.
std::uint64_t TickCount64();

// Full path of this program's executable.
std::string OwnExecutablePath();

// The temporary folder: TEMP, then TMP (Linux also TMPDIR, then /tmp); "" when none.
std::string TempFolder();

// Removes a file, link or whole folder at path, never following a link (a link is removed,
// not what it points to); true when nothing is left there.
bool RemoveTree(const std::string& path, std::string& err);

// Removes a file or link, never a folder; true when no file is left there.
bool DeleteFileOnly(const std::string& path);
// Removes a folder only when it is empty.
bool RemoveEmptyFolder(const std::string& path);

// Creates a new folder only this user can enter; fails when anything exists at path.
bool CreatePrivateFolder(const std::string& path, std::string& err);

// True when this process runs with administrator rights (Linux: effective user root).
bool RunsElevated();

// A folder opened once. Every name below it is relative, "/" between components, and is
// reached without following a link (or entering a reparse point) at any level, so that a
// link planted in the folder never lets a write or removal land outside it.
class FolderHandle {
public:
    // Other: a link, a reparse point or a device; Unreachable: behind a link, or not a name.
    enum class Kind { None, File, Folder, Other, Unreachable };

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&&) = delete;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // False (errno set) when path is no folder.
    bool Open(const std::string& path);
    const std::string& Path() const { return root_; }
    // The full path of a name below, for messages.
    std::string PathOf(const std::string& relative) const;

    Kind KindOf(const std::string& relative) const;
    // One level; true when a folder (not a link) stands there at the end.
    bool MakeFolder(const std::string& relative) const;
    bool RemoveEmptyFolder(const std::string& relative) const;
    // A file or link, never a folder; true when nothing is left there.
    bool Unlink(const std::string& relative) const;
    // Fails when to exists.
    bool Rename(const std::string& from, const std::string& to) const;
    // A new file for writing (it must not exist yet); empty, errno set, when it cannot.
    UniqueFd CreateNew(const std::string& relative, unsigned mode) const;
    // A regular file's whole content, at most maxBytes; false (errno set; EFBIG when larger).
    bool ReadSmall(const std::string& relative, std::size_t maxBytes, std::string& text) const;
    // Permission bits of a file (0644 when unknown).
    unsigned ModeOf(const std::string& relative) const;
    // The file's content, or the folder's entries, on disk ("" is the folder itself).
    bool Flush(const std::string& relative) const;
    // Why users other than the administrators (Linux: other than the folder's owner and
    // root) can change what stands at relative ("" is the folder itself); "" when they cannot.
    std::string WritableByOthers(const std::string& relative) const;

private:
#ifdef _WIN32
    bool Reachable(const std::string& relative) const;
#else
    // The folder that holds relative, opened without following links; its last component.
    UniqueFd Parent(const std::string& relative, std::string& name) const;
    int fd_ = -1;
#endif
    std::string root_;
};

// 16 lowercase hexadecimal digits from the system's random source, for names nobody can
// guess ahead of a run.
std::string RandomToken();

} // namespace velmora::platform
