// One connection of the API: requests read in order under the limits, answered from memory
// or by the database threads, packages sent in pieces. All of a connection's handlers run on
// the one I/O thread that owns it, so they need no strand or lock.
#include "platform/handles.h"
#include "server/http_rules.h"
#include "server/http_service_impl.h"
#include "server/log_text.h"

#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::server {

namespace http = beast::http;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kPackageChunk = 64 * 1024;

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

// Every JSON reply, the API's and the service's own refusals, is built here.
std::shared_ptr<http::response<http::string_body>> JsonResponse(unsigned status, std::string body, unsigned version,
                                                                bool keepAlive)
{
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), version);
    res->set(http::field::content_type, kJsonType);
    res->body() = std::move(body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    return res;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    // tls: the certificate pair this connection starts with (null for a plain one), kept
    // for its life whatever a reload brings.
    Session(HttpService::Impl& svc, std::uint64_t id, std::string address, std::shared_ptr<ssl::context> tls,
            tcp::socket socket)
        : m_svc(svc), m_id(id), m_address(std::move(address)), m_tls(std::move(tls)),
          m_stream(MakeStream(std::move(socket), m_tls.get())),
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
                                         self->Disarm();
                                         if (ec && !self->m_stopAsked)
                                             self->Count(self->m_timedOut ? Refused::HandshakeTimeout
                                                                          : Refused::TlsHandshake);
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
            // A client that sends its next request now still gets the answer (with "close"):
            // cutting an idle connection races with that request. It waits a moment only.
            if (self->m_state == State::Idle)
                self->Arm(std::min(self->m_svc.options.idleTimeout, self->m_svc.options.stopIdleGrace));
        });
    }

private:
    enum class State { Idle, Header, Body, Working, Writing, Closing };

    static Stream MakeStream(tcp::socket socket, ssl::context* tls)
    {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
            return Stream(std::move(socket));
        else
            return Stream(std::move(socket), *tls);
    }

    tcp::socket& Socket() { return beast::get_lowest_layer(m_stream).socket(); }
    void Count(Refused why)
    {
        if (m_svc.options.metrics)
            m_svc.options.metrics->Refuse(why);
    }
    void Cancel()
    {
        beast::error_code ignored;
        Socket().cancel(ignored);
    }
    // A read deadline of our own: on expiry the read is cancelled, so that a reply (408)
    // can still go out, which the stream's own time-out (it closes the socket) would not allow.
    // Each deadline has its number: an expiry already queued when the read it guarded
    // ended (cancel comes too late for it) finds a newer number and leaves the next read be.
    void Arm(std::chrono::milliseconds after)
    {
        m_timedOut = false;
        const std::uint64_t deadline = ++m_deadline;
        m_timer.expires_after(after);
        m_timer.async_wait([weak = this->weak_from_this(), deadline](beast::error_code ec) {
            if (ec)
                return;
            if (auto self = weak.lock(); self && self->m_deadline == deadline && self->m_state != State::Closing) {
                self->m_timedOut = true;
                self->Cancel();
            }
        });
    }

    void Disarm()
    {
        ++m_deadline;
        m_timer.cancel();
    }

    void NextRequest()
    {
        if (m_buffer.size() > 0)
            return ReadHeader(); // a pipelined request is already here
        m_state = State::Idle;
        const bool stopping = m_stopAsked || m_svc.stopping;
        Arm(stopping ? std::min(m_svc.options.idleTimeout, m_svc.options.stopIdleGrace) : m_svc.options.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(4096),
                                 [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->Disarm();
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
                                    self->Disarm();
                                    self->OnHeader(ec);
                                });
    }

    void OnHeader(beast::error_code ec)
    {
        if (ec)
            return Refuse(ec);
        if (const Refusal r = CheckHeader(m_parser->get(), m_svc.options.maxHeaderFields); r.status)
            return Fail(r.status, r.erro);
        if (m_parser->is_done())
            return Dispatch();
        m_state = State::Body;
        Arm(m_svc.options.bodyTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->Disarm();
                             if (ec)
                                 return self->Refuse(ec);
                             self->Dispatch();
                         });
    }

    // A request that could not be read: its reply, or nothing when the client left or the
    // service stops.
    void Refuse(beast::error_code ec)
    {
        if (m_timedOut && m_stopAsked)
            return Close();
        if (m_timedOut)
            Count(Refused::ReadTimeout);
        const Refusal r = RefusalOfRead(ec, m_timedOut);
        if (!r.status)
            return Close();
        Fail(r.status, r.erro);
    }

    // Replies to a request that breaks a limit, then closes: the rest of it is dropped unparsed.
    void Fail(unsigned status, const char* erro)
    {
        auto res = JsonResponse(status, ErrorBody(erro), 11, false);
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
        if (m_path == "/healthz" || m_path == "/readyz")
            return Health(*req);
        if (const std::string package = PackageName(m_path); !package.empty())
            return ServePackage(*req, package);
        // The key header's name in any letter case, as HTTP has it.
        std::string key(req->base()["X-APP-KEY"]);
        // Answers that need only memory go out from here; anything else asks the database on
        // the database threads and comes back to this connection's I/O thread.
        std::optional<ApiResponse> fromMemory;
        try {
            fromMemory = m_svc.api.HandleFromMemory(m_method, m_path, key, req->body(), m_address);
        } catch (const std::exception&) {
            // Handle, below, gives the error its reply.
        }
        if (fromMemory)
            return Reply(std::move(*fromMemory));
        ServiceMetrics* metrics = m_svc.options.metrics;
        if (metrics)
            metrics->DbQueued();
        asio::post(*m_svc.dbPool, [self = this->shared_from_this(), req, key = std::move(key), queued = Clock::now(),
                                   metrics] {
            ApiResponse r;
            if (metrics)
                metrics->DbStarted(Clock::now() - queued);
            try {
                // Behind a database that stopped answering, the queue only grows: what waited
                // past the limit is not made to wait for its own turn too.
                if (Clock::now() - queued > self->m_svc.options.dbQueueLimit) {
                    r = {503, ErrorBody("BANCO_INDISPONIVEL")};
                    if (metrics)
                        metrics->Unavailable(DbUnavailable::QueueLimit);
                } else {
                    r = self->m_svc.api.Handle(self->m_method, self->m_path, key, req->body(), self->m_address);
                    if (metrics && r.status == 503)
                        metrics->Unavailable(DbUnavailable::Database);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "velmora-api: erro interno: %s\n", Printable(e.what()).c_str());
                r = {500, ErrorBody("ERRO_INTERNO")};
            }
            asio::post(self->m_stream.get_executor(), [self, r = std::move(r)]() mutable { self->Reply(std::move(r)); });
        });
    }

    void Reply(ApiResponse r)
    {
        auto res = JsonResponse(static_cast<unsigned>(r.status), std::move(r.body), m_version, m_keepAlive);
        if (r.retryAfter > 0)
            res->set(http::field::retry_after, std::to_string(r.retryAfter));
        if (r.status == 405)
            res->set(http::field::allow, "POST"); // every endpoint takes POST alone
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
        if (ec == beast::error::timeout)
            Count(Refused::WriteTimeout);
        if (ec)
            return CloseNow(); // the reply did not get out whole: nothing left to protect
        if (!keepAlive)
            return Close();
        NextRequest();
    }

    // For load balancers: no key, nothing written. /healthz answers while the process
    // serves; /readyz while it can answer the programs too.
    void Health(const http::request<http::string_body>& req)
    {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = JsonResponse(405, ErrorBody("METODO_NAO_PERMITIDO"), m_version, m_keepAlive);
            res->set(http::field::allow, "GET, HEAD");
            return Write(std::move(res));
        }
        if (m_path == "/healthz")
            return HealthReply(true, "");
        m_svc.readiness->Check([weak = this->weak_from_this()](bool ready, const std::string& why) {
            // A kept answer comes back at once on this connection's own thread: replied
            // to there, not queued behind the thread's other work.
            if (auto self = weak.lock())
                asio::dispatch(self->m_stream.get_executor(), [self, ready, why] { self->HealthReply(ready, why); });
        });
    }

    void HealthReply(bool ready, const std::string& why)
    {
        auto res = std::make_shared<http::response<http::string_body>>(ready ? http::status::ok
                                                                             : http::status::service_unavailable,
                                                                       m_version);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set(http::field::cache_control, "no-store");
        res->body() = (ready ? std::string("ok") : why) + "\n";
        res->keep_alive(m_keepAlive);
        res->prepare_payload();
        if (m_head)
            res->body().clear();
        Write(std::move(res));
    }

    void ServePackage(const http::request<http::string_body>& req, const std::string& name)
    {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = JsonResponse(405, ErrorBody("METODO_NAO_PERMITIDO"), m_version, m_keepAlive);
            res->set(http::field::allow, "GET, HEAD");
            return Write(std::move(res));
        }
        // Opened on the file threads: an open or read that stalls holds one of them, not
        // this connection's I/O thread. A file body (beast's file_body) would read on this
        // thread, and a regular file has no non-blocking read to wait for instead.
        m_state = State::Working;
        const bool get = req.method() == http::verb::get;
        asio::post(*m_svc.filePool, [self = this->shared_from_this(), path = m_svc.store.PackageDir() + "/" + name,
                                     range = std::string(req[http::field::range]), get] {
            platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
                fd.reset();
            const auto size = static_cast<std::uint64_t>(fd ? st.st_size : 0);
            asio::post(self->m_stream.get_executor(), [self, fd = std::make_shared<platform::UniqueFd>(std::move(fd)),
                                                        size, range, get] {
                self->SendPackage(std::move(*fd), size, range, get);
            });
        });
    }

    void SendPackage(platform::UniqueFd file, std::uint64_t size, const std::string& rangeHeader, bool get)
    {
        m_file = std::move(file);
        if (!m_file)
            return Write(JsonResponse(404, ErrorBody("NAO_ENCONTRADO"), m_version, m_keepAlive));
        const ByteRange range = RangeFor(rangeHeader, size);
        if (range.status == 416) {
            m_file.reset();
            auto res = JsonResponse(416, ErrorBody("FAIXA_INVALIDA"), m_version, m_keepAlive);
            res->set(http::field::content_range, "bytes */" + std::to_string(size));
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
        m_package->body().more = get && range.length > 0;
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
            if (self->m_windowBytes < floor) {
                self->Count(Refused::SlowDownload);
                return self->Abort();
            }
            self->m_windowBytes = 0;
            self->NextWindow(download);
        });
    }

    // The package in pieces through a fixed buffer: a large one is never held whole. Each
    // piece is read on the file threads and written from here.
    void SendChunk()
    {
        if (m_remaining == 0) {
            m_package->body().data = nullptr;
            m_package->body().size = 0;
            m_package->body().more = false;
            return WriteChunk();
        }
        m_chunk.resize(kPackageChunk);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, m_chunk.size()));
        // The buffer and the descriptor are this read's alone until it reports back: no
        // write is under way meanwhile, and only the end of one lets them go.
        asio::post(*m_svc.filePool, [self = this->shared_from_this(), fd = m_file.get(), data = m_chunk.data(), want,
                                     offset = m_offset] {
            const ssize_t n = ::pread(fd, data, want, static_cast<off_t>(offset));
            asio::post(self->m_stream.get_executor(), [self, n] { self->OnChunkRead(n); });
        });
    }

    void OnChunkRead(ssize_t n)
    {
        if (n <= 0)
            return EndPackage(asio::error::make_error_code(asio::error::eof)); // file shrank: cut
        m_offset += static_cast<std::uint64_t>(n);
        m_remaining -= static_cast<std::uint64_t>(n);
        m_package->body().data = m_chunk.data();
        m_package->body().size = static_cast<std::size_t>(n);
        m_package->body().more = m_remaining > 0;
        WriteChunk();
    }

    void WriteChunk()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.writeTimeout);
        http::async_write(m_stream, *m_serializer, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->m_windowBytes += n;
            if (self->m_svc.options.metrics)
                self->m_svc.options.metrics->PackageBytes(n);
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
        Disarm();
        beast::get_lowest_layer(m_stream).expires_never();
        // A stop waits on no client that keeps its end open: a client that read its reply
        // closes long before this.
        const bool stopping = m_stopAsked || m_svc.stopping;
        m_closeTimer.expires_after(stopping ? std::min(m_svc.options.lingerTime, m_svc.options.stopIdleGrace)
                                            : m_svc.options.lingerTime);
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
        Disarm();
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
    std::shared_ptr<ssl::context> m_tls;
    Stream m_stream;
    asio::steady_timer m_timer, m_closeTimer, m_rateTimer;
    beast::flat_buffer m_buffer{16 * 1024 + 4096};
    std::optional<http::request_parser<http::string_body>> m_parser;
    State m_state = State::Idle;
    std::uint64_t m_deadline = 0; // the number of the read deadline armed last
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

std::shared_ptr<SessionBase> StartSession(HttpService::Impl& svc, std::uint64_t id, const std::string& address,
                                          tcp::socket socket)
{
    if (auto tls = svc.tls.Current()) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(svc, id, address, std::move(tls),
                                                                                 std::move(socket));
        s->Start();
        return s;
    }
    auto s = std::make_shared<Session<beast::tcp_stream>>(svc, id, address, nullptr, std::move(socket));
    s->Start();
    return s;
}

} // namespace velmora::server
