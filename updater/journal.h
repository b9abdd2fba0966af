// The installation record: written in the application folder before the first file is
// replaced, it says what the installation replaces, adds and where each backup lies, so
// that a failed or killed installation is undone file for file, and a finished one is
// completed, by this run or the next.
#pragma once

#include "log.h"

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
};

std::string JournalText(const InstallJournal& journal);
bool ParseJournal(const std::string& text, InstallJournal& journal, std::string& err);

// Replaced atomically and flushed to disk.
bool WriteJournal(const std::string& appDir, const InstallJournal& journal, std::string& err);
// present is false (and the result true) when no record exists.
bool ReadJournal(const std::string& appDir, InstallJournal& journal, bool& present, std::string& err);

// Puts every backup back over its target and removes every added file and folder, then
// the record. Safe to repeat after a crash at any point. False, record kept, when a file
// could not be put back.
bool UndoInstall(const std::string& appDir, const InstallJournal& journal, std::string& err);

// After the commit: the update is recorded as installed, the backups go, then the record.
// False, record kept, when a backup could not be removed (a running program's, say).
bool FinishInstall(const std::string& appDir, const InstallJournal& journal, std::string& err);

// The first thing a run does: an installation left under way by an earlier run is undone,
// a committed one finished. True when none is left.
bool RecoverInterruptedInstall(const std::string& appDir, const TLog& Log, std::string& err);

} // namespace velmora::updater
