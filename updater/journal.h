// The installation record: written in the application folder before the first file is
// replaced, it says what the installation replaces, adds and where each backup lies, so
// that a failed or killed installation is undone file for file, and a finished one is
// completed, by this run or the next.
#pragma once

#include "updater/log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::updater {

struct JournalFile {
    std::string target; // relative to the application folder, "/" between components
    std::string backup; // where the old file goes aside, same folder
    bool added = false; // no file stood at target before
};

struct InstallJournal {
    std::int64_t updateId = 0;
    bool committed = false;              // every file is in place; only clean-up is left
    std::vector<std::string> newFolders; // made by the installation, outermost first
    std::vector<JournalFile> files;
    // Files undone that could not be removed yet (a running program's image), set aside
    // under names of the run's own; removed by a later run.
    std::vector<std::string> discarded;
    // Still under way, every file in place and on disk: the new program was started and is
    // watched. Kept by a run of another update (that program ran, and handed over).
    bool watching = false;
};

// A record names nothing but relative paths inside the application folder, by the rules
// of a package's member names, each backup its target's own name with the run's suffix.
// Why this one cannot be obeyed, "" when it can.
std::string JournalRefusal(const InstallJournal& journal);

std::string JournalText(const InstallJournal& journal);
// Reads and checks (JournalRefusal) a record.
bool ParseJournal(const std::string& text, InstallJournal& journal, std::string& err);

// Replaced atomically and flushed to disk.
bool WriteJournal(const std::string& appDir, const InstallJournal& journal, std::string& err);
// present is false (and the result true) when no record exists. A record larger than any
// a run writes, or not a plain file, is unreadable.
bool ReadJournal(const std::string& appDir, InstallJournal& journal, bool& present, std::string& err);

// Puts every backup back over its target and removes every added file and folder, then
// the record. A target that cannot be removed (Windows: a running program) is set aside
// and listed in the record, which stays until a later run has removed it. Safe to repeat
// after a crash at any point. False, record kept, when a file could not be put back.
bool UndoInstall(const std::string& appDir, const InstallJournal& journal, std::string& err);

// After the commit: the update is recorded as installed, the backups go, then the record.
// False, record kept, when a backup could not be removed (a running program's, say).
bool FinishInstall(const std::string& appDir, const InstallJournal& journal, std::string& err);

// An installation left under way by an earlier run is undone, a committed one finished.
// One whose new program was being watched is finished too when nextUpdate (the update the
// run is for) is another: undoing it under the next package would leave the files of
// neither whole. True when none is left. A record that cannot be read or obeyed is moved
// aside unobeyed (logged; setAside, when given, receives the log line) and the result is true.
bool RecoverInterruptedInstall(const std::string& appDir, const TLog& log, std::string& err,
                               std::string* setAside = nullptr, std::int64_t nextUpdate = 0);

bool JournalPresent(const std::string& appDir);

// Why an elevated run must not act on appDir, "" when it may: the folder, or the record in
// it, can be changed by users other than the administrators (Linux: other than the
// folder's owner and root).
std::string UnsafeForElevatedRun(const std::string& appDir);

} // namespace velmora::updater
