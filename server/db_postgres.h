// PostgreSQL behind the store's connection, through libpq. Every call waits at most the
// connection's time-out: past it, or when the server is gone, the connection is dropped and
// DbError::Kind::Unavailable is thrown, so a request never hangs on a database that left.
#pragma once

#include "server/db.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace velmora::server {

// A postgresql:// URI as it may be shown: the password of its user part and of its
// "password" parameter masked as "***". Any other text is returned as it is.
std::string RedactedUri(const std::string& uri);
// text with the URI and each of its passwords (as written and percent-decoded) masked:
// libpq's refusal of a malformed URI quotes the part it could not read.
std::string RedactedText(const std::string& text, const std::string& uri);

class PostgresConnection : public Connection {
public:
    PostgresConnection(const std::string& uri, std::chrono::milliseconds timeout);
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;

    Backend Kind() const override { return Backend::Postgres; }
    Statement Prepare(const std::string& sql) override;
    void Exec(const std::string& sql) override;
    void Begin() override { Exec("BEGIN"); }
    bool Usable() override;
    void SetTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // "?" and "?N" placeholders as PostgreSQL's "$N"; count gets the highest number.
    static std::string Placeholders(const std::string& sql, int& count);

private:
    class Stmt;
    friend class Stmt;
    // Sends with send(), then waits for the results within the time-out; the last result,
    // or a thrown DbError for the first failed one.
    template <class Send>
    PGresult* Call(Send&& send);
    void Wait(bool forWrite, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void Lost(const std::string& why);
    void ThrowFor(PGresult* result);

    PGconn* m_conn = nullptr;
    std::chrono::milliseconds m_timeout;
    bool m_broken = false;
    std::string m_uri; // for masking it in what libpq says
    int m_nextName = 0;
    std::map<std::string, std::unique_ptr<Stmt>> m_cache;
};

} // namespace velmora::server
