// Programs the tests and benchmarks start (velmora-api as a command or as a service) and
// the raw loopback connection they reach it on.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velmora::testsupport {

struct ProgramRun {
    int exitCode = -1; // -1: it did not exit by itself
    std::string out, err;
};

// Runs program with args and waits for it; its stderr goes into out when mergeErr.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, bool mergeErr);

// Starts program with args, its stdout and stderr written to logPath, with extra environment.
pid_t SpawnLogged(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// SIGTERM, up to five seconds to end, then SIGKILL; reaped either way.
void StopProcess(pid_t pid);

// Waits (50 ms at a time, attempts times) until the file at logPath holds text.
bool WaitForLog(const std::string& logPath, const std::string& text, int attempts = 100);

// A TCP connection to 127.0.0.1:port whose reads give up after timeoutSeconds; -1 on failure.
// from: the loopback address (127.x.y.z) it comes from, when given.
int ConnectLoopback(int port, long timeoutSeconds = 5, const std::string& from = "");

// An HTTP/1.1 POST as a client sends it, X-App-Key and Content-Length set.
std::string PostRequestText(const std::string& path, const std::string& key, const std::string& body,
                            bool connectionClose);

// Sends raw bytes on a connection of their own and reads until the server closes it ("" when
// it could not connect).
std::string Exchange(int port, const std::string& request, long timeoutSeconds = 10, const std::string& from = "");

// One POST with Connection: close on a connection of its own; the whole reply, head and
// body ("" when it could not connect).
std::string PostOnce(int port, const std::string& path, const std::string& key, const std::string& body,
                     long timeoutSeconds = 5, const std::string& from = "");

} // namespace velmora::testsupport
