// The dashboard's requests and its HTTPS listener (Boost.Beast over Asio and OpenSSL).
#include "server/painel_http.h"

#include "package/package_crypto.h"
#include "server/painel_page.h"
#include "server/db.h"
#include "server/log_text.h"
#include "server/rate_limit.h"
#include "server/tls_listener.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const char* const kHowToSignIn = "Para entrar, gere um link de acesso no servidor com \"velmora-api painel-link "
                                 "--db ARQ --url URL\" e abra-o neste navegador. Cada link vale uma vez, por 10 "
                                 "minutos.";

std::string RandomToken()
{
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw DbError("sem fonte de números aleatórios");
    return package::HexLower(raw, sizeof raw);
}

bool IsToken(const std::string& t)
{
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "YYYY-MM-DD" of t in UTC, as the summaries count days.
std::string UtcDay(std::int64_t t)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string UrlDecode(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0
                   && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// application/x-www-form-urlencoded (and query strings); a name given twice keeps its first value.
std::map<std::string, std::string> ParseForm(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('&', at), text.size());
        const std::string pair = text.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        if (!pair.empty())
            out.emplace(UrlDecode(pair.substr(0, eq)), eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1)));
        at = end + 1;
    }
    return out;
}

std::string CookieValue(const std::string& header, const std::string& name)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        if (part.rfind(name + "=", 0) == 0)
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A form sent by a page of another site is refused whatever it carries. Browsers name the
// page's origin (and its site); a client that names neither is judged by the token alone.
bool FromThisOrigin(const PainelRequest& r)
{
    if (r.host.empty())
        return false;
    const std::string self = "https://" + r.host;
    if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin")
        return false;
    if (!r.origin.empty())
        return r.origin == self;
    if (!r.referer.empty())
        return r.referer == self || r.referer.rfind(self + "/", 0) == 0;
    return true;
}

PainelResponse Notice(int status, const std::string& title, const std::string& text)
{
    return {status, RenderNotice(title, text), "", ""};
}

PainelResponse Unauthorized()
{
    return Notice(401, "Painel: acesso restrito", std::string("Sem sessão aberta. ") + kHowToSignIn);
}

} // namespace

std::string CreatePainelLink(PainelStore& store, const std::string& baseUrl, std::int64_t now)
{
    std::string base = baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string token = RandomToken();
    store.CreateLink(Store::HashKey(token), now, now + kPainelLinkSeconds);
    return base + "/entrar?token=" + token;
}

PainelHandler::PainelHandler(Store& store, PainelStore& painel, Clock clock)
    : m_store(store), m_painel(painel), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

PainelResponse PainelHandler::Handle(const PainelRequest& r)
{
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    const bool read = r.method == "GET" || r.method == "HEAD";
    // Only a GET uses a link up: a HEAD (a link checker, a preview) leaves it as it is.
    if (path == "/entrar" && r.method == "GET")
        return SignIn(query);
    const std::string token = CookieValue(r.cookie, kPainelCookie);
    std::optional<PainelSession> session;
    if (IsToken(token))
        session = m_painel.FindSession(Store::HashKey(token), m_clock());
    if (!session)
        return Unauthorized();
    if (path == "/") {
        if (!read) {
            PainelResponse refused = Notice(405, "Método não aceito", "Esta página só é lida.");
            refused.allow = "GET, HEAD";
            return refused;
        }
        const std::string before = ParseForm(query)["antes"];
        std::int64_t older = 0;
        if (!before.empty()) {
            if (before.size() > 18 || before.find_first_not_of("0123456789") != std::string::npos)
                return Notice(400, "Pedido recusado", "Número de atualização inválido.");
            older = std::stoll(before);
        }
        return {200, WithToken(Page(older), session->csrf), "", ""};
    }
    if (path == "/pausar" || path == "/retomar" || path == "/retirar" || path == "/percentual") {
        if (r.method != "POST") {
            PainelResponse refused = Notice(405, "Método não aceito", "Use o formulário do painel.");
            refused.allow = "POST";
            return refused;
        }
        return Change(r, path, *session);
    }
    return Notice(404, "Não encontrado", "Esta página não existe no painel.");
}

std::vector<std::string> PainelHandler::Page(std::int64_t before)
{
    const std::string since = UtcDay(m_clock() - 86400 * (kPainelDays - 1));
    if (before > 0)
        return RenderPainelParts(m_painel.Snapshot(since, before));
    std::lock_guard lock(m_pageMutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_page || now >= m_pageUntil) {
        m_page = RenderPainelParts(m_painel.Snapshot(since, 0));
        m_pageUntil = now + std::chrono::seconds(1);
    }
    return *m_page;
}

PainelResponse PainelHandler::SignIn(const std::string& query)
{
    const std::string token = ParseForm(query)["token"];
    const std::int64_t now = m_clock();
    std::optional<std::int64_t> link;
    const std::string session = RandomToken(), csrf = RandomToken();
    if (IsToken(token))
        link = m_painel.RedeemLink(Store::HashKey(token), now, Store::HashKey(session), csrf, now + kPainelSessionSeconds);
    if (!link)
        return Notice(401, "Painel: link recusado",
                      std::string("Este link de acesso não vale: já foi usado, expirou ou não existe. ") + kHowToSignIn);
    PainelResponse r{303, RenderNotice("Painel", "Sessão aberta."), "/", ""};
    r.setCookie = std::string(kPainelCookie) + "=" + session + "; Path=/; Max-Age=" + std::to_string(kPainelSessionSeconds)
                + "; HttpOnly; Secure; SameSite=Strict";
    return r;
}

PainelResponse PainelHandler::Change(const PainelRequest& r, const std::string& path, const PainelSession& session)
{
    const char* const refused = "Pedido recusado";
    if (!FromThisOrigin(r))
        return Notice(403, refused, "O formulário não veio de uma página deste painel.");
    auto form = ParseForm(r.body);
    if (!SameText(form["csrf"], session.csrf))
        return Notice(403, refused, "O formulário não traz o código desta sessão. Recarregue o painel e tente de novo.");
    const std::string& id = form["update_id"];
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
        return Notice(400, refused, "Número de atualização inválido.");
    const std::int64_t updateId = std::stoll(id);
    std::int64_t percent = 0;
    RolloutChange change = RolloutChange::Pause;
    std::string acao;
    if (path == "/percentual") {
        if (!ParsePercent(form["percentual"], percent) || percent <= 0)
            return Notice(400, refused, "O percentual deve ser acima de 0 e até 100, com até quatro casas decimais.");
        change = RolloutChange::Percent;
        acao = "percentual " + FormatPercent(percent) + "%";
    } else if (path == "/pausar") {
        acao = "pausar";
    } else if (path == "/retomar") {
        change = RolloutChange::Resume;
        acao = "retomar";
    } else {
        change = RolloutChange::Withdraw;
        acao = "retirar";
    }
    std::string now;
    try {
        now = m_store.ChangeRollout(updateId, change, percent);
    } catch (const DbError& e) {
        return Notice(409, "Alteração não feita", e.what());
    }
    m_painel.Audit(session.linkId, "atualização " + id + ": " + acao + " (agora " + now + ")",
                   m_clock());
    {
        std::lock_guard lock(m_pageMutex);
        m_page.reset();
    }
    return {303, RenderNotice("Painel", "Feito."), "/#atualizacao-" + id, ""};
}

struct PainelConnectionBase {
    virtual ~PainelConnectionBase() = default;
    virtual void OnServiceStop() = 0;
};

// The listener: everything runs on the painel's one thread, so nothing here needs a lock.
struct PainelService::Impl {
    Impl(Store& s, PainelOptions o) : store(s), options(std::move(o)) {}
    Store& store;
    PainelOptions options;
    // What the connections' handlers read is declared before the context, and so
    // outlives the handlers the context destroys when it goes.
    std::unique_ptr<PainelStore> painel;
    std::unique_ptr<PainelHandler> handler;
    ConnectionCount counts;
    std::map<std::uint64_t, std::weak_ptr<PainelConnectionBase>> open;
    std::uint64_t nextConnection = 0;
    TlsCertificates tls;
    bool stopping = false;
    bool finished = false; // the thread is done: the context may be going away
    int port = 0;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer graceTimer{ioc};
    std::thread thread;

    void Accept();
    void OnAccepted(beast::error_code ec, tcp::socket socket);
    void Leave(std::uint64_t id, const std::string& client);
    void BeginStop();
};

namespace {

// Requests in flight at Stop get this long.
constexpr std::chrono::milliseconds kStopGrace{1500};
constexpr std::size_t kPainelBodyBytes = 16 * 1024; // the forms are a few fields

// One connection: TLS, then requests in order under the API's limits (http_rules.h), each
// refusal answered as the API answers it, and a lingering close.
class PainelConnection : public PainelConnectionBase, public std::enable_shared_from_this<PainelConnection> {
public:
    PainelConnection(PainelService::Impl& svc, std::uint64_t id, std::string client, tcp::socket socket)
        : m_svc(svc), m_id(id), m_client(std::move(client)), m_tls(svc.tls.Current()),
          m_stream(std::move(socket), *m_tls),
          m_timer(m_stream.get_executor()), m_closeTimer(m_stream.get_executor())
    {
    }
    ~PainelConnection() override { m_svc.Leave(m_id, m_client); }

    void Start()
    {
        Arm(m_svc.options.handshakeTimeout);
        m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            self->Disarm();
            if (ec)
                return self->CloseNow();
            self->NextRequest();
        });
    }

    void OnServiceStop() override
    {
        m_stopAsked = true;
        if (m_state == State::Idle || m_state == State::Header)
            Cancel(); // only waits end here: a request being answered is finished
    }

private:
    enum class State { Idle, Header, Body, Writing, Closing };

    tcp::socket& Socket() { return beast::get_lowest_layer(m_stream).socket(); }
    void Cancel()
    {
        beast::error_code ignored;
        Socket().cancel(ignored);
    }
    // The read deadline, as the API's: its expiry cancels the read so that a 408 can go
    // out; a numbered deadline, so that an expiry already queued leaves the next read be.
    void Arm(std::chrono::milliseconds after)
    {
        m_timedOut = false;
        const std::uint64_t deadline = ++m_deadline;
        m_timer.expires_after(after);
        m_timer.async_wait([weak = weak_from_this(), deadline](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->m_deadline != deadline || self->m_state == State::Closing)
                return;
            self->m_timedOut = true;
            self->Cancel();
        });
    }
    void Disarm()
    {
        ++m_deadline;
        m_timer.cancel();
    }

    void NextRequest()
    {
        if (m_stopAsked || m_svc.stopping)
            return Close();
        if (m_buffer.size() > 0)
            return ReadHeader(); // pipelined
        m_state = State::Idle;
        Arm(m_svc.options.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->Disarm();
            if (ec)
                return self->Close();
            self->m_buffer.commit(n);
            self->ReadHeader();
        });
    }

    void ReadHeader()
    {
        m_state = State::Header;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_svc.options.maxHeaderBytes));
        m_parser->body_limit(kPainelBodyBytes);
        Arm(m_svc.options.headerTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->Disarm();
            self->OnHeader(ec);
        });
    }

    void OnHeader(beast::error_code ec)
    {
        if (ec)
            return Refuse(ec);
        if (const Refusal r = CheckHeader(m_parser->get(), m_svc.options.maxHeaderFields); r.status)
            return Fail(r.status);
        if (m_parser->is_done())
            return OnRequest();
        m_state = State::Body;
        Arm(m_svc.options.bodyTimeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->Disarm();
            if (ec)
                return self->Refuse(ec);
            self->OnRequest();
        });
    }

    void Refuse(beast::error_code ec)
    {
        if (m_timedOut && m_stopAsked)
            return Close();
        const Refusal r = RefusalOfRead(ec, m_timedOut);
        if (!r.status)
            return Close();
        Fail(r.status);
    }

    // The API's refusal, as a page; the connection is closed after it.
    void Fail(unsigned status)
    {
        const char* title = status == 408 ? "Tempo esgotado"
                          : status == 413 ? "Pedido grande demais"
                          : status == 431 ? "Cabeçalho grande demais"
                                          : "Pedido inválido";
        Reply({static_cast<int>(status), RenderNotice(title, std::string(title) + "."), "", ""}, false, false);
    }

    void OnRequest()
    {
        const auto& req = m_parser->get();
        PainelRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.host = std::string(req[http::field::host]);
        r.cookie = std::string(req[http::field::cookie]);
        r.origin = std::string(req[http::field::origin]);
        r.referer = std::string(req[http::field::referer]);
        r.secFetchSite = std::string(req["Sec-Fetch-Site"]);
        r.contentType = std::string(req[http::field::content_type]);
        r.body = req.body();
        PainelResponse res;
        try {
            res = m_svc.handler->Handle(r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-api: painel: %s\n", Printable(e.what()).c_str());
            res = {500, RenderNotice("Erro interno", "O painel não pôde responder. Veja o registro do serviço."), "", ""};
        }
        Reply(std::move(res), req.keep_alive(), req.method() == http::verb::head);
    }

    void Reply(PainelResponse r, bool keepAlive, bool head)
    {
        m_state = State::Writing;
        keepAlive = keepAlive && !m_stopAsked && !m_svc.stopping;
        m_res.emplace(static_cast<http::status>(r.status), 11);
        m_res->set(http::field::content_type, "text/html; charset=utf-8");
        m_res->set(http::field::cache_control, "no-store");
        m_res->set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                                              "frame-ancestors 'none'; base-uri 'none'");
        m_res->set("X-Content-Type-Options", "nosniff");
        m_res->set("X-Frame-Options", "DENY");
        m_res->set("Referrer-Policy", "same-origin");
        if (!r.location.empty())
            m_res->set(http::field::location, r.location);
        if (!r.setCookie.empty())
            m_res->set(http::field::set_cookie, r.setCookie);
        if (!r.allow.empty())
            m_res->set(http::field::allow, r.allow);
        m_res->keep_alive(keepAlive);
        m_res->body() = std::move(r.body);
        m_res->prepare_payload();
        if (head)
            m_res->body().clear(); // the length stays that of the page
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.writeTimeout);
        http::async_write(m_stream, *m_res, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            beast::get_lowest_layer(self->m_stream).expires_never();
            self->m_res.reset();
            if (ec)
                return self->CloseNow();
            if (keepAlive)
                return self->NextRequest();
            self->Close();
        });
    }

    // The API's lingering close: our close_notify, then FIN, then what the client still
    // sends is dropped unread for a bounded time and amount, so that the reply is not
    // destroyed by a reset before the client reads it.
    void Close()
    {
        if (m_state == State::Closing)
            return;
        m_state = State::Closing;
        Disarm();
        m_closeTimer.expires_after(m_svc.options.lingerTime);
        m_closeTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->CloseNow();
        });
        SSL* ssl = m_stream.native_handle();
        ::SSL_set_shutdown(ssl, ::SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->Socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->Drain(0);
        });
    }

    void Drain(std::size_t dropped)
    {
        if (dropped >= m_svc.options.lingerBytes)
            return CloseNow();
        m_buffer.clear();
        Socket().async_read_some(m_buffer.prepare(4096), [self = shared_from_this(), dropped](beast::error_code ec,
                                                                                                std::size_t n) {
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

    PainelService::Impl& m_svc;
    std::uint64_t m_id;
    std::string m_client;
    std::shared_ptr<ssl::context> m_tls; // the pair it started with, kept past a reload
    beast::ssl_stream<beast::tcp_stream> m_stream;
    asio::steady_timer m_timer, m_closeTimer;
    beast::flat_buffer m_buffer{16 * 1024 + 4096};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_res;
    State m_state = State::Idle;
    std::uint64_t m_deadline = 0;
    bool m_timedOut = false, m_stopAsked = false;
};

} // namespace

void PainelService::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { OnAccepted(ec, std::move(socket)); });
}

void PainelService::Impl::OnAccepted(beast::error_code ec, tcp::socket socket)
{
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
    beast::error_code ignored;
    const std::string client = ClientOfAddress(socket.remote_endpoint(ignored).address().to_string());
    if (!counts.Admit(client, options.maxConnections, options.maxConnectionsPerAddress)) {
        socket.close(ignored); // past a cap: refused at once
        return Accept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    const std::uint64_t id = ++nextConnection;
    auto connection = std::make_shared<PainelConnection>(*this, id, client, std::move(socket));
    open[id] = connection;
    connection->Start();
    Accept();
}

void PainelService::Impl::Leave(std::uint64_t id, const std::string& client)
{
    open.erase(id);
    if (counts.Leave(client) == 0 && stopping && !finished)
        graceTimer.cancel(); // the last one is gone: nothing to wait for
}

void PainelService::Impl::BeginStop()
{
    if (stopping)
        return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    std::vector<std::shared_ptr<PainelConnectionBase>> alive;
    for (auto& [id, weak] : open)
        if (auto c = weak.lock())
            alive.push_back(std::move(c));
    for (auto& c : alive)
        c->OnServiceStop();
    if (open.empty())
        return;
    graceTimer.expires_after(kStopGrace);
    graceTimer.async_wait([this](beast::error_code ec) {
        if (!ec)
            ioc.stop(); // what is still open after the grace is cut
    });
}

PainelService::PainelService(Store& store, PainelOptions options)
    : m_impl(std::make_unique<Impl>(store, std::move(options)))
{
}

PainelService::~PainelService() { Stop(); }

int PainelService::Port() const { return m_impl->port; }

bool PainelService::Bind(std::string& err)
{
    Impl& s = *m_impl;
    const ListenerSpec spec{s.options.host, s.options.port, s.options.certPem, s.options.keyPem, false,
                            "endereço inválido para o painel: ", "não foi possível escutar o painel em ",
                            s.options.sharePort};
    if (!OpenTlsListener(spec, s.acceptor, s.tls, s.port, err))
        return false;
    s.painel = OpenPainelStore(s.options.dbPath);
    s.handler = std::make_unique<PainelHandler>(s.store, *s.painel);
    return true;
}

void PainelService::Start()
{
    Impl& s = *m_impl;
    s.Accept();
    s.thread = std::thread([&s] {
        // Far below the API's threads: a page drawn in a loop takes only the time they leave.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        s.ioc.run();
        s.finished = true;
    });
}

bool PainelService::ReloadCertificate(std::string& err) { return m_impl->tls.Reload(err); }

void PainelService::Stop()
{
    Impl& s = *m_impl;
    if (!s.thread.joinable())
        return;
    asio::post(s.ioc, [&s] { s.BeginStop(); });
    s.thread.join();
}

} // namespace velmora::server
