// Private PostgreSQL: a template cluster per user, copied per server; pg_ctl as nobody.
#include "tests/support/private_postgres.h"

#include <libpq-fe.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::testsupport {
namespace fs = std::filesystem;

namespace {

// nobody's ids when running as root, else ours.
bool RunAs(uid_t& uid, gid_t& gid)
{
    uid = ::getuid();
    gid = ::getgid();
    if (uid != 0)
        return true;
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// Runs argv as the server's user, its output into log; the exit code or -1.
int RunServerTool(const std::vector<std::string>& argv, const std::string& log)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (!RunAs(uid, gid))
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool GiveToServerUser(const std::string& path)
{
    uid_t uid = 0;
    gid_t gid = 0;
    return RunAs(uid, gid) && (::getuid() != 0 || ::chown(path.c_str(), uid, gid) == 0);
}

// One initdb per user and version, made once under a lock: initdb takes seconds, a copy
// of its result a fraction of one.
bool Template(std::string& dataDir, std::string& err)
{
    const std::string bin = PostgresBinDir();
    const std::string base = "/tmp/velmora-pg-template-" + std::to_string(::getuid()) + "-"
                           + fs::path(bin).parent_path().filename().string();
    dataDir = base + "/data";
    const int lock = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        err = "lock do modelo do PostgreSQL: " + std::string(std::strerror(errno));
        if (lock >= 0)
            ::close(lock);
        return false;
    }
    bool ok = fs::exists(dataDir + "/PG_VERSION");
    if (!ok) {
        std::error_code ignored;
        fs::remove_all(base, ignored);
        fs::create_directories(base);
        ::chmod(base.c_str(), 0755);
        GiveToServerUser(base);
        const std::string building = base + "/building";
        const int rc = RunServerTool({bin + "/initdb", "-D", building, "-A", "trust", "-U", "velmora", "--no-sync",
                                      "-E", "UTF8", "--locale=C"},
                                     base + "/initdb.log");
        ok = rc == 0 && ::rename(building.c_str(), dataDir.c_str()) == 0;
        if (!ok)
            err = "initdb falhou (" + std::to_string(rc) + "): " + ReadText(base + "/initdb.log");
    }
    ::close(lock);
    return ok;
}

PGconn* Connect(const std::string& uri, std::string& err)
{
    PGconn* c = PQconnectdb(uri.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        err = PQerrorMessage(c);
        PQfinish(c);
        return nullptr;
    }
    return c;
}

} // namespace

std::string PostgresBinDir()
{
    std::string best;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        if (fs::exists(bin + "/pg_ctl") && (best.empty() || std::stoi(entry.path().filename().string())
                                                                > std::stoi(fs::path(best).parent_path().filename().string())))
            best = bin;
    }
    return best.empty() ? "/usr/lib/postgresql/15/bin" : best;
}

PrivatePostgres::~PrivatePostgres()
{
    std::string ignored;
    if (m_running)
        StopServer(ignored);
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
}

bool PrivatePostgres::Start(std::string& err)
{
    std::string templateDir;
    if (!Template(templateDir, err))
        return false;
    char tmpl[] = "/tmp/velmora-pg.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        err = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_dir = tmpl;
    ::chmod(m_dir.c_str(), 0755);
    GiveToServerUser(m_dir);
    // cp keeps the owner when root runs it; the server refuses a data folder others can read.
    const std::string copy = "cp -a '" + templateDir + "' '" + m_dir + "/data'";
    if (std::system(copy.c_str()) != 0) {
        err = "cópia do modelo falhou: " + copy;
        return false;
    }
    if (!StartServer(err))
        return false;
    return CreateDatabase("velmora", err);
}

bool PrivatePostgres::StartServer(std::string& err)
{
    const std::string bin = PostgresBinDir();
    // No TCP at all; the socket in our folder. fsync is off: what the tests kill is the
    // service, never this server's machine.
    const int rc = RunServerTool({bin + "/pg_ctl", "-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "-t",
                                  "60", "-o", "-k " + m_dir + " -c listen_addresses='' -c fsync=off", "start"},
                                 m_dir + "/pg_ctl.log");
    m_running = rc == 0;
    if (!m_running)
        err = "pg_ctl start falhou (" + std::to_string(rc) + "): " + ReadText(m_dir + "/pg_ctl.log")
            + ReadText(m_dir + "/server.log");
    return m_running;
}

bool PrivatePostgres::StopServer(std::string& err)
{
    const int rc = RunServerTool({PostgresBinDir() + "/pg_ctl", "-D", m_dir + "/data", "-m", "fast", "-w", "-t", "60",
                                  "stop"},
                                 m_dir + "/pg_ctl.log");
    if (rc != 0) {
        err = "pg_ctl stop falhou: " + ReadText(m_dir + "/pg_ctl.log");
        return false;
    }
    m_running = false;
    return true;
}

bool PrivatePostgres::Freeze(bool frozen, std::string& err)
{
    std::ifstream pidFile(m_dir + "/data/postmaster.pid");
    long postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0) {
        err = "postmaster.pid ilegível";
        return false;
    }
    std::vector<long> pids{postmaster};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the parent follows the last ')'.
        const std::string stat = ReadText(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == postmaster)
            pids.push_back(std::stol(name));
    }
    for (long pid : pids)
        if (::kill(static_cast<pid_t>(pid), frozen ? SIGSTOP : SIGCONT) != 0 && pid == postmaster) {
            err = std::string("kill: ") + std::strerror(errno);
            return false;
        }
    return true;
}

std::string PrivatePostgres::Uri(const std::string& database) const
{
    return "postgresql:///" + database + "?host=" + m_dir + "&user=velmora";
}

bool PrivatePostgres::CreateDatabase(const std::string& name, std::string& err)
{
    err = Exec("CREATE DATABASE " + name, "postgres");
    return err.empty();
}

std::string PrivatePostgres::Exec(const std::string& sql, const std::string& database) const
{
    std::string err;
    PGconn* c = Connect(Uri(database), err);
    if (!c)
        return err;
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
        err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    return err;
}

std::string PrivatePostgres::Value(const std::string& sql, const std::string& database) const
{
    std::string err;
    PGconn* c = Connect(Uri(database), err);
    if (!c)
        return "";
    PGresult* r = PQexec(c, sql.c_str());
    std::string value;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0)
        value = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return value;
}

} // namespace velmora::testsupport
