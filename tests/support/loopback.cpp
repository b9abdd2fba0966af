// Loopback listening for the test servers.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testsupport {

bool ListenOnLoopback(int backlog, int& listenFd, int& port, int stopPipe[2], std::string& err, int wantedPort)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(wantedPort));
    const int on = 1;
    if (listenFd >= 0 && wantedPort != 0)
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof addr;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listenFd, backlog) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0
        || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
        err = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    port = ntohs(addr.sin_port);
    return true;
}

int UnusedLoopbackPort()
{
    int fd = -1, port = 0, pipe[2] = {-1, -1};
    std::string err;
    ListenOnLoopback(1, fd, port, pipe, err);
    for (int f : {fd, pipe[0], pipe[1]})
        if (f >= 0)
            ::close(f);
    return port;
}

int AcceptUnlessStopped(int listenFd, int stopFd)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return -1;
        if (fds[1].revents)
            return -1;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
}

} // namespace velmora::testsupport
