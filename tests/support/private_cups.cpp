// Private cupsd: configuration, start, readiness, queues, stop.
#include "tests/support/private_cups.h"

#include <cups/cups.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmora::testsupport {
namespace fs = std::filesystem;

namespace {

int Spawn(const std::vector<std::string>& argv, const std::string& outFile)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::string CupsTool(const std::string& name)
{
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

PrivateCups::~PrivateCups() { Stop(); }

bool PrivateCups::Start(std::string& err, const std::string& extraConf)
{
    char tmpl[] = "/tmp/velmora-cups.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        err = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_dir = tmpl;
    // cupsd running as root hands jobs to backends as user lp: it must read this folder.
    ::chmod(m_dir.c_str(), 0755);
    for (const char* sub : {"conf", "spool", "cache", "state", "log"})
        fs::create_directories(m_dir + "/" + sub);
    fs::create_directories(m_dir + "/tmp");
    ::chmod((m_dir + "/tmp").c_str(), 01777);

    std::ofstream(m_dir + "/cupsd.conf") << "Listen " << Socket() << "\n"
                                         << "Browsing No\n"
                                            "WebInterface No\n"
                                            "PreserveJobFiles No\n"
                                            "PreserveJobHistory Yes\n"
                                            "LogLevel warn\n"
                                            "DefaultAuthType None\n"
                                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                            "<Policy default>\n"
                                            "  JobPrivateAccess all\n  JobPrivateValues none\n"
                                            "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
                                            "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                            "</Policy>\n"
                                         << extraConf << "\n";
    std::ofstream(m_dir + "/cups-files.conf") << "ServerRoot " << m_dir << "/conf\n"
                                              << "RequestRoot " << m_dir << "/spool\n"
                                              << "CacheDir " << m_dir << "/cache\n"
                                              << "StateDir " << m_dir << "/state\n"
                                              << "TempDir " << m_dir << "/tmp\n"
                                              << "ServerBin /usr/lib/cups\n"
                                              << "DataDir /usr/share/cups\n"
                                              << "AccessLog " << m_dir << "/log/access_log\n"
                                              << "ErrorLog " << m_dir << "/log/error_log\n"
                                              << "PageLog " << m_dir << "/log/page_log\n";

    m_pid = Spawn({CupsTool("cupsd"), "-f", "-c", m_dir + "/cupsd.conf", "-s",
                   m_dir + "/cups-files.conf"},
                  m_dir + "/cupsd.out");
    if (m_pid < 0) {
        err = "cannot start cupsd";
        return false;
    }
    ::setenv("CUPS_SERVER", Socket().c_str(), 1);
    cupsSetServer(Socket().c_str());

    // Ready when the scheduler answers on its socket (tens of milliseconds).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            err = "cupsd ended at start: " + ReadFile(m_dir + "/cupsd.out")
                  + ReadFile(m_dir + "/log/error_log");
            return false;
        }
        if (http_t* http = httpConnect2(Socket().c_str(), 0, nullptr, AF_LOCAL,
                                        HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr)) {
            httpClose(http);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    err = "cupsd did not answer within 20 s";
    return false;
}

void PrivateCups::Stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

bool PrivateCups::Run(const std::vector<std::string>& argv, std::string& err)
{
    std::vector<std::string> full = argv;
    full[0] = CupsTool(argv[0]);
    const std::string out = m_dir + "/admin.out";
    ::truncate(out.c_str(), 0);
    int pid = Spawn(full, out);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err = argv[0] + " failed: " + ReadFile(out);
        return false;
    }
    return true;
}

bool PrivateCups::AddRawQueue(const std::string& name, int port, std::string& err)
{
    return Run({"lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port)}, err);
}

} // namespace velmora::testsupport
