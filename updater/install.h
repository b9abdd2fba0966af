// Installing the unpacked tree over the application folder, file by file through a
// ".old" backup, with retries.
#pragma once

#include "log.h"

#include <stdexcept>
#include <string>

namespace velmora::updater {

// "/" becomes the platform's separator.
std::string NormalizePath(const std::string& S);

// Creates Dir and its missing parents; true when it exists at the end.
bool SafeForceDirectories(const std::string& Dir, std::string& Err);

// Copies the content of Src into a new or emptied Dst with the given permission bits.
bool CopyFileSimple(const std::string& Src, const std::string& Dst, std::string& Err, unsigned mode = 0644);

// Puts NewFile's content at TargetFile: the old file goes aside as TargetFile + ".old" and
// comes back when the copy fails, so no old content is lost; Retries attempts, DelayMs
// after each failed one.
bool TryReplaceFile(const std::string& NewFile, const std::string& TargetFile, std::string& Err, int Retries,
                    int DelayMs);

// The first failure ends the walk with this error.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies every file below SrcDir to the same place below DestDir ("Atualizado: " lines).
// Retries and pause per file are parameters so tests can shorten them.
void CopyExtractedToAppDir(const std::string& SrcDir, const std::string& DestDir, const TLog& Log,
                           int Retries = 40, int DelayMs = 250);

} // namespace velmora::updater
