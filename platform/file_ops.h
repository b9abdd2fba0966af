// File system and process calls of the updater that differ between platforms.
#pragma once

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

// Starts a program with no arguments in workDir without waiting for it; it outlives the
// caller. An elevated caller starts it with the rights of the user who asked: the user
// pkexec names (Linux), the desktop shell's own token (Windows). When that is not possible
// the program starts with the caller's rights and note says so.
bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note);

// Removes a file, link or whole folder at path, never following a link (a link is removed,
// not what it points to); true when nothing is left there.
bool RemoveTree(const std::string& path, std::string& err);

// Removes a file or link, never a folder; true when no file is left there.
bool DeleteFileOnly(const std::string& path);
// Removes a folder only when it is empty.
bool RemoveEmptyFolder(const std::string& path);

// Creates a new folder only this user can enter; fails when anything exists at path.
bool CreatePrivateFolder(const std::string& path, std::string& err);

// 16 lowercase hexadecimal digits from the system's random source, for names nobody can
// guess ahead of a run.
std::string RandomToken();

} // namespace velmora::platform
