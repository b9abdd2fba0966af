// What the Linux-side drivers of the Windows programs share: starting a program under the
// build's Wine, waiting for it, and naming Linux paths as the programs see them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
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

// Runs a Linux program and returns its standard output without trailing line ends.
inline std::string RunCommand(const std::vector<std::string>& argv, const std::string& cwd = "")
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    Wait(pid);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline std::string ReadAllOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls pred until it holds or ms have passed (pred itself may take a while).
template <class Pred>
bool WaitFor(Pred pred, int ms = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

} // namespace velmora::testsupport
