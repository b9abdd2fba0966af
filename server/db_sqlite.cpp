// SQLite wrappers.
#include "server/db_sqlite.h"

#include <unistd.h>

namespace velmora::server {

namespace {

DbError SqliteError(const std::string& what, int rc)
{
    const int primary = rc & 0xFF;
    return DbError(what, primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? DbError::Kind::Busy : DbError::Kind::Other);
}

} // namespace

bool IsPostgresUri(const std::string& db)
{
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

class SqliteConnection::Stmt : public StatementImpl {
public:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    ~Stmt() override { sqlite3_finalize(m_stmt); }

    void BindInt(int i, std::int64_t v) override { Check(sqlite3_bind_int64(m_stmt, i, v)); }
    void BindText(int i, const std::string& v) override
    {
        Check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void BindNull(int i) override { Check(sqlite3_bind_null(m_stmt, i)); }
    bool Step() override
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SqliteError(sqlite3_errmsg(m_db), rc);
    }
    std::int64_t Int(int col) const override { return sqlite3_column_int64(m_stmt, col); }
    bool IsNull(int col) const override { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string Text(int col) const override
    {
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }
    void Reset() override { sqlite3_reset(m_stmt), sqlite3_clear_bindings(m_stmt); }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK)
            throw SqliteError(sqlite3_errmsg(m_db), rc);
    }
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

namespace {

// A file: URI for path with its query; the characters a URI gives a meaning escaped.
std::string FileUri(const std::string& path, const char* query)
{
    static const char* digits = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            uri += '%';
            uri += digits[static_cast<unsigned char>(c) >> 4];
            uri += digits[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

} // namespace

SqliteConnection::SqliteConnection(const std::string& path, bool create, const char* synchronous, int busyTimeoutMs,
                                   bool readOnly)
{
    const int flags = (readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                                : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0))
                    | SQLITE_OPEN_NOMUTEX;
    auto open = [&](const std::string& name) {
        if (sqlite3_open_v2(name.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            m_db = nullptr;
            throw DbError(path + ": " + err);
        }
    };
    open(readOnly ? FileUri(path, "mode=ro") : path);
    // A reader of a WAL file needs its shared-memory file, which a user who may not write
    // the folder cannot create while no one has the database open. Then no writer has it
    // open either (a writer keeps the log beside it): it is read as a file that does not
    // change.
    if (readOnly && sqlite3_exec(m_db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK
        && ::access((path + "-wal").c_str(), F_OK) != 0) {
        sqlite3_close(m_db);
        m_db = nullptr;
        open(FileUri(path, "mode=ro&immutable=1"));
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    try {
        if (!readOnly) // a reader takes the journal mode the file has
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

SqliteConnection::~SqliteConnection()
{
    m_cache.clear();
    sqlite3_close(m_db);
}

Statement SqliteConnection::Prepare(const std::string& sql)
{
    auto it = m_cache.find(sql);
    if (it == m_cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
            rc != SQLITE_OK)
            throw SqliteError(sqlite3_errmsg(m_db), rc);
        it = m_cache.emplace(sql, std::make_unique<Stmt>(m_db, stmt)).first;
    }
    return Statement(*it->second);
}

void SqliteConnection::Exec(const std::string& sql)
{
    char* msg = nullptr;
    if (const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
        std::string err = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        throw SqliteError(err, rc);
    }
}

} // namespace velmora::server
