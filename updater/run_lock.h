// One updater run per application folder: a lock on a file there, held until the run ends
// or the process dies, whichever comes first.
#pragma once

#include <string>

namespace velmora::updater {

class RunLock {
public:
    enum class Outcome {
        Taken,  // this run holds the folder
        Busy,   // another run holds it
        Failed, // the lock file could not be opened or locked (err says why)
    };

    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock() { Release(); }

    // Locks appDir's kRunLockFile without waiting. The file itself stays: removing it would
    // let a third run lock a new file while the second still holds the old one.
    Outcome Take(const std::string& appDir, std::string& err);
    // Lets the next run in (idempotent).
    void Release();
    // What went wrong with a lock that was taken all the same (the run's log warns of it).
    const std::string& Warning() const { return m_warning; }

private:
    std::string m_warning;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace velmora::updater
