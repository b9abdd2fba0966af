// Inside HttpService: the state its connections share, and what each part of it (the
// listener, the sessions, the access log) offers the others.
#pragma once

#include "server/http_rules.h"
#include "server/http_service.h"
#include "server/readiness.h"
#include "server/tls_listener.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void OnServiceStop() = 0;
};

struct HttpService::Impl {
    Impl(Store& s, ServeOptions o)
        : store(s), options(std::move(o)), api(s, options.publicUrl, options.limits, options.packageUrl),
          workers(MakeWorkers(options.threads)), ioc(*workers.front())
    {
        api.SetMetrics(options.metrics);
    }

    static std::vector<std::unique_ptr<asio::io_context>> MakeWorkers(int threads);
    void StopWorkers();

    Store& store;
    ServeOptions options;
    Api api;

    // What handlers read is declared before the I/O contexts, and so outlives them: a
    // context destroys the handlers it still holds (and the sessions they own, which
    // report here on their way out) when it goes.
    // Connection counts.
    ConnectionCount counts;
    std::mutex connMutex; // for the sessions
    std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::uint64_t nextSession = 0;
    TlsCertificates tls;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false}; // Run is over: the contexts may be going away
    int port = 0;
    // Joined before the contexts go (~HttpService): their work posts back to them.
    std::unique_ptr<asio::thread_pool> dbPool;   // made in Bind
    // Package files are opened and read here, never on an I/O thread: a read that stalls
    // (a slow or hung network file system) would stop every connection of that thread.
    std::unique_ptr<asio::thread_pool> filePool; // made in Bind
    std::unique_ptr<Readiness> readiness;        // made in Bind

    // One context per I/O thread, each run by that thread alone: a connection lives on one
    // of them, so its handlers never run at once and need no strand or lock. The first
    // also holds the acceptor, the signals and the stop timer, which are declared after
    // the contexts and so go before them.
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::size_t nextWorker = 0;
    asio::io_context& ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer graceTimer{ioc};
    asio::signal_set signals{ioc};

    void Accept();
    void OnAccepted(beast::error_code ec, tcp::socket socket);
    bool Admit(const std::string& address);
    void Leave(std::uint64_t id, const std::string& address);
    void BeginStop();
    void WaitForSignal();
    std::shared_ptr<SessionBase> Open(tcp::socket socket);

    // The access log (http_access_log.cpp). Log is called on the I/O thread that answered.
    void Log(const std::string& method, const std::string& path, unsigned status, Clock::time_point start);
    // Runs one I/O context with its access log; what is left is written when it stops.
    void RunWorker(asio::io_context& worker);

    // The access log of one I/O thread: its lines go out in one write(2) per turn of its
    // loop, with no lock shared with the other I/O threads: a lock held across a
    // write(2) per request would make one I/O thread sleep on the other, and a thread
    // that sleeps under load waits a scheduler slice or more to run again, and its
    // connections with it.
    struct AccessLog {
        Impl* owner = nullptr;
        asio::io_context* worker = nullptr;
        std::string pending;
    };
    // A pipe takes a write of up to PIPE_BUF bytes whole: lines of two threads never mix.
    static constexpr std::size_t kLogBatch = 4096;
    static thread_local AccessLog* t_accessLog;
    void FlushLog(AccessLog& log);
    void WriteLog(const std::string& text);
};

// Starts a session for an accepted connection (http_session.cpp): TLS unless the service
// is plain. The session is returned for BeginStop to reach it.
std::shared_ptr<SessionBase> StartSession(HttpService::Impl& svc, std::uint64_t id, const std::string& address,
                                          tcp::socket socket);

} // namespace velmora::server
