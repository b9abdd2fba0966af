// The test HTTPS server on OpenSSL, one thread per connection.
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmora::testsupport {
namespace {

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

bool ReadRequest(SSL* ssl, HttpRequestRecord& req)
{
    std::string data;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    req.body = data.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    std::size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    while (req.body.size() < length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAll(SSL* ssl, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string HttpRequestRecord::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return "";
}

HeaderList OwnHeaders(const HttpRequestRecord& req)
{
    HeaderList own;
    for (const auto& h : req.headers)
        if (h.first != "Host" && h.first != "Content-Length")
            own.push_back(h);
    return own;
}

HttpResponseSpec HttpResponseSpec::Json(const std::string& body, int status)
{
    HttpResponseSpec r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = body;
    return r;
}

HttpResponseSpec HttpResponseSpec::Redirect(const std::string& location, int status, const std::string& body)
{
    HttpResponseSpec r;
    r.status = status;
    r.reason = status == 301 ? "Moved Permanently" : "Found";
    r.headers = {{"Location", location}};
    r.body = body;
    return r;
}

TestHttpsServer::TestHttpsServer(CertFiles cert, Handler handler)
    : m_cert(std::move(cert)), m_handler(std::move(handler))
{
}

TestHttpsServer::~TestHttpsServer()
{
    if (m_thread.joinable()) {
        char b = 1;
        (void)!::write(m_stopPipe[1], &b, 1);
        m_thread.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& t : connections)
        t.join();
    for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
    if (m_ctx)
        SSL_CTX_free(Ctx(m_ctx));
}

bool TestHttpsServer::Start(std::string& err, bool silentHandshake)
{
    m_silentHandshake = silentHandshake;
    // A client that gave up must not kill the test process when the server writes.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    m_ctx = ctx;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, m_cert.certPem.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx, m_cert.keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        err = "TLS set-up failed";
        return false;
    }
    if (!ListenOnLoopback(64, m_listenFd, m_port, m_stopPipe, err))
        return false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

std::string TestHttpsServer::Url(const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(m_port) + path;
}

std::vector<HttpRequestRecord> TestHttpsServer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void TestHttpsServer::SetHandler(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

bool TestHttpsServer::WaitForStop(int fd)
{
    pollfd fds[2] = {{m_stopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return true;
        if (fds[0].revents)
            return true;
        if (fds[1].revents) {
            // The client gave up: drain and see whether it closed.
            char buf[512];
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                return false;
        }
    }
}

void TestHttpsServer::SendPaced(void* tls, int fd, const std::string& head, const HttpResponseSpec& res)
{
    SSL* ssl = static_cast<SSL*>(tls);
    if (!WriteAll(ssl, head))
        return;
    const bool endless = res.action == HttpResponseSpec::Action::Endless;
    const std::string piece = !endless ? "" : res.body.empty() ? std::string(16384, ' ') : res.body;
    // A client that stops reading without leaving ends the answer after a while.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (std::size_t sent = 0; endless || sent < res.body.size();) {
        pollfd fds[2] = {{m_stopPipe[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
        const int n = ::poll(fds, 2, res.trickleMs);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return; // the server stops
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            ++m_abandoned;
            return;
        }
        const std::string data = endless ? piece : res.body.substr(sent, 1);
        if (!WriteAll(ssl, data)) {
            ++m_abandoned;
            return;
        }
        sent += data.size();
        m_pacedBytes += data.size();
    }
    SSL_shutdown(ssl);
}

void TestHttpsServer::Serve()
{
    for (int fd; (fd = AcceptUnlessStopped(m_listenFd, m_stopPipe[0])) >= 0;) {
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] { HandleConnection(fd); });
    }
}

void TestHttpsServer::HandleConnection(int fd)
{
    if (m_silentHandshake) {
        WaitForStop(fd);
        ::close(fd);
        return;
    }
    SSL* ssl = SSL_new(Ctx(m_ctx));
    SSL_set_fd(ssl, fd);
    HttpRequestRecord req;
    if (SSL_accept(ssl) == 1 && ReadRequest(ssl, req)) {
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(req);
            handler = m_handler;
        }
        HttpResponseSpec res = handler(req);
        using Action = HttpResponseSpec::Action;
        if (res.action == Action::Silent) {
            WaitForStop(fd);
        } else if (res.action != Action::CloseWithoutReply) {
            std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
            for (const auto& [n, v] : res.headers)
                head += n + ": " + v + "\r\n";
            if (!res.bodyFile.empty()) {
                std::ifstream file(res.bodyFile, std::ios::binary);
                bool sent = WriteAll(ssl, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
                std::string piece(1 << 20, '\0');
                for (std::streamsize n; sent && (n = file.read(piece.data(), static_cast<std::streamsize>(piece.size())).gcount()) > 0;) {
                    char size[24];
                    std::snprintf(size, sizeof size, "%zx\r\n", static_cast<std::size_t>(n));
                    sent = WriteAll(ssl, size + piece.substr(0, static_cast<std::size_t>(n)) + "\r\n");
                }
                if (sent && WriteAll(ssl, "0\r\n\r\n"))
                    SSL_shutdown(ssl);
                SSL_free(ssl);
                ::close(fd);
                return;
            }
            const bool endless = res.action == Action::Endless;
            head += "Content-Length: " + (endless ? std::string("1099511627776") : std::to_string(res.body.size()))
                    + "\r\nConnection: close\r\n\r\n";
            if (res.action == Action::Trickle || endless) {
                SendPaced(ssl, fd, head, res);
            } else if (res.action == Action::StallInBody) {
                WriteAll(ssl, head + res.body.substr(0, res.stallAfter));
                WaitForStop(fd);
            } else if (res.action == Action::CutShort) {
                if (WriteAll(ssl, head + res.body.substr(0, res.stallAfter)))
                    SSL_shutdown(ssl);
            } else {
                WriteAll(ssl, head + res.body);
                SSL_shutdown(ssl);
            }
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

int ClosedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace velmora::testsupport
