// The dashboard's requests and its HTTPS listener (Boost.Beast over Asio and OpenSSL).
#include "server/painel_http.h"

#include "package/package_crypto.h"
#include "server/painel_page.h"
#include "server/db.h"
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

std::string LocalText(std::int64_t t, const char* format)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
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
        if (!read)
            return Notice(405, "Método não aceito", "Esta página só é lida.");
        std::lock_guard lock(m_pageMutex);
        return {200, WithToken(Page(), session->csrf), "", ""};
    }
    if (path == "/pausar" || path == "/retomar" || path == "/retirar" || path == "/percentual") {
        if (r.method != "POST")
            return Notice(405, "Método não aceito", "Use o formulário do painel.");
        return Change(r, path, *session);
    }
    return Notice(404, "Não encontrado", "Esta página não existe no painel.");
}

const std::vector<std::string>& PainelHandler::Page()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_page || now >= m_pageUntil) {
        m_page = RenderPainelParts(m_painel.Snapshot(LocalText(m_clock() - 86400 * (kPainelDays - 1), "%Y-%m-%d")));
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
                   LocalText(m_clock(), "%Y-%m-%d %H:%M:%S"));
    {
        std::lock_guard lock(m_pageMutex);
        m_page.reset();
    }
    return {303, RenderNotice("Painel", "Feito."), "/#atualizacao-" + id, ""};
}

// One connection: TLS, then requests in order on the painel's one thread.
struct PainelService::Impl {
    Impl(Store& s, PainelOptions o) : store(s), options(std::move(o)) {}
    Store& store;
    PainelOptions options;
    std::unique_ptr<PainelStore> painel;
    std::unique_ptr<PainelHandler> handler;
    std::atomic<int> connections{0};
    asio::io_context ioc{1};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    int port = 0;

    void Accept();
};

namespace {

class PainelConnection : public std::enable_shared_from_this<PainelConnection> {
public:
    PainelConnection(PainelService::Impl& svc, tcp::socket socket)
        : m_svc(svc), m_stream(std::move(socket), *svc.tls)
    {
        ++m_svc.connections;
    }
    ~PainelConnection() { --m_svc.connections; }

    void Start()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.timeout);
        m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->Read();
        });
    }

private:
    void Read()
    {
        m_parser.emplace();
        m_parser->header_limit(16 * 1024);
        m_parser->body_limit(16 * 1024);
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.timeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == http::error::header_limit || ec == http::error::body_limit)
                return self->Reply({413, RenderNotice("Pedido grande demais", "Pedido grande demais."), "", ""}, false,
                                   false);
            if (ec)
                return self->Close();
            self->OnRequest();
        });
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
            std::fprintf(stderr, "velmora-api: painel: %s\n", e.what());
            res = {500, RenderNotice("Erro interno", "O painel não pôde responder. Veja o registro do serviço."), "", ""};
        }
        Reply(std::move(res), req.keep_alive(), req.method() == http::verb::head);
    }

    void Reply(PainelResponse r, bool keepAlive, bool head)
    {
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
        m_res->keep_alive(keepAlive);
        m_res->body() = std::move(r.body);
        m_res->prepare_payload();
        if (head)
            m_res->body().clear(); // the length stays that of the page
        beast::get_lowest_layer(m_stream).expires_after(m_svc.options.timeout);
        http::async_write(m_stream, *m_res, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            if (keepAlive)
                return self->Read();
            self->Close();
        });
    }

    void Close()
    {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_stream).socket().close(ignored);
        });
    }

    PainelService::Impl& m_svc;
    beast::ssl_stream<beast::tcp_stream> m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_res;
};

} // namespace

void PainelService::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (!ec) {
            if (connections >= options.maxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<PainelConnection>(*this, std::move(socket))->Start();
            }
        }
        Accept();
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
                            "endereço inválido para o painel: ", "não foi possível escutar o painel em "};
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
    });
}

void PainelService::Stop()
{
    Impl& s = *m_impl;
    if (!s.thread.joinable())
        return;
    asio::post(s.ioc, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.ioc.stop();
    });
    s.thread.join();
}

} // namespace velmora::server
