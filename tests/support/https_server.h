// A small HTTPS server for the clients' tests. It records each request as it came on the
// wire (headers in their order, body bytes) and answers as the test says, misbehaviour
// included: silence, a stall in the middle of a body, a close without a reply, a body that
// trickles in a byte at a time, a body that never ends.
#pragma once

#include "tests/support/test_ca.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testsupport {

struct HttpRequestRecord {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers; // wire order and spelling
    std::string body;
    std::string Header(const std::string& name) const; // case-insensitive, "" when absent
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers the program chose: all but Host and Content-Length, which HTTP itself needs.
HeaderList OwnHeaders(const HttpRequestRecord& req);

struct HttpResponseSpec {
    // Trickle: the body one byte at a time, trickleMs apart. Endless: a Content-Length of
    // a terabyte, then the body (or 16 KiB of filler) over and over, trickleMs apart, until
    // the client leaves.
    // CutShort: the Content-Length of the whole body, stallAfter of its bytes, then a clean close.
    enum class Action { Respond, Silent, CloseWithoutReply, StallInBody, Trickle, Endless, CutShort };
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length is added
    std::string body;
    // Respond: the body is this file's content instead, sent in chunks (Transfer-Encoding:
    // chunked, no Content-Length)
    std::string bodyFile;
    Action action = Action::Respond;
    std::size_t stallAfter = 0; // StallInBody: body bytes sent before the silence
    int trickleMs = 1000;       // Trickle, Endless: the pause before each piece

    static HttpResponseSpec Json(const std::string& body, int status = 200);
    static HttpResponseSpec Redirect(const std::string& location, int status = 302, const std::string& body = "");
};

class TestHttpsServer {
public:
    using Handler = std::function<HttpResponseSpec(const HttpRequestRecord&)>;

    TestHttpsServer(CertFiles cert, Handler handler);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // silentHandshake: accept TCP connections and never answer the TLS handshake.
    bool Start(std::string& err, bool silentHandshake = false);
    int Port() const { return m_port; }
    std::string Url(const std::string& path = "", const std::string& host = "localhost") const;
    std::vector<HttpRequestRecord> Requests() const;
    void SetHandler(Handler handler);
    // Trickled or endless bodies the client stopped reading before their end.
    int Abandoned() const { return m_abandoned; }
    // Body bytes sent by the Trickle and Endless answers so far.
    std::uint64_t PacedBytes() const { return m_pacedBytes; }

private:
    void Serve();
    void HandleConnection(int fd);
    bool WaitForStop(int fd);
    void SendPaced(void* ssl, int fd, const std::string& head, const HttpResponseSpec& res);

    CertFiles m_cert;
    Handler m_handler;
    bool m_silentHandshake = false;
    void* m_ctx = nullptr; // SSL_CTX
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<HttpRequestRecord> m_requests;
    std::atomic<int> m_abandoned{0};
    std::atomic<std::uint64_t> m_pacedBytes{0};
};

// A loopback port with nothing listening on it (connections are refused).
int ClosedPort();

} // namespace velmora::testsupport
