// What the store's files share: times as the database keeps them, the writes' retry, the
// few SQL spellings that differ between the backends.
#pragma once

#include "server/db.h"
#include "server/store.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace velmora::server::detail {

// The states of an update, as status shows them and the database keeps them.
inline const char* const kActive = "ativa";
inline const char* const kPaused = "pausada";
inline const char* const kPausedByItself = "pausada automaticamente";
inline const char* const kWithdrawn = "retirada";

// How long an instance answers the update check from memory: what another instance
// writes is answered here within it.
inline constexpr std::chrono::milliseconds kOfferLifetime{800};
// Asked for past this age, an answer is queried again while it is still served: the
// database has the rest of the lifetime to answer before any request waits for it.
inline constexpr std::chrono::milliseconds kOfferRefreshAfter{200};

// Times as the database keeps them: seconds since the epoch, UTC.
inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::string RandomHex(std::size_t bytes);
// The update check hands out the package's URL to whoever asks with the product's key and
// any code: a name no one can guess keeps each package to the installations it is for.
std::string NewPackageName(std::int64_t id);
void CopyDurably(const std::string& src, const std::string& dst);
void SyncFolder(const std::string& dir);

// SQL that differs between the backends.
// A percentage in units as SQL text: 125000 as "12.5".
std::string PercentSql(const Connection& c, const std::string& column);
const char* Greatest(const Connection& c);    // the larger of two values
const char* GroupConcat(const Connection& c); // a column's values joined by a separator
// Appended to a SELECT inside a write transaction: the rows are locked until it ends
// (SQLite holds the whole database from BEGIN IMMEDIATE on).
const char* ForUpdate(const Connection& c);

// Whether updateId is one of productId's updates; its row is locked for the transaction.
bool UpdateOfProduct(Connection& c, std::int64_t updateId, std::int64_t productId);
// The installations counted toward the update's automatic pause since it was last resumed,
// and those of them whose latest report is a failure.
std::pair<std::int64_t, std::int64_t> ReportCounts(Connection& c, std::int64_t updateId);

// A write that meets a busy database waits for it rather than fail: past the
// connection's busy time-out it tries again, for up to a minute in all. Admin commands
// hold the write lock only for their statements, so this is a short wait in practice.
template <class F>
auto Retrying(F&& f) -> decltype(f())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        try {
            return f();
        } catch (const DbError& e) {
            if (!e.Busy() || std::chrono::steady_clock::now() > deadline)
                throw;
        }
    }
}

} // namespace velmora::server::detail

namespace velmora::server {

// A pooled connection for one call: back to the pool afterwards unless it was lost.
class Store::Lease {
public:
    Lease(Store& s, std::unique_ptr<Connection> c) : m_store(s), m_conn(std::move(c)) {}
    ~Lease()
    {
        if (!m_conn || !m_conn->Usable())
            return; // lost, or left inside a transaction: closed, not pooled
        std::lock_guard lock(m_store.m_poolMutex);
        m_store.m_pool.push_back(std::move(m_conn));
    }
    Lease(Lease&&) = default;
    Connection& operator*() { return *m_conn; }
    Connection* operator->() { return m_conn.get(); }

private:
    Store& m_store;
    std::unique_ptr<Connection> m_conn;
};

} // namespace velmora::server
