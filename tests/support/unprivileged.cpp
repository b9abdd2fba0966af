// Dropping privileges for permission tests.
#include "tests/support/unprivileged.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

namespace velmora::testsupport {

int RunUnprivileged(const std::function<int(std::string& out)>& fn, std::string& out)
{
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::close(pipeFd[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
        std::string text;
        const int rc = fn(text);
        (void)!::write(pipeFd[1], text.data(), text.size());
        ::_exit(rc);
    }
    ::close(pipeFd[1]);
    out.clear();
    char chunk[512];
    for (ssize_t n; (n = ::read(pipeFd[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string MakeSharedTempDir(const std::string& prefix)
{
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return "";
    ::chmod(tmpl.c_str(), 0777);
    return tmpl;
}

} // namespace velmora::testsupport
