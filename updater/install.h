// Installing the unpacked tree over the application folder: the whole update or none of
// it. Every replaced file goes aside under a backup name of the run's own, the
// installation record says so before anything changes, and a failure puts the folder
// back as it was.
#pragma once

#include "base/status.h"
#include "updater/journal.h"
#include "updater/log.h"
#include "package/package_rules.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

// "/" becomes the platform's separator.
std::string NormalizePath(const std::string& S);

// Creates Dir and its missing parents; true when it exists at the end.
bool SafeForceDirectories(const std::string& Dir, std::string& Err);

// Copies the content of Src into a new or emptied Dst with the given permission bits.
bool CopyFileSimple(const std::string& Src, const std::string& Dst, std::string& Err, unsigned mode = 0644);

// Puts NewFile's content at TargetFile: the old file goes aside as Bak and comes back when
// the copy fails; Bak stays after a success (the caller removes it once the whole update
// is in place). Retries attempts, DelayMs after each failed one.
bool TryReplaceFile(const std::string& NewFile, const std::string& TargetFile, const std::string& Bak,
                    std::string& Err, int Retries, int DelayMs);

// Installs every file below SrcDir at the same place below DestDir ("Atualizado: " lines),
// through the installation record, and completes it: when it returns done, the update is
// recorded as installed. The first failure ends it, after the folder was put back; the
// Status says what failed. DestDir is reached through one folder handle, never through a
// link standing in it. With verified, every file must be listed and is hashed again as it
// is copied (the extraction folder may be another user's to write). Every installed file
// and its folder are on disk before the backups go. Retries and pause per file are
// parameters so tests can shorten them. With held, the installation stops once every file
// is in place and on disk: the backups stay, the record still says the installation is
// under way (a run that dies now is undone by the next), and held receives it for
// CompleteInstall or UndoInstall.
Status CopyExtractedToAppDir(const std::string& SrcDir, const std::string& DestDir, const TLog& Log,
                             int retries = 40, int delayMs = 250, std::int64_t updateId = 0,
                             const package::VerifiedPackage* verified = nullptr, InstallJournal* held = nullptr);

// Commits an installation held back by CopyExtractedToAppDir and finishes it: the update is
// recorded as installed and the backups go. When the record cannot be committed, the folder
// is put back and the Status tells why.
Status CompleteInstall(const std::string& destDir, InstallJournal& journal, const TLog& log);

} // namespace velmora::updater
