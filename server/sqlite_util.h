// Thin RAII over SQLite: a connection and prepared statements with bound values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::server {

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& what, int code = 0) : std::runtime_error(what), m_code(code) {}
    // Another connection holds the database: worth trying again.
    bool Busy() const { return (m_code & 0xFF) == SQLITE_BUSY || (m_code & 0xFF) == SQLITE_LOCKED; }

private:
    int m_code;
};

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    ~Statement() { sqlite3_reset(m_stmt), sqlite3_clear_bindings(m_stmt); }
    Statement(const Statement&) = delete;

    Statement& Bind(int i, std::int64_t v) { return Check(sqlite3_bind_int64(m_stmt, i, v)); }
    Statement& Bind(int i, const std::string& v)
    {
        return Check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Statement& Bind(int i, const std::optional<std::string>& v)
    {
        return v ? Bind(i, *v) : Check(sqlite3_bind_null(m_stmt, i));
    }
    Statement& BindNull(int i) { return Check(sqlite3_bind_null(m_stmt, i)); }

    // True while a row is there.
    bool Step();
    void Run()
    {
        while (Step()) {
        }
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool IsNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string Text(int col) const
    {
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }

private:
    Statement& Check(int rc);
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

class Connection {
public:
    // Opens (creating when asked) with WAL, a busy time-out and the given synchronous mode.
    Connection(const std::string& path, bool create, const char* synchronous, int busyTimeoutMs = 10000);
    ~Connection();
    Connection(const Connection&) = delete;

    // A cached prepared statement for this SQL text.
    Statement Prepare(const std::string& sql);
    void Exec(const std::string& sql);
    std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
    int Changes() const { return sqlite3_changes(m_db); }

private:
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_cache;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when not committed.
class Transaction {
public:
    explicit Transaction(Connection& c) : m_c(c) { m_c.Exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_c.Exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void Commit()
    {
        m_c.Exec("COMMIT");
        m_done = true;
    }

private:
    Connection& m_c;
    bool m_done = false;
};

} // namespace velmora::server
