// Raw TCP job receiver on loopback.
#include "tests/support/raw_listener.h"
#include "tests/support/loopback.h"

#include <cerrno>
#include <unistd.h>

namespace velmora::testsupport {
namespace {

// A connection that only asked the printer's status (~HS, ~HQES) is no job; this listener
// keeps quiet to it, as a printer that does not answer them.
bool StatusQueryOnly(std::string bytes)
{
    if (bytes.empty())
        return false;
    for (const char* query : {"~HQES", "~HS"})
        for (std::size_t at; (at = bytes.find(query)) != std::string::npos;)
            bytes.erase(at, std::char_traits<char>::length(query));
    return bytes.empty();
}

} // namespace

RawListener::RawListener(bool keepBytes, JobHandler onJob)
    : m_keepBytes(keepBytes), m_onJob(std::move(onJob))
{
}

RawListener::~RawListener()
{
    if (m_thread.joinable()) {
        char b = 1;
        (void)!::write(m_wakeFd[1], &b, 1);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_wakeFd[0], m_wakeFd[1]})
        if (fd >= 0)
            ::close(fd);
}

bool RawListener::Start(std::string& err, int port)
{
    if (!ListenOnLoopback(16, m_listenFd, m_port, m_wakeFd, err, port))
        return false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void RawListener::Serve()
{
    std::vector<char> chunk(1 << 16);
    for (int conn; (conn = AcceptUnlessStopped(m_listenFd, m_wakeFd[0])) >= 0;) {
        std::string bytes;
        std::uint64_t size = 0;
        for (;;) {
            ssize_t got = ::read(conn, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            size += static_cast<std::uint64_t>(got);
            if (m_keepBytes || size <= 16)
                bytes.append(chunk.data(), static_cast<std::size_t>(got));
        }
        ::close(conn);
        if (StatusQueryOnly(bytes))
            continue;
        if (!m_keepBytes)
            bytes.clear();
        std::size_t index;
        {
            std::lock_guard lock(m_mutex);
            index = m_sizes.size();
            m_sizes.push_back(size);
            m_jobs.push_back(bytes);
        }
        if (m_onJob)
            m_onJob(index, bytes, size);
        m_cv.notify_all();
    }
}

bool RawListener::WaitForJobs(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_sizes.size() >= count; });
}

std::vector<std::string> RawListener::Jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs;
}

std::vector<std::uint64_t> RawListener::JobSizes() const
{
    std::lock_guard lock(m_mutex);
    return m_sizes;
}

} // namespace velmora::testsupport
