// The metrics listener. It runs one I/O context on a thread of its own, not on the API's
// I/O threads: a scrape reads the database (per update figures, at most once a second), and
// that read must never hold up a connection of the API, nor the API's load a scrape.
#include "server/metrics_http.h"

#include "server/store.h"
#include "server/tls_listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct MetricsService::Impl {
    Impl(Store& s, const ServiceMetrics& m, MetricsOptions o) : store(s), metrics(m), options(std::move(o)) {}

    Store& store;
    const ServiceMetrics& metrics;
    MetricsOptions options;
    int port = 0;
    int open = 0; // connections, on the listener's thread alone

    std::mutex figuresMutex;
    std::vector<UpdateFigures> updates;
    std::optional<std::chrono::steady_clock::time_point> updatesAt;

    // Declared after what its handlers touch: the context destroys the sessions it still
    // holds when it goes.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    void Accept();
    std::string Render();
};

namespace {

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(MetricsService::Impl& svc, tcp::socket socket) : m_svc(svc), m_stream(std::move(socket))
    {
        ++m_svc.open;
    }
    ~MetricsSession() { --m_svc.open; }

    void Read()
    {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_svc.options.maxHeaderBytes));
        m_parser->body_limit(1024);
        m_stream.expires_after(m_svc.options.readTimeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->OnRead(ec);
        });
    }

private:
    void OnRead(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted
            || ec == asio::error::connection_reset || ec == asio::error::eof)
            return Close();
        if (ec)
            return Answer(http::status::bad_request, "pedido inválido\n", 11, false);
        const auto& req = m_parser->get();
        const std::string target(req.target());
        const bool keepAlive = req.keep_alive();
        if (target.substr(0, target.find('?')) != "/metrics")
            return Answer(http::status::not_found, "não encontrado\n", req.version(), keepAlive);
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return Answer(http::status::method_not_allowed, "método não permitido\n", req.version(), keepAlive);
        const bool head = req.method() == http::verb::head;
        std::string text = m_svc.Render();
        Answer(http::status::ok, std::move(text), req.version(), keepAlive, head);
    }

    void Answer(http::status status, std::string body, unsigned version, bool keepAlive, bool head = false)
    {
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        res->set(http::field::content_type, status == http::status::ok
                                                ? "text/plain; version=0.0.4; charset=utf-8"
                                                : "text/plain; charset=utf-8");
        if (status == http::status::method_not_allowed)
            res->set(http::field::allow, "GET, HEAD");
        res->body() = std::move(body);
        res->keep_alive(keepAlive);
        res->prepare_payload();
        if (head)
            res->body().clear(); // the length a GET gets, without its body
        m_stream.expires_after(m_svc.options.writeTimeout);
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec)
                return self->Close();
            if (!res->keep_alive())
                return self->Linger();
            self->Read();
        });
    }

    // After a last reply: our side ends, and what the client still sends is read and dropped
    // for a moment, since closing with unread input resets the connection, and the reset can
    // destroy the reply before the client read it.
    void Linger()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(std::chrono::seconds(2));
        Drain(0);
    }
    void Drain(std::size_t dropped)
    {
        if (dropped > 1024 * 1024)
            return Close();
        m_buffer.clear();
        m_stream.async_read_some(m_buffer.prepare(16 * 1024),
                                 [self = shared_from_this(), dropped](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->Close();
                                     self->Drain(dropped + n);
                                 });
    }

    void Close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    MetricsService::Impl& m_svc;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

} // namespace

void MetricsService::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            auto retry = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
            retry->async_wait([this, retry](beast::error_code) { Accept(); });
            return;
        }
        if (open >= options.maxConnections) {
            beast::error_code ignored;
            socket.close(ignored); // a scraper or two is all this listener is for
        } else {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<MetricsSession>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

std::string MetricsService::Impl::Render()
{
    StoreFigures figures;
    figures.minFreeBytes = options.minFreeBytes;
    if (store.Kind() == Backend::Sqlite)
        figures.freeBytes = store.FreeBytes();
    std::tie(figures.pendingInstallations, figures.pendingOffers) = store.PendingBatch();
    {
        std::lock_guard lock(figuresMutex);
        const auto now = std::chrono::steady_clock::now();
        if (!updatesAt || now - *updatesAt >= options.storeCache) {
            updatesAt = now; // a database that fails is asked again after the same wait
            try {
                std::vector<UpdateFigures> fresh;
                store.ReadUpdateFigures(fresh, options.updates);
                updates = std::move(fresh);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "velmora-api: métricas: atualizações não lidas: %s\n", e.what());
            }
        }
        figures.updates = updates;
    }
    return RenderMetrics(metrics.Read(), figures);
}

MetricsService::MetricsService(Store& store, const ServiceMetrics& metrics, MetricsOptions options)
    : m_impl(std::make_unique<Impl>(store, metrics, std::move(options)))
{
}

MetricsService::~MetricsService() { Stop(); }

bool MetricsService::Bind(std::string& err)
{
    ListenerSpec spec{m_impl->options.host, m_impl->options.port, "", "", true};
    spec.badAddress = "--metricas: endereço inválido: ";
    spec.cannotListen = "--metricas: não foi possível escutar em ";
    // As the API's: a new instance starts beside this one (while both run, a scrape reaches
    // either, which Prometheus takes as a counter reset).
    spec.sharePort = m_impl->options.sharePort;
    TlsCertificates none;
    return OpenTlsListener(spec, m_impl->acceptor, none, m_impl->port, err);
}

int MetricsService::Port() const { return m_impl->port; }

void MetricsService::Start()
{
    m_impl->Accept();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->ioc.run(); });
}

void MetricsService::Stop()
{
    if (!m_impl->thread.joinable())
        return;
    asio::post(m_impl->ioc, [impl = m_impl.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->ioc.stop();
    });
    m_impl->thread.join();
}

std::string MetricsService::Render() { return m_impl->Render(); }

} // namespace velmora::server
