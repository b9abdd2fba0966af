// Whether this instance can serve the programs, for a load balancer's /readyz: the
// database answers within a second and the package folder can be read.
#pragma once

#include "server/store.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::server {

inline constexpr std::chrono::milliseconds kReadyDeadline{1000};

class Readiness {
public:
    // ready, and why not when it is not.
    using Done = std::function<void(bool, const std::string&)>;
    Readiness(Store& store, std::string packageDir);
    ~Readiness(); // waits for a probe under way

    // Calls done at once with an answer a moment old, or from the probe thread once the
    // probe now under way (one at a time, whoever asks) ends. Balancers asking every
    // second cost the database one query a moment at most.
    void Check(Done done);

private:
    void Probe();

    Store& m_store;
    std::string m_packageDir;
    std::mutex m_mutex;
    bool m_known = false, m_ready = false, m_probing = false;
    std::string m_why;
    std::chrono::steady_clock::time_point m_until{};
    std::vector<Done> m_waiting;
    boost::asio::thread_pool m_thread{1}; // declared last: joined first
};

} // namespace velmora::server
