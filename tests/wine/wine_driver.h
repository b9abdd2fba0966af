// What the Linux-side drivers of the Windows programs share: starting a program under the
// build's Wine, waiting for it, and naming Linux paths as the programs see them.
#pragma once

#include "tests/support/test_ca.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

// Everything left to read from fd, which is then closed.
inline std::string ReadToEnd(int fd)
{
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Runs a Linux program in cwd (this folder when ""); its exit code, its standard output in
// out, with its standard error too when withErrors.
inline int RunLinux(const std::vector<std::string>& argv, const std::string& cwd, bool withErrors, std::string& out)
{
    out.clear();
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (withErrors)
            ::dup2(fds[1], 2);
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
    out = ReadToEnd(fds[0]);
    return Wait(pid);
}

// Runs a Linux program and returns its standard output without trailing line ends.
inline std::string RunCommand(const std::vector<std::string>& argv, const std::string& cwd = "")
{
    std::string out;
    RunLinux(argv, cwd, false, out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A Windows program's standard output; exitCode receives its exit code.
inline std::string WineOutput(const std::vector<std::string>& args, const std::string& cwd, int& exitCode)
{
    int fds[2];
    exitCode = -1;
    if (::pipe(fds) != 0)
        return "";
    const pid_t pid = StartWine(args, cwd, fds[1]);
    ::close(fds[1]);
    std::string out = ReadToEnd(fds[0]);
    exitCode = Wait(pid);
    return out;
}

// What the window probe (VELMORA_WIN_PROBE) prints for command and title, "<no box>" when it
// found no such window. Wine's box shows each line end of its text as CR CR LF; Windows'
// as it was given.
inline std::string ProbeOutput(const std::string& command, const std::string& title, const std::string& cwd)
{
    int code = -1;
    std::string text = WineOutput({Env("VELMORA_WIN_PROBE"), command, title}, cwd, code);
    for (std::size_t at; (at = text.find("\r\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return code == 0 ? text : "<no box>";
}

// Adds the test CA to the prefix's trusted roots (VELMORA_WIN_TRUST_ROOT); its exit code.
inline int TrustTestCaInPrefix()
{
    return Wait(StartWine({Env("VELMORA_WIN_TRUST_ROOT"), WinPath(TrustedTestCa().caBundle)}, "/"));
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

// velmora-api serve (the Linux build) on loopback with the test CA's certificate, its output
// in logPath; stopped when this goes.
class ApiServiceProcess {
public:
    ApiServiceProcess(const std::string& api, const std::string& db, int port, const std::string& logPath)
        : m_log(logPath), m_base("https://localhost:" + std::to_string(port))
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(api.c_str(), api.c_str(), "serve", "--db", db.c_str(), "--listen",
                    ("127.0.0.1:" + std::to_string(port)).c_str(), "--public-url", m_base.c_str(), "--cert",
                    TrustedTestCa().server.certPem.c_str(), "--key", TrustedTestCa().server.keyPem.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ApiServiceProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            Wait(m_pid);
        }
    }
    ApiServiceProcess(const ApiServiceProcess&) = delete;
    ApiServiceProcess& operator=(const ApiServiceProcess&) = delete;

    // True once the service says it is serving.
    bool Ready() const
    {
        return WaitFor([&] { return Log().find("servindo") != std::string::npos; });
    }
    std::string Log() const { return ReadAllOf(m_log); }
    // Its address as the Windows programs reach it (Wine's WinHTTP needs the name).
    const std::string& Base() const { return m_base; }

private:
    std::string m_log, m_base;
    pid_t m_pid = -1;
};

} // namespace velmora::testsupport
