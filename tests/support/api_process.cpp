#include "tests/support/api_process.h"

#include "tests/support/zip_builder.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::testsupport {

namespace {

[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

} // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, bool mergeErr)
{
    char tmpl[] = "/tmp/velmora-run-err.XXXXXX";
    const int errFd = mergeErr ? -1 : ::mkstemp(tmpl);
    int out[2];
    if ((!mergeErr && errFd < 0) || ::pipe(out) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(mergeErr ? out[1] : errFd, 2);
        ::close(out[0]);
        Exec(program, args);
    }
    ::close(out[1]);
    ProgramRun run;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!mergeErr) {
        run.err = ReadFile(tmpl);
        ::close(errFd);
        ::unlink(tmpl);
    }
    return run;
}

pid_t SpawnLogged(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
                  const std::vector<std::pair<std::string, std::string>>& env)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        Exec(program, args);
    }
    return pid;
}

void StopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

bool WaitForLog(const std::string& logPath, const std::string& text, int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        if (ReadFile(logPath).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadFile(logPath).find(text) != std::string::npos;
}

int ConnectLoopback(int port, long timeoutSeconds, const std::string& from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval bound{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (!from.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1
            || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string PostRequestText(const std::string& path, const std::string& key, const std::string& body,
                            bool connectionClose)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + (connectionClose ? "Connection: close\r\n" : "")
         + "X-App-Key: " + key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Exchange(int port, const std::string& request, long timeoutSeconds, const std::string& from)
{
    const int fd = ConnectLoopback(port, timeoutSeconds, from);
    if (fd < 0)
        return "";
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

std::string PostOnce(int port, const std::string& path, const std::string& key, const std::string& body,
                     long timeoutSeconds, const std::string& from)
{
    return Exchange(port, PostRequestText(path, key, body, true), timeoutSeconds, from);
}

} // namespace velmora::testsupport
