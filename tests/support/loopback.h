// The listening side shared by the test servers: a free loopback port, and an accept that
// a stop pipe interrupts.
#pragma once

#include <string>

namespace velmora::testsupport {

// Listens on a free loopback port (or on wantedPort) and makes the stop pipe. False with err set.
bool ListenOnLoopback(int backlog, int& listenFd, int& port, int stopPipe[2], std::string& err,
                      int wantedPort = 0);

// A loopback port that nothing listens on now (it was free a moment ago).
int UnusedLoopbackPort();

// The next connection; -1 once the stop pipe has been written to (or poll fails).
int AcceptUnlessStopped(int listenFd, int stopFd);

} // namespace velmora::testsupport
