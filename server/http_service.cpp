// Boost.Beast over Boost.Asio (OpenSSL for TLS) behind the API: the listener, admission of
// connections, and stop. Each connection lives on one I/O context run by one thread, so its
// handlers need no strand; database work goes to a pool and the reply is posted back to
// that thread (http_session.cpp). The access log is in http_access_log.cpp.
#include "server/http_service.h"

#include "server/http_service_impl.h"
#include "server/rate_limit.h"
#include "server/tls_listener.h"

#include <thread>

namespace velmora::server {

std::vector<std::unique_ptr<asio::io_context>> HttpService::Impl::MakeWorkers(int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    threads = std::clamp(threads, 1, kMaxIoThreads);
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < threads; ++i)
        out.push_back(std::make_unique<asio::io_context>(1));
    return out;
}

void HttpService::Impl::StopWorkers()
{
    keepRunning.clear();
    for (auto& w : workers)
        w->stop();
}

bool HttpService::Impl::Admit(const std::string& address)
{
    bool totalCap = false;
    const bool admitted = counts.Admit(address, options.maxConnections, options.maxConnectionsPerAddress, &totalCap);
    if (ServiceMetrics* m = options.metrics) {
        if (admitted)
            m->ConnectionOpened();
        else
            m->Refuse(totalCap ? Refused::MaxConnections : Refused::MaxPerAddress);
    }
    return admitted;
}

void HttpService::Impl::Leave(std::uint64_t id, const std::string& address)
{
    {
        std::lock_guard lock(connMutex);
        sessions.erase(id);
    }
    const bool last = counts.Leave(address) == 0;
    if (options.metrics)
        options.metrics->ConnectionClosed();
    if (last && stopping && !finished)
        asio::post(ioc, [this] { graceTimer.cancel(); });
}

void HttpService::Impl::Accept()
{
    asio::io_context& worker = *workers[nextWorker++ % workers.size()];
    acceptor.async_accept(worker, [this](beast::error_code ec, tcp::socket socket) {
        OnAccepted(ec, std::move(socket));
    });
}

void HttpService::Impl::OnAccepted(beast::error_code ec, tcp::socket socket)
{
    if (!ec && stopping) {
        Open(std::move(socket)); // accepted as the stop began: answered as the open ones are
        return;
    }
    if (stopping || !acceptor.is_open())
        return;
    if (ec) {
        // Out of descriptors, say: try again shortly instead of spinning.
        acceptRetry.expires_after(kAcceptRetry);
        acceptRetry.async_wait([this](beast::error_code e) {
            if (!e)
                Accept();
        });
        return;
    }
    Open(std::move(socket));
    Accept();
}

std::shared_ptr<SessionBase> HttpService::Impl::Open(tcp::socket socket)
{
    beast::error_code ignored;
    const std::string address = ClientOfAddress(socket.remote_endpoint(ignored).address().to_string());
    if (!Admit(address)) {
        socket.close(ignored); // past the cap: refused at once
        return nullptr;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(connMutex);
        id = ++nextSession;
    }
    auto session = StartSession(*this, id, address, std::move(socket));
    {
        std::lock_guard lock(connMutex);
        sessions[id] = session;
    }
    return session;
}

void HttpService::Impl::BeginStop()
{
    if (stopping.exchange(true))
        return;
    beast::error_code ignored;
    // Connections the kernel completed and queued for this listener are reset when it
    // closes: they are taken first, and answered as the open ones are.
    acceptor.cancel(ignored);
    acceptor.non_blocking(true, ignored);
    for (std::size_t taken = 0; acceptor.is_open() && taken < 65536; ++taken) {
        asio::io_context& worker = *workers[nextWorker++ % workers.size()];
        tcp::socket socket(worker);
        acceptor.accept(socket, ignored);
        if (ignored)
            break;
        Open(std::move(socket));
    }
    acceptor.close(ignored);
    acceptRetry.cancel();
    signals.cancel();
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        std::lock_guard lock(connMutex);
        for (auto& [id, weak] : sessions)
            if (auto s = weak.lock())
                open.push_back(std::move(s));
    }
    if (open.empty())
        return StopWorkers();
    for (auto& s : open)
        s->OnServiceStop();
    graceTimer.expires_after(options.stopGrace);
    graceTimer.async_wait([this](beast::error_code) { StopWorkers(); });
}

HttpService::HttpService(Store& store, ServeOptions options)
    : m_impl(std::make_unique<Impl>(store, std::move(options)))
{
}

HttpService::~HttpService()
{
    // The pools' work posts to the I/O contexts: it ends before they go.
    m_impl->readiness.reset();
    if (m_impl->dbPool)
        m_impl->dbPool->join();
    if (m_impl->filePool)
        m_impl->filePool->join();
    m_impl->finished = true;
}

int HttpService::Port() const { return m_impl->port; }

bool HttpService::Bind(std::string& err)
{
    Impl& s = *m_impl;
    ListenerSpec spec{s.options.host, s.options.port, s.options.certPem, s.options.keyPem, s.options.plain};
    spec.sharePort = s.options.sharePort;
    if (!OpenTlsListener(spec, s.acceptor, s.tls, s.port, err))
        return false;
    s.readiness = std::make_unique<Readiness>(s.store, s.store.PackageDir());
    const std::size_t dbThreads = s.workers.size() * static_cast<std::size_t>(std::max(1, s.options.dbThreadsPerIoThread));
    s.dbPool = std::make_unique<asio::thread_pool>(dbThreads);
    s.filePool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(2, s.workers.size()));
    s.store.Warm(dbThreads);
    return true;
}

void HttpService::Run()
{
    Impl& s = *m_impl;
    for (auto& w : s.workers)
        s.keepRunning.push_back(asio::make_work_guard(*w));
    s.Accept();
    std::vector<std::thread> extra;
    for (std::size_t i = 1; i < s.workers.size(); ++i)
        extra.emplace_back([&s, w = s.workers[i].get()] { s.RunWorker(*w); });
    s.RunWorker(s.ioc);
    for (auto& t : extra)
        t.join();
    s.finished = true;
}

void HttpService::Stop()
{
    asio::post(m_impl->ioc, [impl = m_impl.get()] { impl->BeginStop(); });
}

void HttpService::StopOnSignals()
{
    Impl& s = *m_impl;
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.add(SIGHUP);
    s.WaitForSignal();
}

void HttpService::Impl::WaitForSignal()
{
    signals.async_wait([this](beast::error_code ec, int signal) {
        if (ec)
            return;
        if (signal != SIGHUP)
            return BeginStop();
        if (tls) {
            std::string err;
            if (tls.Reload(err))
                std::fprintf(stderr, "velmora-api: certificado TLS recarregado: %s\n", options.certPem.c_str());
            else
                std::fprintf(stderr, "velmora-api: certificado TLS não recarregado, o anterior continua: %s\n",
                             err.c_str());
        }
        if (options.onHangup)
            options.onHangup();
        WaitForSignal();
    });
}

bool HttpService::ReloadCertificate(std::string& err) { return m_impl->tls.Reload(err); }

} // namespace velmora::server
