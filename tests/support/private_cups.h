// A private CUPS scheduler for tests and the demo: its own configuration, spool and
// local socket under one temporary folder, so nothing touches the machine's printers.
#pragma once

#include <string>
#include <vector>

namespace velmora::testsupport {

class PrivateCups {
public:
    PrivateCups() = default;
    ~PrivateCups(); // stops the scheduler and removes its folder
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // Starts cupsd and waits until it answers. Also points this process's libcups at it
    // (CUPS_SERVER), so the code under test talks to it. extraConf: more cupsd.conf lines.
    bool Start(std::string& err, const std::string& extraConf = "");
    void Stop();

    const std::string& Dir() const { return m_dir; }
    int Pid() const { return m_pid; } // the scheduler's process, -1 when stopped
    std::string Socket() const { return m_dir + "/cups.sock"; }

    // A raw queue that sends every job to a socket printer on the loopback port.
    bool AddRawQueue(const std::string& name, int port, std::string& err);
    // Runs a CUPS admin command (lpadmin, cupsreject, ...) against this scheduler.
    bool Run(const std::vector<std::string>& argv, std::string& err);

private:
    std::string m_dir;
    int m_pid = -1;
};

// Path of a CUPS program: the sbin folders are not always on root's PATH.
std::string CupsTool(const std::string& name);

} // namespace velmora::testsupport
