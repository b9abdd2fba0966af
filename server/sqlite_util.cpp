// SQLite wrappers.
#include "sqlite_util.h"

namespace velmora::server {

bool Statement::Step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw DbError(sqlite3_errmsg(m_db), rc);
}

Statement& Statement::Check(int rc)
{
    if (rc != SQLITE_OK)
        throw DbError(sqlite3_errmsg(m_db), rc);
    return *this;
}

Connection::Connection(const std::string& path, bool create, const char* synchronous, int busyTimeoutMs)
{
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DbError(path + ": " + err);
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    try {
        Exec("PRAGMA journal_mode=WAL");
        Exec(std::string("PRAGMA synchronous=") + synchronous);
        Exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        // No destructor runs for a constructor that throws: the handle is closed here.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

Connection::~Connection()
{
    for (auto& [sql, stmt] : m_cache)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

Statement Connection::Prepare(const std::string& sql)
{
    auto it = m_cache.find(sql);
    if (it == m_cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
            rc != SQLITE_OK)
            throw DbError(sqlite3_errmsg(m_db), rc);
        it = m_cache.emplace(sql, stmt).first;
    }
    return Statement(m_db, it->second);
}

void Connection::Exec(const std::string& sql)
{
    char* msg = nullptr;
    if (const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
        std::string err = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        throw DbError(err, rc);
    }
}

} // namespace velmora::server
