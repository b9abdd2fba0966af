// The metrics listener: plain HTTP with GET /metrics alone, apart from the API's listener,
// for a private network (off unless --metricas is given).
#pragma once

#include "server/metrics.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::server {

class Store;

struct MetricsOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    std::uint64_t minFreeBytes = 0; // --espaco-minimo, shown beside the free space
    int maxConnections = 16;
    std::size_t maxHeaderBytes = 8 * 1024;
    std::chrono::milliseconds readTimeout{30000}; // a request, first byte to last, or a keep-alive wait
    std::chrono::milliseconds writeTimeout{30000};
    // The store's figures (per update, a database query) are read at most this often.
    std::chrono::milliseconds storeCache{1000};
    int updates = 100; // the newest updates shown
    bool sharePort = false; // SO_REUSEPORT, as the API's listener
};

class MetricsService {
public:
    MetricsService(Store& store, const ServiceMetrics& metrics, MetricsOptions options);
    ~MetricsService(); // stops

    bool Bind(std::string& err);
    int Port() const;
    void Start(); // serves on a thread of its own
    void Stop();

    // The exposition as a scrape gets it.
    std::string Render();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace velmora::server
