// What an installation keeps about its updates beside the programs: the last update
// installed, the failed runs of the update on offer, and the record of an installation
// under way. The updater writes them; the label program reads the failure count.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::package {

inline constexpr const char* kInstalledFile = "velmora-update.atual";
inline constexpr const char* kFailuresFile = "velmora-update.falhas";
inline constexpr const char* kJournalFile = "velmora-update.registro";
inline constexpr const char* kUpdaterLogFile = "velmoraupdater.log";
// Held locked by the updater for its whole run: one run per application folder.
inline constexpr const char* kRunLockFile = "velmora-update.trava";

// After this many failed runs of one update the label program stops handing over for it.
inline constexpr int kMaxFailedRuns = 3;
// A day after the last failed run, the failures that may have been passing (network, a
// program slow to close, a full disk) are forgotten; refused packages stay counted.
inline constexpr std::int64_t kFailureMemorySeconds = 24 * 60 * 60;

// The last update number installed in appDir; 0 when none was recorded.
std::int64_t InstalledUpdate(const std::string& appDir);
// Written once a whole installation succeeded (replaced atomically).
bool RecordInstalledUpdate(const std::string& appDir, std::int64_t updateId, std::string& err);

// Failed runs counted for updateId; 0 when the count is for another update or absent.
// The file's first line is "ID COUNT", as it always was; a second line "LAST REFUSED" holds
// the time of the last failed run (seconds since 1970, UTC) and how many of the runs ended
// with a refused package. A day after LAST (or, without that line, after the file was
// written) only the refused ones still count.
int FailedRuns(const std::string& appDir, std::int64_t updateId);
// One more failed run of updateId (a count for another update starts again at 1);
// refusedPackage: the package itself was refused, which no later day mends.
bool RecordFailedRun(const std::string& appDir, std::int64_t updateId, bool refusedPackage, std::string& err);
// Forgets the count, after a success.
void ClearFailedRuns(const std::string& appDir);

// Writes text to dir/name through a temporary file, flushed to disk and renamed over the
// old one, so a crash leaves either the old content or the new.
bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& text,
                           std::string& err);
// The whole file, or false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text);

} // namespace velmora::package
