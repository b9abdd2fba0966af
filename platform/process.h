// Starting other programs: the updater with elevated rights, and programs that run on
// their own after the caller ends.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

struct ElevatedStart {
    std::string file;              // full path of the program
    std::vector<std::string> args; // the arguments, one by one (POSIX)
    std::string parameters;        // the same as one command text (Windows shell)
    std::string workDir;
};

// Starts the program with the rights it needs to change its own folder, without waiting
// for it. Returns the shell's code: above 32 when started, 0 to 32 when not.
// Windows: ShellExecuteW "runas", minimized. Linux: started directly when the folder is
// writable by this user, otherwise through pkexec.
unsigned StartElevated(const ElevatedStart& start);

// Keeps a shared lock on this program's own executable file until the process ends, so
// that an updater can tell that the program still runs.
void HoldOwnExecutableLock();

} // namespace velmora::platform
