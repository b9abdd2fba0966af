// SQLite behind the store's connection: WAL, a busy time-out, statements cached per text.
#pragma once

#include "server/db.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

namespace velmora::server {

class SqliteConnection : public Connection {
public:
    // Opens (creating when asked) with WAL, a busy time-out and the given synchronous mode;
    // readOnly: for reading alone, a file this user may not write included.
    SqliteConnection(const std::string& path, bool create, const char* synchronous, int busyTimeoutMs = 10000,
                     bool readOnly = false);
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;

    Backend Kind() const override { return Backend::Sqlite; }
    Statement Prepare(const std::string& sql) override;
    void Exec(const std::string& sql) override;
    void Begin() override { Exec("BEGIN IMMEDIATE"); }
    // Outside any transaction: one a failed COMMIT or ROLLBACK left open would hold the
    // write lock for as long as the pool kept the connection.
    bool Usable() override { return sqlite3_get_autocommit(m_db) != 0; }

private:
    class Stmt;
    sqlite3* m_db = nullptr;
    std::map<std::string, std::unique_ptr<Stmt>> m_cache;
};

} // namespace velmora::server
