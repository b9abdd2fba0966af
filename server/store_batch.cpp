// Installations seen and updates offered: kept in memory and written in batches, so that a
// request does not cost a disk flush. Several instances may write the same installation:
// each batch adds its own requests and keeps the later time.
#include "server/store.h"

#include "server/store_internal.h"

#include <algorithm>
#include <cstdio>

namespace velmora::server {
using namespace detail;

void Store::SeeInstallation(std::int64_t productId, const std::string& codigo)
{
    std::lock_guard lock(m_seenMutex);
    auto& entry = m_seen[{productId, codigo}];
    entry.first = std::time(nullptr); // formatted when written, not per request
    ++entry.second;
}

void Store::FlushSeen()
{
    decltype(m_seen) batch;
    decltype(m_offered) offered;
    // Held from the swap on: whoever waits for it finds the offers in memory or committed.
    std::lock_guard writing(m_batchMutex);
    {
        std::lock_guard lock(m_seenMutex);
        batch.swap(m_seen);
        offered.swap(m_offered);
    }
    if (batch.empty() && offered.empty())
        return;
    // Short of the disk's reserve, known installations are brought up to date and new ones
    // wait in memory: their rows are writes like any other.
    const bool shortOfSpace = m_diskReserve > 0 && FreeBytes() < m_diskReserve;
    decltype(m_seen) waiting;
    try {
        Retrying([&] {
            // Its own connection, kept: a batch is not acknowledged to anyone, so SQLite
            // need not flush it to disk at each commit.
            if (!m_batchConnection || !m_batchConnection->Usable())
                m_batchConnection.reset(), m_batchConnection = Open(false, false);
            Connection& c = *m_batchConnection;
            Transaction t(c);
            waiting.clear();
            // In key order on every instance: two batches that meet on the same rows wait
            // for each other instead of locking in a circle.
            for (const auto& [who, seen] : batch) {
                if (shortOfSpace) {
                    Statement known = c.Prepare("UPDATE installations SET last_seen = " + std::string(Greatest(c))
                                                + "(last_seen, ?), requests = requests + ? WHERE product_id = ? AND "
                                                  "codigo = ? RETURNING 1");
                    known.Bind(1, static_cast<std::int64_t>(seen.first)).Bind(2, seen.second).Bind(3, who.first).Bind(4, who.second);
                    if (!known.Step())
                        waiting.emplace(who, seen);
                    continue;
                }
                c.Prepare("INSERT INTO installations(product_id, codigo, first_seen, last_seen, requests) "
                          "VALUES(?, ?, ?, ?, ?) ON CONFLICT(product_id, codigo) DO UPDATE SET "
                          "last_seen = " + std::string(Greatest(c)) + "(installations.last_seen, excluded.last_seen), "
                          "requests = installations.requests + excluded.requests")
                    .Bind(1, who.first)
                    .Bind(2, who.second)
                    .Bind(3, static_cast<std::int64_t>(seen.first))
                    .Bind(4, static_cast<std::int64_t>(seen.first))
                    .Bind(5, seen.second)
                    .Run();
            }
            for (const auto& [what, at] : offered)
                c.Prepare("INSERT INTO offered(update_id, codigo, first_at) VALUES(?, ?, ?) ON CONFLICT DO NOTHING")
                    .Bind(1, what.first)
                    .Bind(2, what.second)
                    .Bind(3, static_cast<std::int64_t>(at))
                    .Run();
            t.Commit();
        });
        std::lock_guard lock(m_seenMutex);
        for (const auto& [who, seen] : waiting) {
            auto& entry = m_seen[who];
            entry.first = std::max(entry.first, seen.first);
            entry.second += seen.second;
        }
    } catch (...) {
        // Kept for the next try: an installation seen is never forgotten.
        std::lock_guard lock(m_seenMutex);
        for (const auto& [who, seen] : batch) {
            auto& entry = m_seen[who];
            entry.first = std::max(entry.first, seen.first);
            entry.second += seen.second;
        }
        m_offered.insert(offered.begin(), offered.end());
        throw;
    }
}

void Store::FlushLoop()
{
    std::unique_lock lock(m_seenMutex);
    while (!m_stopping) {
        m_flushCv.wait_for(lock, std::chrono::seconds(2));
        lock.unlock();
        try {
            FlushSeen();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-api: instalações não gravadas: %s\n", e.what());
        }
        lock.lock();
    }
}

} // namespace velmora::server
