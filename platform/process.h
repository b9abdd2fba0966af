// Starting other programs: the updater with elevated rights, and programs that run on
// their own after the caller ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// The file name suffix of a program on this platform: ".exe" on Windows, none elsewhere.
#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

// One argument of a started program, as "name=value". In the Windows command text the
// value stands between double quotes unless it is bare (a number).
struct ProgramArgument {
    ProgramArgument(std::string text, bool bare = false) : text(std::move(text)), bare(bare) {}
    ProgramArgument(const char* text) : text(text), bare(false) {}
    bool operator==(const ProgramArgument&) const = default;
    std::string text;
    bool bare;
};

// Starts file with the rights it needs to change its own folder, with args one by one and
// workDir as its working folder, and does not wait for it to end. False, with the reason
// in err, when it was not started.
// Windows: ShellExecuteW "runas", minimized, with one command text made of the arguments
// separated by blanks, each "name=value" written as name="value" unless bare (an argument
// without "=" quoted whole); an argument holding a double quote is refused, since it would end its
// value early. err: the shell's return value (0 to 32) as decimal text.
// Linux: started directly when workDir is writable by this user, otherwise through pkexec,
// the arguments passed as they are. pkexec asks for authorisation and then becomes the
// program (same process); the call waits until that happened or pkexec ended without it
// (the user dismissed or refused the prompt: exit 126 or 127). err: the error's number and
// text, as "13 (Permission denied)" or "126 (pkexec: autorização cancelada)".
bool StartElevated(const std::string& file, const std::vector<ProgramArgument>& args, const std::string& workDir,
                   std::string& err);

// Keeps a shared lock on this program's own executable file until the process ends, so
// that an updater can tell that the program still runs.
void HoldOwnExecutableLock();

} // namespace velmora::platform
