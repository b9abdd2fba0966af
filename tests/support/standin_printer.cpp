// The stand-in Zebra printer: a thread per connection reads the stream as it comes (a query
// is answered at once, not at the connection's end), one thread prints.
#include "tests/support/standin_printer.h"
#include "tests/support/loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testsupport {
namespace {

constexpr std::uint32_t kMediaOut = 0x1, kRibbonOut = 0x2, kHeadOpen = 0x4, kPaused = 0x10000;

bool IsPrefixOf(const std::string& buf, std::size_t at, const char* token)
{
    const std::string t(token);
    return buf.size() - at < t.size() && t.compare(0, buf.size() - at, buf, at) == 0;
}

void SendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

StandInPrinter::StandInPrinter(std::chrono::milliseconds pace) : m_pace(pace) {}

StandInPrinter::~StandInPrinter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_stopFd[1] >= 0) {
        char b = 1;
        (void)!::write(m_stopFd[1], &b, 1);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (std::thread& t : m_connections)
        t.join();
    if (m_printThread.joinable())
        m_printThread.join();
    for (int fd : {m_listenFd, m_stopFd[0], m_stopFd[1]})
        if (fd >= 0)
            ::close(fd);
}

bool StandInPrinter::Start(std::string& err, int port)
{
    if (!ListenOnLoopback(16, m_listenFd, m_port, m_stopFd, err, port))
        return false;
    m_printThread = std::thread([this] { PrintLoop(); });
    m_acceptThread = std::thread([this] { Serve(); });
    return true;
}

void StandInPrinter::Serve()
{
    for (int fd; (fd = AcceptUnlessStopped(m_listenFd, m_stopFd[0])) >= 0;)
        m_connections.emplace_back([this, fd] { Connection(fd); });
}

void StandInPrinter::Connection(int fd)
{
    std::string all, buf;
    bool inFormat = false, sawFormat = false, sawQuery = false;
    std::uint32_t copies = 1;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (!fds[0].revents)
            continue;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(got));
        buf.append(chunk, static_cast<std::size_t>(got));
        std::size_t at = 0;
        while ((at = buf.find_first_of("~^", at)) != std::string::npos) {
            // A command cut by the read waits for the rest.
            if (IsPrefixOf(buf, at, "~HQES") || IsPrefixOf(buf, at, "~HS") || IsPrefixOf(buf, at, "^XA")
                || IsPrefixOf(buf, at, "^XZ") || IsPrefixOf(buf, at, "^PQ"))
                break;
            if (buf.compare(at, 5, "~HQES") == 0 || buf.compare(at, 3, "~HS") == 0) {
                const bool extended = buf[at + 2] == 'Q';
                sawQuery = true;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_queries;
                }
                Answer(fd, extended);
                at += extended ? 5 : 3;
            } else if (buf.compare(at, 3, "^XA") == 0) {
                if (!inFormat) {
                    std::lock_guard lock(m_mutex);
                    ++m_partial;
                }
                inFormat = true;
                copies = 1;
                at += 3;
            } else if (buf.compare(at, 3, "^PQ") == 0) {
                std::size_t end = at + 3;
                while (end < buf.size() && buf[end] >= '0' && buf[end] <= '9')
                    ++end;
                if (end == buf.size())
                    break;
                if (end > at + 3)
                    copies = static_cast<std::uint32_t>(std::stoul(buf.substr(at + 3, end - at - 3)));
                at = end;
            } else if (buf.compare(at, 3, "^XZ") == 0) {
                if (inFormat) {
                    std::lock_guard lock(m_mutex);
                    --m_partial;
                    ++m_formats;
                    m_waiting.push_back(copies == 0 ? 1 : copies);
                    sawFormat = true;
                }
                inFormat = false;
                m_cv.notify_all();
                at += 3;
            } else {
                ++at;
            }
        }
        buf.erase(0, at == std::string::npos ? buf.size() : at);
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    if (inFormat)
        --m_partial;
    if (sawFormat)
        m_jobs.push_back(all);
    else if (sawQuery)
        ++m_statusConnections;
    m_cv.notify_all();
}

void StandInPrinter::Answer(int fd, bool extended)
{
    std::unique_lock lock(m_mutex);
    if (m_answerDelay.count() > 0 && m_cv.wait_for(lock, m_answerDelay, [&] { return m_stop; }))
        return;
    if (m_silent)
        return;
    std::string answer;
    if (extended) {
        if (m_firmware == Firmware::Older)
            return;
        answer = ExtendedStatusLocked();
    } else {
        // The guide: no ~HS answer while out of media or ribbon, or with the head open.
        if (m_firmware == Firmware::Newer && (m_paperOut || m_headOpen || m_ribbonOut))
            return;
        answer = HostStatusLocked();
    }
    lock.unlock();
    SendAll(fd, answer);
}

std::string StandInPrinter::HostStatusLocked() const
{
    char s1[64], s2[64];
    // aaa,b,c,dddd,eee,f,g,h,iii,j,k,l
    std::snprintf(s1, sizeof s1,
                  "\x02"
                  "030,%d,%d,1218,%03zu,0,0,%d,000,0,0,0\x03\r\n",
                  m_paperOut ? 1 : 0, m_paused ? 1 : 0, std::min<std::size_t>(m_waiting.size(), 999),
                  m_partial > 0 ? 1 : 0);
    // mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www
    std::snprintf(s2, sizeof s2,
                  "\x02"
                  "001,0,%d,%d,1,2,6,0,%08u,1,000\x03\r\n",
                  m_headOpen ? 1 : 0, m_ribbonOut ? 1 : 0, m_remaining);
    return std::string(s1) + s2
           + "\x02"
             "1234,0\x03\r\n";
}

std::string StandInPrinter::ExtendedStatusLocked() const
{
    const std::uint32_t errors = (m_paperOut ? kMediaOut : 0) | (m_ribbonOut ? kRibbonOut : 0)
                                 | (m_headOpen ? kHeadOpen : 0) | (m_paused ? kPaused : 0) | m_errorFlags;
    char lines[160];
    std::snprintf(lines, sizeof lines,
                  "\x02\r\nPRINTER STATUS\r\n   ERRORS:         %d 00000000 %08X\r\n"
                  "   WARNINGS:       0 00000000 00000000\r\n\x03\r\n",
                  errors ? 1 : 0, errors);
    return lines;
}

std::string StandInPrinter::HostStatusAnswer() const
{
    std::lock_guard lock(m_mutex);
    return HostStatusLocked();
}

std::string StandInPrinter::ExtendedStatusAnswer() const
{
    std::lock_guard lock(m_mutex);
    return ExtendedStatusLocked();
}

bool StandInPrinter::CanPrintLocked() const
{
    return !m_paperOut && !m_headOpen && !m_paused && !m_ribbonOut && m_errorFlags == 0;
}

void StandInPrinter::PrintLoop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_cv.wait(lock, [&] { return m_stop || (CanPrintLocked() && (m_remaining > 0 || !m_waiting.empty())); });
        if (m_stop)
            return;
        if (m_remaining == 0) {
            m_remaining = m_waiting.front();
            m_waiting.pop_front();
        }
        // One label takes the pace; trouble meanwhile stops it before it comes out.
        if (m_cv.wait_for(lock, m_pace, [&] { return m_stop || !CanPrintLocked(); }))
            continue;
        --m_remaining;
        ++m_printed;
        m_printedAt.push_back(Clock::now());
        if (m_runOutAfter != 0 && m_printed == m_runOutAfter)
            m_paperOut = true;
        m_cv.notify_all();
    }
}

void StandInPrinter::SetPaperOut(bool on)
{
    std::lock_guard lock(m_mutex);
    m_paperOut = on;
    m_cv.notify_all();
}

void StandInPrinter::SetHeadOpen(bool on)
{
    std::lock_guard lock(m_mutex);
    m_headOpen = on;
    m_cv.notify_all();
}

void StandInPrinter::SetPaused(bool on)
{
    std::lock_guard lock(m_mutex);
    m_paused = on;
    m_cv.notify_all();
}

void StandInPrinter::SetRibbonOut(bool on)
{
    std::lock_guard lock(m_mutex);
    m_ribbonOut = on;
    m_cv.notify_all();
}

void StandInPrinter::SetErrorFlags(std::uint32_t flags)
{
    std::lock_guard lock(m_mutex);
    m_errorFlags = flags;
    m_cv.notify_all();
}

void StandInPrinter::RunOutAfter(std::size_t labels)
{
    std::lock_guard lock(m_mutex);
    m_runOutAfter = labels;
}

void StandInPrinter::SetSilent(bool on)
{
    std::lock_guard lock(m_mutex);
    m_silent = on;
}

void StandInPrinter::SetAnswerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_answerDelay = delay;
}

void StandInPrinter::SetFirmware(Firmware f)
{
    std::lock_guard lock(m_mutex);
    m_firmware = f;
}

std::size_t StandInPrinter::Formats() const
{
    std::lock_guard lock(m_mutex);
    return m_formats;
}

std::size_t StandInPrinter::Printed() const
{
    std::lock_guard lock(m_mutex);
    return m_printed;
}

std::size_t StandInPrinter::Queries() const
{
    std::lock_guard lock(m_mutex);
    return m_queries;
}

std::size_t StandInPrinter::StatusConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_statusConnections;
}

std::vector<std::string> StandInPrinter::Jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs;
}

StandInPrinter::Clock::time_point StandInPrinter::LastPrintedAt() const
{
    std::lock_guard lock(m_mutex);
    return m_printedAt.empty() ? Clock::time_point{} : m_printedAt.back();
}

std::vector<StandInPrinter::Clock::time_point> StandInPrinter::PrintedAt() const
{
    std::lock_guard lock(m_mutex);
    return m_printedAt;
}

bool StandInPrinter::WaitForPrinted(std::size_t labels, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_printed >= labels; });
}

} // namespace velmora::testsupport
