// What the Linux-side drivers of the Windows programs share: starting a program under the
// build's Wine, waiting for it, and naming Linux paths as the programs see them.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::testsupport {

inline std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A Linux path as the Windows programs see it.
inline std::string WinPath(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

// Starts a Windows program under Wine (VELMORA_WINE_RUN) in folder cwd; its standard output
// goes to out when given. Returns its pid.
inline pid_t StartWine(const std::vector<std::string>& args, const std::string& cwd, int out = -1)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        if (out >= 0)
            ::dup2(out, 1);
        std::vector<std::string> all{Env("VELMORA_WINE_RUN")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The program's exit code; -1 when it did not exit normally.
inline int Wait(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace velmora::testsupport
