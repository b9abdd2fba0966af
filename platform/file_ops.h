// File system and process calls of the updater that differ between platforms.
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

// Milliseconds of a monotonic clock, 64-bit.
std::uint64_t TickCount64();

// Full path of this program's executable.
std::string OwnExecutablePath();

// The temporary folder: TEMP, then TMP (Linux also TMPDIR, then /tmp); "" when none.
std::string TempFolder();

// A program StartDetached started, kept so that the caller can learn how it ends. Letting
// it go (or destroying it) ends only the watch, never the program.
class StartedProgram {
public:
    enum class State {
        Running,   // still running when the wait ended
        Exited,    // ended on its own: code is its exit code
        Signalled, // (Linux) ended by a signal: code is the signal's number
        Unknown,   // nothing to watch, or the system no longer tells
    };

    StartedProgram() = default;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram() { Release(); }

    // Waits up to timeoutMs for the program to end.
    State Wait(std::uint32_t timeoutMs, int& code);
    void Release();

#ifdef _WIN32
    void Adopt(void* process);
#else
    void Adopt(int pid);
#endif

private:
#ifdef _WIN32
    void* m_process = nullptr;
#else
    int m_pid = -1;
#endif
};

// Starts a program with no arguments in workDir without waiting for it; it outlives the
// caller. An elevated caller starts it with the rights of the user who asked: the user
// pkexec names (Linux), the desktop shell's own token (Windows). When that is not possible
// the program starts with the caller's rights and note says so; unless keepRightsAllowed is
// false (a program other users can change): then it is not started at all. started, when
// given, receives the program to watch (Linux: it stays this process's child).
bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note,
                   bool keepRightsAllowed = true, StartedProgram* started = nullptr);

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
