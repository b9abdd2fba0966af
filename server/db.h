// The store's view of a database: a connection, prepared statements with bound values,
// transactions. SQLite (db_sqlite.h) and PostgreSQL (db_postgres.h) stand behind it; the
// SQL the store writes is the part both understand, with the few differences asked of
// the connection's Backend().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::server {

class DbError : public std::runtime_error {
public:
    enum class Kind {
        Other,
        Busy,        // another connection holds what is needed: worth trying again
        Unavailable, // the database cannot be reached (down, restarting, cut off, too slow)
    };
    explicit DbError(const std::string& what, Kind kind = Kind::Other) : std::runtime_error(what), m_kind(kind) {}
    bool Busy() const { return m_kind == Kind::Busy; }
    bool Unavailable() const { return m_kind == Kind::Unavailable; }

private:
    Kind m_kind;
};

enum class Backend { Sqlite, Postgres };

// One prepared statement of a connection; its bindings and rows belong to one Statement at
// a time.
class StatementImpl {
public:
    virtual ~StatementImpl() = default;
    virtual void BindInt(int i, std::int64_t v) = 0;
    virtual void BindText(int i, const std::string& v) = 0;
    virtual void BindNull(int i) = 0;
    virtual bool Step() = 0;
    virtual std::int64_t Int(int col) const = 0;
    virtual bool IsNull(int col) const = 0;
    virtual std::string Text(int col) const = 0;
    virtual void Reset() = 0; // rows dropped, bindings cleared
};

// A statement in use: placeholders are "?" or "?N" (1-based) in either backend.
class Statement {
public:
    explicit Statement(StatementImpl& impl) : m_impl(impl) {}
    ~Statement() { m_impl.Reset(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, std::int64_t v) { return m_impl.BindInt(i, v), *this; }
    Statement& Bind(int i, int v) { return Bind(i, std::int64_t{v}); }
    Statement& Bind(int i, const std::string& v) { return m_impl.BindText(i, v), *this; }
    Statement& Bind(int i, const char* v) { return Bind(i, std::string(v)); }
    Statement& Bind(int i, const std::optional<std::string>& v) { return v ? Bind(i, *v) : BindNull(i); }
    Statement& BindNull(int i) { return m_impl.BindNull(i), *this; }

    // True while a row is there.
    bool Step() { return m_impl.Step(); }
    void Run()
    {
        while (Step()) {
        }
    }
    std::int64_t Int(int col) const { return m_impl.Int(col); }
    bool IsNull(int col) const { return m_impl.IsNull(col); }
    std::string Text(int col) const { return m_impl.Text(col); }

private:
    StatementImpl& m_impl;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend Kind() const = 0;
    // A prepared statement for this SQL text, kept for the connection's life.
    virtual Statement Prepare(const std::string& sql) = 0;
    // One or more statements without values.
    virtual void Exec(const std::string& sql) = 0;
    // A write transaction: SQLite takes the write lock at once.
    virtual void Begin() = 0;
    // False once the connection is known to be lost: it is not handed out again.
    virtual bool Usable() = 0;
};

// Opens "postgresql://..." (or "postgres://...") with libpq, anything else as an SQLite file.
bool IsPostgresUri(const std::string& db);

class Transaction {
public:
    explicit Transaction(Connection& c) : m_c(c) { m_c.Begin(); }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_c.Exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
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
