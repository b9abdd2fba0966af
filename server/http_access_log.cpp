// The service's access log: one line per reply, batched per I/O thread.
#include "server/http_service_impl.h"
#include "server/log_text.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace velmora::server {

namespace {

std::string UtcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

thread_local HttpService::Impl::AccessLog* HttpService::Impl::t_accessLog = nullptr;

void HttpService::Impl::Log(const std::string& method, const std::string& path, unsigned status,
                            Clock::time_point start)
{
    if (options.metrics)
        options.metrics->Request(path, status, Clock::now() - start);
    if (!options.accessLog)
        return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char tail[48];
    std::snprintf(tail, sizeof tail, " %u %.1fms\n", status, ms);
    const std::string line = UtcNow() + " " + Printable(method) + " " + Printable(path) + tail;
    AccessLog* log = t_accessLog;
    if (!log || log->owner != this)
        return WriteLog(line); // not on an I/O thread of this service
    if (log->pending.size() + line.size() > kLogBatch)
        FlushLog(*log);
    if (log->pending.empty())
        asio::post(*log->worker, [this, log] { FlushLog(*log); }); // after the handlers ready now
    log->pending += line;
}

void HttpService::Impl::FlushLog(AccessLog& log)
{
    WriteLog(log.pending);
    log.pending.clear();
}

void HttpService::Impl::WriteLog(const std::string& text)
{
    const int fd = ::fileno(options.logTo);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a log that cannot be written does not stop the service
        done += static_cast<std::size_t>(n);
    }
}

void HttpService::Impl::RunWorker(asio::io_context& worker)
{
    AccessLog log{this, &worker, {}};
    t_accessLog = &log;
    worker.run();
    FlushLog(log);
    t_accessLog = nullptr;
}

} // namespace velmora::server
