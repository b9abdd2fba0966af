// One short TCP exchange with a printer: non-blocking connect and reads under poll, so a
// printer that stalls anywhere costs the deadline and no more.
#include "platform/printer_query.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr int kSendFlags = 0;
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
int PollSockets(pollfd* fds, unsigned n, int ms) { return WSAPoll(fds, n, ms); }
bool SetNonBlocking(Socket s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
bool ConnectPending() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool Interrupted() { return false; }
bool StartSockets()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL; // a printer that hangs up must not end the program
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
int PollSockets(pollfd* fds, unsigned n, int ms) { return ::poll(fds, n, ms); }
bool SetNonBlocking(Socket s) { return ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
bool ConnectPending() { return errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK; }
bool Interrupted() { return errno == EINTR; }
bool StartSockets() { return true; }
#endif

struct SocketGuard {
    Socket s = kNoSocket;
    ~SocketGuard()
    {
        if (s != kNoSocket)
            CloseSocket(s);
    }
};

int MsLeft(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to be ready for events; false at the deadline or on failure.
bool WaitFor(Socket s, short events, Clock::time_point until, short& revents)
{
    for (;;) {
        pollfd p{};
        p.fd = s;
        p.events = events;
        const int n = PollSockets(&p, 1, MsLeft(until));
        if (n < 0 && Interrupted())
            continue;
        if (n <= 0)
            return false;
        revents = p.revents;
        return true;
    }
}

} // namespace

bool AskPrinter(const RawSocket& where, std::string_view query, std::chrono::milliseconds deadline,
                StatusAnswers& answers, const std::function<bool(const StatusAnswers&)>& enough)
{
    const Clock::time_point until = Clock::now() + deadline;
    if (!StartSockets())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A printer named by host name is looked up here; a lookup that hangs is the resolver's.
    if (getaddrinfo(where.host.c_str(), std::to_string(where.port).c_str(), &hints, &found) != 0 || !found)
        return false;
    SocketGuard sock;
    bool connected = false;
    for (addrinfo* a = found; a && !connected && MsLeft(until) > 0; a = a->ai_next) {
        if (sock.s != kNoSocket) {
            CloseSocket(sock.s);
            sock.s = kNoSocket;
        }
        sock.s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (sock.s == kNoSocket || !SetNonBlocking(sock.s))
            continue;
        if (::connect(sock.s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            connected = true;
            break;
        }
        if (!ConnectPending())
            continue;
        short revents = 0;
        if (!WaitFor(sock.s, POLLOUT, until, revents))
            continue;
        int error = 0;
        socklen_t len = sizeof error;
        connected = getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0
                    && (revents & POLLOUT);
    }
    freeaddrinfo(found);
    if (!connected)
        return false;

    for (std::size_t sent = 0; sent < query.size();) {
        short revents = 0;
        if (!WaitFor(sock.s, POLLOUT, until, revents))
            return false;
        const auto n = ::send(sock.s, query.data() + sent, static_cast<int>(query.size() - sent), kSendFlags);
        if (n < 0) {
            if (Interrupted() || ConnectPending())
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    char buf[512];
    while (!enough(answers) && !answers.Spoiled()) {
        short revents = 0;
        if (!WaitFor(sock.s, POLLIN, until, revents))
            break;
        const auto n = ::recv(sock.s, buf, static_cast<int>(sizeof buf), 0);
        if (n < 0 && (Interrupted() || ConnectPending()))
            continue;
        if (n <= 0)
            break;
        answers.Add(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return true;
}

} // namespace velmora::platform
