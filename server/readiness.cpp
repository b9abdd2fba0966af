#include "server/readiness.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <dirent.h>

namespace velmora::server {

namespace {

// How long an answer serves every balancer that asks.
constexpr std::chrono::milliseconds kAnswerKept{250};

bool FolderReadable(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    ::closedir(dir);
    return true;
}

} // namespace

Readiness::Readiness(Store& store, std::string packageDir) : m_store(store), m_packageDir(std::move(packageDir)) {}

Readiness::~Readiness() { m_thread.join(); }

void Readiness::Check(Done done)
{
    std::unique_lock lock(m_mutex);
    if (m_known && std::chrono::steady_clock::now() < m_until) {
        const bool ready = m_ready;
        const std::string why = m_why;
        lock.unlock();
        return done(ready, why);
    }
    m_waiting.push_back(std::move(done));
    if (m_probing)
        return;
    m_probing = true;
    boost::asio::post(m_thread, [this] { Probe(); });
}

void Readiness::Probe()
{
    std::string why;
    bool ready = m_store.Probe(kReadyDeadline, why);
    if (ready && !FolderReadable(m_packageDir)) {
        ready = false;
        why = "pasta de pacotes ilegível";
    }
    std::vector<Done> waiting;
    {
        std::lock_guard lock(m_mutex);
        // Said in the log when it changes, not at every balancer's question.
        if (!ready && (!m_known || m_ready || why != m_why))
            std::fprintf(stderr, "velmora-api: não está pronto: %s\n", why.c_str());
        else if (ready && m_known && !m_ready)
            std::fprintf(stderr, "velmora-api: pronto de novo\n");
        m_known = true;
        m_ready = ready;
        m_why = ready ? "" : why;
        m_until = std::chrono::steady_clock::now() + kAnswerKept;
        m_probing = false;
        waiting.swap(m_waiting);
    }
    for (Done& done : waiting)
        done(ready, why);
}

} // namespace velmora::server
