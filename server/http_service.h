// The HTTP(S) side of the service: the API endpoints, package downloads, access log.
// Event-driven: a few I/O threads hold every connection; the API's database work runs on
// its own threads, so a slow database or a slow client never holds the others up.
#pragma once

#include "server/api.h"
#include "server/http_rules.h"
#include "server/metrics.h"
#include "server/store.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace velmora::server {

inline constexpr int kMaxIoThreads = 64;

struct ServeOptions : ConnectionLimits {
    std::string host = "127.0.0.1";
    int port = 0;                  // 0: any free port
    std::string certPem, keyPem;   // TLS unless plain
    bool plain = false;            // behind a TLS-terminating proxy
    std::string publicUrl;         // where this service's own package path is reached
    std::string packageUrl;        // a mirror of the package folder: zip_url starts with it instead
    // Another instance may listen on the same address (SO_REUSEPORT), so that a new one
    // starts before the old one stops.
    bool sharePort = false;
    // On SIGHUP (once StopOnSignals was called), after the certificate pair is read again:
    // for the other listeners of the process.
    std::function<void()> onHangup;
    int threads = 0;               // I/O threads; 0: one per core
    // Threads for the API's database work, per I/O thread; each holds at most one pooled
    // connection (the store's answer refresher holds one more).
    int dbThreadsPerIoThread = 2;
    // A request that waited this long for a database thread is answered 503 at once.
    std::chrono::milliseconds dbQueueLimit{5000};
    bool accessLog = true;
    std::FILE* logTo = stderr;     // the access log: written through its descriptor, not its buffer

    // A package download that averages less than this over a window is cut off: the write
    // limit alone restarts with every piece, so a reader that drips could hold a
    // connection for hours. 0: no floor.
    int minDownloadRate = 4096; // bytes per second
    std::chrono::milliseconds downloadRateWindow{30000};
    std::chrono::milliseconds stopGrace{1500}; // requests in flight at Stop get this long
    // An idle connection at Stop waits this long for a next request (answered with "close").
    std::chrono::milliseconds stopIdleGrace{1000};
    ApiLimits limits;                          // writes and new installations per client (429, 507)
    ServiceMetrics* metrics = nullptr;         // counted for --metricas when given
};

class HttpService {
public:
    HttpService(Store& store, ServeOptions options);
    ~HttpService();

    // Binds; false with the reason when it cannot (bad certificate, port in use...).
    bool Bind(std::string& err);
    int Port() const;
    // Serves until Stop (or SIGINT/SIGTERM once StopOnSignals was called).
    void Run();
    // Stops accepting (taking first what the kernel already queued for it), lets requests
    // in flight finish and answers each open connection's next request with "close",
    // within stopGrace; Run then returns. Callable from any thread.
    void Stop();
    // SIGINT and SIGTERM stop; SIGHUP reads the certificate pair again.
    void StopOnSignals();
    // Reads the certificate and key files again: new connections get the new pair, open
    // ones keep theirs; a pair that does not load leaves the old one, false with why.
    bool ReloadCertificate(std::string& err);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace velmora::server
