// A stand-in for a network label printer: accepts raw TCP jobs on a loopback port,
// one job per connection, and hands each finished job to a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testsupport {

class RawListener {
public:
    // Called on the listener's thread with each job's bytes (empty when not kept).
    using JobHandler = std::function<void(std::size_t index, const std::string& bytes, std::uint64_t size)>;

    // keepBytes false: only sizes are counted (large benchmarks).
    explicit RawListener(bool keepBytes = true, JobHandler onJob = {});
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Start(std::string& err, int port = 0); // binds 127.0.0.1 on the port, a free one for 0
    int Port() const { return m_port; }

    // Waits until at least count jobs arrived; false on time-out.
    bool WaitForJobs(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> Jobs() const;
    std::vector<std::uint64_t> JobSizes() const;

private:
    void Serve();

    bool m_keepBytes;
    JobHandler m_onJob;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_jobs;
    std::vector<std::uint64_t> m_sizes;
};

} // namespace velmora::testsupport
