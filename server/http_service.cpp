// Boost.Beast over Boost.Asio (OpenSSL for TLS) behind the API: one session per
// connection on a strand, requests read and answered in order, database work handed to a
// pool and the reply posted back.
#include "server/http_service.h"

#include "platform/handles.h"
#include "server/log_text.h"
#include "server/rate_limit.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kPackageChunk = 64 * 1024;

std::string UtcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string ErrorBody(const char* erro) { return std::string("{\"ok\":false,\"erro\":\"") + erro + "\"}"; }

// "/pacotes/<1 to 18 digits>-<32 hex digits>.zip": the package's file name, or "" for any
// other path (a package's number alone included).
std::string PackageName(const std::string& path)
{
    static const std::string prefix = "/pacotes/";
    if (path.rfind(prefix, 0) != 0 || path.size() < prefix.size() + 5 || path.compare(path.size() - 4, 4, ".zip") != 0)
        return "";
    const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - 4);
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 18 || name.size() - dash - 1 != 32
        || name.find_first_not_of("0123456789") != dash
        || name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos)
        return "";
    return name + ".zip";
}

bool AllDigits(beast::string_view s)
{
    if (s.empty() || s.size() > 19)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// A byte range of a package: the reply's status and the part to send.
struct ByteRange {
    unsigned status = 200; // 200 whole, 206 part, 416 none of it
    std::uint64_t first = 0, length = 0;
};

// One "bytes=" range (first-last, first-, -suffix) against a file of size bytes. A header
// that is not one such range is ignored, as HTTP allows: the whole file goes out.
ByteRange RangeFor(beast::string_view header, std::uint64_t size)
{
    ByteRange whole{200, 0, size};
    if (header.empty())
        return whole;
    if (header.substr(0, 6) != "bytes=")
        return whole;
    const std::string spec(header.substr(6));
    const auto dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return whole;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto number = [](const std::string& s, std::uint64_t& v) {
        if (!AllDigits(s))
            return false;
        v = std::stoull(s);
        return true;
    };
    std::uint64_t first = 0, last = 0;
    if (a.empty()) { // the last b bytes
        if (!number(b, last))
            return whole;
        if (last == 0 || size == 0)
            return {416, 0, 0};
        const std::uint64_t n = std::min(last, size);
        return {206, size - n, n};
    }
    if (!number(a, first))
        return whole;
    if (b.empty())
        last = size == 0 ? 0 : size - 1;
    else if (!number(b, last) || last < first)
        return whole;
    if (first >= size)
        return {416, 0, 0};
    last = std::min(last, size - 1);
    return {206, first, last - first + 1};
}

struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void OnServiceStop() = 0;
};

struct HttpService::Impl {
    Impl(Store& s, ServeOptions o)
        : store(s), options(std::move(o)), api(s, options.publicUrl, options.limits),
          workers(MakeWorkers(options.threads)), ioc(*workers.front())
    {
    }

    static std::vector<std::unique_ptr<asio::io_context>> MakeWorkers(int threads)
    {
        if (threads <= 0)
            threads = static_cast<int>(std::thread::hardware_concurrency());
        threads = std::clamp(threads, 1, kMaxIoThreads);
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (int i = 0; i < threads; ++i)
            out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }
    void StopWorkers()
    {
        keepRunning.clear();
        for (auto& w : workers)
            w->stop();
    }

    Store& store;
    ServeOptions options;
    Api api;

    // Connection counts; sessions report here on their way out, so these outlive the
    // I/O contexts.
    std::mutex connMutex;
    int connections = 0;
    std::map<std::string, int> perAddress;
    std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::uint64_t nextSession = 0;

    // One context per I/O thread, each run by that thread alone: a connection lives on one
    // of them, so its handlers never run at once and need no strand or lock. The first
    // also holds the acceptor, the signals and the stop timer.
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::size_t nextWorker = 0;
    asio::io_context& ioc;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer graceTimer{ioc};
    asio::signal_set signals{ioc};
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false}; // Run is over: the contexts may be going away
    int port = 0;
    std::unique_ptr<asio::thread_pool> dbPool; // made in Bind


    void Accept();
    void OnAccepted(beast::error_code ec, tcp::socket socket);
    bool Admit(const std::string& address);
    void Leave(std::uint64_t id, const std::string& address);
    void BeginStop();
    void Log(const std::string& method, const std::string& path, unsigned status, Clock::time_point start)
    {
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

    // The access log of one I/O thread: its lines go out in one write(2) per turn of its
    // loop, with no lock shared with the other I/O threads. stdio's lock on the stream,
    // held across a write(2) per request, made one I/O thread sleep on the other; a
    // thread that sleeps under load waits a scheduler slice or more to run again, and
    // its connections with it.
    struct AccessLog {
        Impl* owner = nullptr;
        asio::io_context* worker = nullptr;
        std::string pending;
    };
    // A pipe takes a write of up to PIPE_BUF bytes whole: lines of two threads never mix.
    static constexpr std::size_t kLogBatch = 4096;
    static thread_local AccessLog* t_accessLog;

    void FlushLog(AccessLog& log)
    {
        WriteLog(log.pending);
        log.pending.clear();
    }
    void WriteLog(const std::string& text)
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
    // Runs one I/O context with its access log; what is left is written when it stops.
    void RunWorker(asio::io_context& worker)
    {
        AccessLog log{this, &worker, {}};
        t_accessLog = &log;
        worker.run();
        FlushLog(log);
        t_accessLog = nullptr;
    }
};

thread_local HttpService::Impl::AccessLog* HttpService::Impl::t_accessLog = nullptr;

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(HttpService::Impl& svc, std::uint64_t id, std::string address, Args&&... args)
        : m_svc(svc), m_id(id), m_address(std::move(address)), m_stream(std::forward<Args>(args)...),
          m_timer(m_stream.get_executor()), m_closeTimer(m_stream.get_executor()),
          m_rateTimer(m_stream.get_executor())
    {
    }
    ~Session() override { m_svc.Leave(m_id, m_address); }

    void Start()
    {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            NextRequest();
        } else {
            Arm(m_svc.options.handshakeTimeout);
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         self->m_timer.cancel();
                                         if (ec)
                                             return self->CloseNow(); // the alert, if any, is sent
                                         self->NextRequest();
                                     });
        }
    }

    void OnServiceStop() override
    {
        asio::post(m_stream.get_executor(), [self = this->shared_from_this()] {
            self->m_stopAsked = true;
            if (self->m_state == State::Idle || self->m_state == State::Header)
                self->Cancel(); // nothing answered is cut: only waits end here
        });
    }

private:
    enum class State { Idle, Header, Body, Working, Writing, Closing };

    tcp::socket& Socket() { return beast::get_lowest_layer(m_stream).socket(); }
    void Cancel()
    {
        beast::error_code ignored;
        Socket().cancel(ignored);
    }
    // A read deadline of our own: on expiry the read is cancelled, so that a reply (408)
    // can still go out, which the stream's own time-out (it closes the socket) would not allow.
    void Arm(std::chrono::milliseconds after)
    {
        m_timedOut = false;
        m_timer.expires_after(after);
        m_timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (ec)
                return;
            if (auto self = weak.lock(); self && self->m_state != State::Closing) {
                self->m_timedOut = true;
                self->Cancel();
            }
        });
    }

    void NextRequest()
    {
        if (m_stopAsked || m_svc.stopping)
            return Close();
        if (m_buffer.size() > 0)
            return ReadHeader(); // a pipelined request is already here
        m_state = State::Idle;
        Arm(m_svc.options.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(4096),
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_timer.cancel();
                                     if (ec)
                                         return self->Close(); // idle time out, client gone, stop
                                     self->m_buffer.commit(n);
                                     self->ReadHeader();
                                 });
    }

    void ReadHeader()
    {
        m_state = State::Header;
        m_start = Clock::now();
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_svc.options.maxHeaderBytes));
        m_parser->body_limit(kMaxBodyBytes);
        Arm(m_svc.options.headerTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->m_timer.cancel();
                                    self->OnHeader(ec);
                                });
    }

    void OnHeader(beast::error_code ec)
    {
        if (ec)
            return Refuse(ec);
        const auto& req = m_parser->get();
        std::size_t fields = 0, lengths = 0, codings = 0;
        bool lengthOk = true, codingOk = true;
        for (const auto& f : req) {
            ++fields;
            if (f.name() == http::field::content_length) {
                ++lengths;
                lengthOk = lengthOk && AllDigits(f.value());
            } else if (f.name() == http::field::transfer_encoding) {
                ++codings;
                codingOk = codingOk && beast::iequals(f.value(), "chunked");
            }
        }
        if (fields > m_svc.options.maxHeaderFields)
            return Fail(431, "CABECALHO_GRANDE_DEMAIS");
        // One Content-Length, digits only, or one Transfer-Encoding that is exactly chunked
        // (and never in HTTP/1.0), never both: a proxy in front must not find another end
        // of the body, or what it takes for a body is answered here as a request of its own.
        if (lengths > 1 || !lengthOk || codings > 1 || !codingOk || (codings == 1 && lengths > 0)
            || (codings == 1 && req.version() < 11))
            return Fail(400, "REQUISICAO_INVALIDA");
        if (m_parser->is_done())
            return Dispatch();
        m_state = State::Body;
        Arm(m_svc.options.bodyTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->m_timer.cancel();
                             if (ec)
                                 return self->Refuse(ec);
                             self->Dispatch();
                         });
    }

    // A request that could not be read: its reply, or nothing when the client left or the
    // service stops.
    void Refuse(beast::error_code ec)
    {
        if (m_timedOut)
            return m_stopAsked ? Close() : Fail(408, "TEMPO_ESGOTADO");
        if (ec == http::error::header_limit)
            return Fail(431, "CABECALHO_GRANDE_DEMAIS");
        if (ec == http::error::body_limit)
            return Fail(413, "CORPO_GRANDE_DEMAIS");
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof
            || ec == asio::error::operation_aborted || ec == asio::error::connection_reset
            || ec == ssl::error::stream_truncated)
            return Close();
        Fail(400, "REQUISICAO_INVALIDA");
    }

    // Replies to a request that breaks a limit, then closes: the rest of it is dropped unparsed.
    void Fail(unsigned status, const char* erro)
    {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        res->set(http::field::content_type, kJsonType);
        res->body() = ErrorBody(erro);
        res->keep_alive(false);
        res->prepare_payload();
        const bool haveRequest = m_parser && m_parser->is_header_done();
        m_method = haveRequest ? std::string(m_parser->get().method_string()) : "-";
        m_path = haveRequest ? std::string(m_parser->get().target()) : "-";
        Write(std::move(res));
    }

    void Dispatch()
    {
        m_state = State::Working;
        auto req = std::make_shared<http::request<http::string_body>>(m_parser->release());
        m_parser.reset();
        m_method = std::string(req->method_string());
        const std::string target(req->target());
        m_path = target.substr(0, target.find('?'));
        m_keepAlive = req->keep_alive();
        m_version = req->version();
        m_head = req->method() == http::verb::head;
        if (const std::string package = PackageName(m_path); !package.empty())
            return ServePackage(*req, package);
        // The key header's name in any letter case, as HTTP has it.
        std::string key(req->base()["X-APP-KEY"]);
        // Answers that need only memory go out from here; anything else asks SQLite on the
        // database threads and comes back to this connection's strand.
        std::optional<ApiResponse> fromMemory;
        try {
            fromMemory = m_svc.api.HandleFromMemory(m_method, m_path, key, req->body(), m_address);
        } catch (const std::exception&) {
            // Handle, below, gives the error its reply.
        }
        if (fromMemory)
            return Reply(std::move(*fromMemory));
        asio::post(*m_svc.dbPool, [self = this->shared_from_this(), req, key = std::move(key), queued = Clock::now()] {
            ApiResponse r;
            try {
                // Behind a database that stopped answering, the queue only grows: what waited
                // past the limit is not made to wait for its own turn too.
                if (Clock::now() - queued > self->m_svc.options.dbQueueLimit)
                    r = {503, ErrorBody("BANCO_INDISPONIVEL")};
                else
                    r = self->m_svc.api.Handle(self->m_method, self->m_path, key, req->body(), self->m_address);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "velmora-api: erro interno: %s\n", Printable(e.what()).c_str());
                r = {500, ErrorBody("ERRO_INTERNO")};
            }
            asio::post(self->m_stream.get_executor(), [self, r = std::move(r)]() mutable { self->Reply(std::move(r)); });
        });
    }

    void Reply(ApiResponse r)
    {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), m_version);
        res->set(http::field::content_type, kJsonType);
        if (r.retryAfter > 0)
            res->set(http::field::retry_after, std::to_string(r.retryAfter));
        res->body() = std::move(r.body);
        res->keep_alive(m_keepAlive);
        res->prepare_payload();
        if (m_head)
            res->body().clear(); // the length of the answer a GET would get, without it
        Write(std::move(res));
    }

    template <class Response>
    void Write(std::shared_ptr<Response> res)
    {
        m_state = State::Writing;
        if (m_stopAsked || m_svc.stopping)
            res->keep_alive(false);
        m_status = res->result_int();
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.writeTimeout);
        http::async_write(m_stream, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
            self->AfterReply(ec, res->keep_alive());
        });
    }

    void AfterReply(beast::error_code ec, bool keepAlive)
    {
        beast::get_lowest_layer(m_stream).expires_never();
        m_svc.Log(m_method, m_path, m_status, m_start);
        if (ec)
            return CloseNow(); // the reply did not get out whole: nothing left to protect
        if (!keepAlive)
            return Close();
        NextRequest();
    }

    void ServePackage(const http::request<http::string_body>& req, const std::string& name)
    {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::method_not_allowed, m_version);
            res->set(http::field::content_type, kJsonType);
            res->set(http::field::allow, "GET, HEAD");
            res->body() = ErrorBody("METODO_NAO_PERMITIDO");
            res->keep_alive(m_keepAlive);
            res->prepare_payload();
            return Write(std::move(res));
        }
        m_file.reset(::open((m_svc.store.PackageDir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!m_file || ::fstat(m_file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            m_file.reset();
            auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, m_version);
            res->set(http::field::content_type, kJsonType);
            res->body() = ErrorBody("NAO_ENCONTRADO");
            res->keep_alive(m_keepAlive);
            res->prepare_payload();
            return Write(std::move(res));
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const ByteRange range = RangeFor(req[http::field::range], size);
        if (range.status == 416) {
            m_file.reset();
            auto res = std::make_shared<http::response<http::string_body>>(http::status::range_not_satisfiable, m_version);
            res->set(http::field::content_type, kJsonType);
            res->set(http::field::content_range, "bytes */" + std::to_string(size));
            res->body() = ErrorBody("FAIXA_INVALIDA");
            res->keep_alive(m_keepAlive);
            res->prepare_payload();
            return Write(std::move(res));
        }
        m_package = std::make_shared<http::response<http::buffer_body>>(static_cast<http::status>(range.status), m_version);
        m_package->set(http::field::content_type, "application/zip");
        m_package->set(http::field::accept_ranges, "bytes");
        if (range.status == 206)
            m_package->set(http::field::content_range, "bytes " + std::to_string(range.first) + "-"
                                                            + std::to_string(range.first + range.length - 1) + "/"
                                                            + std::to_string(size));
        m_package->content_length(range.length);
        m_package->keep_alive(m_keepAlive && !m_stopAsked && !m_svc.stopping);
        m_package->body().data = nullptr;
        m_package->body().more = req.method() == http::verb::get && range.length > 0;
        m_offset = range.first;
        m_remaining = m_package->body().more ? range.length : 0;
        m_serializer.emplace(*m_package);
        m_status = range.status;
        m_state = State::Writing;
        WatchRate();
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.writeTimeout);
        http::async_write_header(m_stream, *m_serializer,
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_windowBytes += n;
                                     if (ec)
                                         return self->EndPackage(ec);
                                     self->SendChunk();
                                 });
    }

    // Each window of a download must carry its share of the floor, or the connection is cut.
    void WatchRate()
    {
        m_windowBytes = 0;
        NextWindow(++m_download);
    }
    void NextWindow(std::uint64_t download)
    {
        if (m_svc.options.minDownloadRate <= 0)
            return;
        m_rateTimer.expires_after(m_svc.options.downloadRateWindow);
        m_rateTimer.async_wait([weak = this->weak_from_this(), download](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->m_download != download || !self->m_serializer)
                return; // that download is over
            const auto floor = static_cast<std::uint64_t>(self->m_svc.options.minDownloadRate)
                             * static_cast<std::uint64_t>(self->m_svc.options.downloadRateWindow.count()) / 1000;
            if (self->m_windowBytes < floor)
                return self->Abort();
            self->m_windowBytes = 0;
            self->NextWindow(download);
        });
    }

    // The package in pieces through a fixed buffer: a large one is never held whole.
    void SendChunk()
    {
        if (m_remaining == 0) {
            m_package->body().data = nullptr;
            m_package->body().size = 0;
            m_package->body().more = false;
        } else {
            m_chunk.resize(kPackageChunk);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, m_chunk.size()));
            const ssize_t n = ::pread(m_file.get(), m_chunk.data(), want, static_cast<off_t>(m_offset));
            if (n <= 0)
                return EndPackage(asio::error::make_error_code(asio::error::eof)); // file shrank: cut
            m_offset += static_cast<std::uint64_t>(n);
            m_remaining -= static_cast<std::uint64_t>(n);
            m_package->body().data = m_chunk.data();
            m_package->body().size = static_cast<std::size_t>(n);
            m_package->body().more = m_remaining > 0;
        }
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.writeTimeout);
        http::async_write(m_stream, *m_serializer, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->m_windowBytes += n;
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec || self->m_serializer->is_done())
                return self->EndPackage(ec);
            self->SendChunk();
        });
    }

    void EndPackage(beast::error_code ec)
    {
        const bool keepAlive = m_package->keep_alive();
        ++m_download;
        m_rateTimer.cancel();
        m_serializer.reset();
        m_package.reset();
        m_file.reset();
        m_chunk.clear();
        m_chunk.shrink_to_fit();
        AfterReply(ec, keepAlive);
    }

    // Ends the connection after a reply that went out whole, as a lingering close: our
    // side ends (TLS close_notify, then FIN), and what the client still sends is read and
    // dropped for a bounded time and amount, since closing with unread input resets the
    // connection and the reset can destroy the reply before the client has read it.
    void Close()
    {
        if (m_state == State::Closing)
            return;
        m_state = State::Closing;
        m_timer.cancel();
        beast::get_lowest_layer(m_stream).expires_never();
        m_closeTimer.expires_after(m_svc.options.lingerTime);
        m_closeTimer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->CloseNow();
        });
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            EndWrites();
        } else {
            // Our close_notify only: waiting for the client's would decrypt whatever it is
            // still sending, and OpenSSL takes data after our close_notify as an error.
            SSL* ssl = m_stream.native_handle();
            ::SSL_set_shutdown(ssl, ::SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->EndWrites(); });
        }
    }

    void EndWrites()
    {
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Drain(0);
    }

    // Below the TLS layer: the bytes are dropped unread.
    void Drain(std::size_t dropped)
    {
        if (dropped >= m_svc.options.lingerBytes)
            return CloseNow();
        m_buffer.clear();
        Socket().async_read_some(m_buffer.prepare(4096),
                                 [self = this->shared_from_this(), dropped](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->CloseNow();
                                     self->Drain(dropped + n);
                                 });
    }

    void CloseNow()
    {
        m_state = State::Closing;
        m_timer.cancel();
        m_closeTimer.cancel();
        beast::error_code ignored;
        Socket().close(ignored);
    }

    // Cuts the connection, dropping what is still queued for the client: a download it does
    // not read must not hold the socket's buffers either.
    void Abort()
    {
        beast::error_code ignored;
        Socket().set_option(asio::socket_base::linger(true, 0), ignored);
        CloseNow();
    }

    HttpService::Impl& m_svc;
    std::uint64_t m_id;
    std::string m_address;
    Stream m_stream;
    asio::steady_timer m_timer, m_closeTimer, m_rateTimer;
    beast::flat_buffer m_buffer{16 * 1024 + 4096};
    std::optional<http::request_parser<http::string_body>> m_parser;
    State m_state = State::Idle;
    bool m_timedOut = false, m_stopAsked = false, m_keepAlive = false, m_head = false;
    unsigned m_version = 11, m_status = 0;
    std::string m_method, m_path;
    Clock::time_point m_start = Clock::now();

    // A package reply under way.
    platform::UniqueFd m_file;
    std::shared_ptr<http::response<http::buffer_body>> m_package;
    std::optional<http::response_serializer<http::buffer_body>> m_serializer;
    std::vector<char> m_chunk;
    std::uint64_t m_offset = 0, m_remaining = 0;
    std::uint64_t m_windowBytes = 0, m_download = 0; // sent in this window; which download
};

} // namespace

bool HttpService::Impl::Admit(const std::string& address)
{
    std::lock_guard lock(connMutex);
    int& mine = perAddress[address];
    if (connections >= options.maxConnections || mine >= options.maxConnectionsPerAddress) {
        if (mine == 0)
            perAddress.erase(address);
        return false;
    }
    ++connections;
    ++mine;
    return true;
}

void HttpService::Impl::Leave(std::uint64_t id, const std::string& address)
{
    bool last = false;
    {
        std::lock_guard lock(connMutex);
        sessions.erase(id);
        --connections;
        if (--perAddress[address] <= 0)
            perAddress.erase(address);
        last = connections == 0;
    }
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
    if (stopping || !acceptor.is_open())
        return;
    if (ec) {
        // Out of descriptors, say: try again shortly instead of spinning.
        acceptRetry.expires_after(std::chrono::milliseconds(50));
        acceptRetry.async_wait([this](beast::error_code e) {
            if (!e)
                Accept();
        });
        return;
    }
    beast::error_code ignored;
    const std::string address = ClientOfAddress(socket.remote_endpoint(ignored).address().to_string());
    if (!Admit(address)) {
        socket.close(ignored); // past the cap: refused at once
        return Accept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> session;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(connMutex);
        id = ++nextSession;
    }
    if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, id, address, std::move(socket),
                                                                                 *tls);
        session = s;
        s->Start();
    } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, id, address, std::move(socket));
        session = s;
        s->Start();
    }
    {
        std::lock_guard lock(connMutex);
        sessions[id] = session;
    }
    Accept();
}

void HttpService::Impl::BeginStop()
{
    if (stopping.exchange(true))
        return;
    beast::error_code ignored;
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
    if (m_impl->dbPool)
        m_impl->dbPool->join();
    m_impl->finished = true;
}

int HttpService::Port() const { return m_impl->port; }

bool HttpService::Bind(std::string& err)
{
    Impl& s = *m_impl;
    if (!s.options.plain) {
        s.tls.emplace(ssl::context::tls_server);
        s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                           | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        beast::error_code ec1, ec2;
        s.tls->use_certificate_chain_file(s.options.certPem, ec1);
        s.tls->use_private_key_file(s.options.keyPem, ssl::context::pem, ec2);
        if (ec1 || ec2) {
            err = "certificado ou chave TLS inválidos: " + s.options.certPem + ", " + s.options.keyPem;
            return false;
        }
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address(s.options.host == "localhost" ? "127.0.0.1" : s.options.host, ec);
    if (ec) {
        err = "endereço inválido: " + s.options.host;
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.options.port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        s.acceptor.bind(endpoint, ec);
    if (!ec)
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "não foi possível escutar em " + s.options.host + ":" + std::to_string(s.options.port) + ": " + ec.message();
        return false;
    }
    s.port = s.acceptor.local_endpoint().port();
    const std::size_t dbThreads = s.workers.size() * static_cast<std::size_t>(std::max(1, s.options.dbThreadsPerIoThread));
    s.dbPool = std::make_unique<asio::thread_pool>(dbThreads);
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
    s.signals.async_wait([&s](beast::error_code ec, int) {
        if (!ec)
            s.BeginStop();
    });
}

} // namespace velmora::server
