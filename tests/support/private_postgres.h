// A private PostgreSQL server for tests and benchmarks: its own cluster, run by an
// unprivileged user (nobody when the tests run as root), listening only on a socket in its
// own temporary folder (no TCP). The cluster is copied from one initdb made once per user.
#pragma once

#include <string>

namespace velmora::testsupport {

class PrivatePostgres {
public:
    PrivatePostgres() = default;
    ~PrivatePostgres(); // stops the server and removes its folder
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    // A fresh cluster, started, with an empty database "velmora".
    bool Start(std::string& err);
    // The same cluster stopped (fast: sessions are ended) and started again.
    bool StopServer(std::string& err);
    bool StartServer(std::string& err);

    // Stops (SIGSTOP) or resumes (SIGCONT) the server and all its processes: a server
    // that takes connections and queries and answers nothing.
    bool Freeze(bool frozen, std::string& err);

    // A libpq URI for a database of this server.
    std::string Uri(const std::string& database = "velmora") const;
    bool CreateDatabase(const std::string& name, std::string& err);
    // Runs SQL; "" when it went well, else the error.
    std::string Exec(const std::string& sql, const std::string& database = "velmora") const;
    // The first column of the first row ("" when none or failed).
    std::string Value(const std::string& sql, const std::string& database = "velmora") const;

    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_running = false;
};

// Where Debian keeps the server's programs (initdb, pg_ctl): the newest version there.
std::string PostgresBinDir();

} // namespace velmora::testsupport
