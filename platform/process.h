// Starting other programs: the updater with elevated rights, and programs that run on
// their own after the caller ends (each platform's in linux/ and windows/).
#pragma once

#include <cstdint>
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
// false (a program other users can change): then it is not started at all. Linux: a
// PKEXEC_UID that is not a number pkexec writes starts nothing; the user's program gets
// the user's HOME, USER, LOGNAME, SHELL and XDG_RUNTIME_DIR, and DISPLAY and XAUTHORITY
// as pkexec passed them (the updater's polkit action lets pkexec keep both). started, when
// given, receives the program to watch (Linux: it stays this process's child).
bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note,
                   bool keepRightsAllowed = true, StartedProgram* started = nullptr);

#ifndef _WIN32
// The number in pkexec's PKEXEC_UID: decimal digits only, as pkexec writes it, and a uid
// the system can have; false for anything else.
bool ParsePkexecUid(const std::string& text, std::uint32_t& uid);
#endif

// Keeps a shared lock on this program's own executable file until the process ends, so
// that an updater can tell that the program still runs.
void HoldOwnExecutableLock();

} // namespace velmora::platform
