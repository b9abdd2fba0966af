// libcurl behind PostJson. libcurl's own connect time-out would also cover the TLS
// handshake; here the TCP connection is made in the open-socket callback under the
// connect time-out, and everything after it falls under the read time-out.
#include "http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::net {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct UrlParts {
    std::string scheme, host;
    long port = 0;
};

bool ParseUrl(const std::string& url, UrlParts& parts)
{
    CurlPtr<CURLU> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK)
            return false;
        out = text;
        curl_free(text);
        return true;
    };
    std::string port;
    if (!get(CURLUPART_SCHEME, 0, parts.scheme) || !get(CURLUPART_HOST, 0, parts.host)
        || !get(CURLUPART_PORT, CURLU_DEFAULT_PORT, port))
        return false;
    if (parts.host.size() > 2 && parts.host.front() == '[')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.port = std::strtol(port.c_str(), nullptr, 10);
    return true;
}

// State shared with the callbacks of one transfer.
struct Transfer {
    RequestOptions options;
    Clock::time_point start = Clock::now();
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastBytes = -1;
    bool connectTimedOut = false;
    bool readTimedOut = false;
    bool deadlinePassed = false;
    CURL* curl = nullptr;
    std::string* body = nullptr;       // PostJson: the reply collects here
    const BodySink* sink = nullptr;    // Download: a 200 body streams here
    long refusedStatus = 0;            // Download: a final status other than 200
    bool sinkFailed = false;
};

// Connects the socket under the connect time-out (shared by every address tried).
curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr* addr)
{
    auto* t = static_cast<Transfer*>(data);
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, &addr->addr, addr->addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        const auto deadline = t->start + std::chrono::milliseconds(t->options.connectTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                t->connectTimedOut = true;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n == 0 || (n < 0 && errno == EINTR))
                continue;
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
            }
            break;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    t->lastActivity = Clock::now();
    return fd;
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Ends the transfer when nothing moved for the read time-out.
int Progress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(data);
    const auto now = Clock::now();
    if (t->options.totalTimeoutMs > 0 && now - t->start > std::chrono::milliseconds(t->options.totalTimeoutMs)) {
        t->deadlinePassed = true;
        return 1;
    }
    if (dlnow + ulnow != t->lastBytes) {
        t->lastBytes = dlnow + ulnow;
        t->lastActivity = now;
        return 0;
    }
    if (now - t->lastActivity > std::chrono::milliseconds(t->options.readTimeoutMs)) {
        t->readTimedOut = true;
        return 1;
    }
    return 0;
}

size_t Collect(char* ptr, size_t size, size_t nmemb, void* data)
{
    auto* t = static_cast<Transfer*>(data);
    const size_t n = size * nmemb;
    if (t->body) {
        t->body->append(ptr, n);
        return n;
    }
    // Redirect bodies never get here; any other final answer but 200 is not written.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        t->refusedStatus = status;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!(*t->sink)(ptr, n)) {
        t->sinkFailed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void SetCommonOptions(CURL* curl, Transfer& t, char* errorBuffer)
{
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, t.options.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no CA variable itself.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, SockOpt);
    // After the TCP connection, a silent TLS handshake is bounded like a silent reply.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, t.options.connectTimeoutMs + t.options.readTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
}

bool IsHttps(const std::string& scheme) { return curl_strequal(scheme.c_str(), "https") != 0; }

std::string HostPort(const UrlParts& parts) { return parts.host + ":" + std::to_string(parts.port); }

// The error's own text and its layer, for a failed transfer.
void Classify(CURLcode code, const Transfer& t, const UrlParts& parts, const char* errorBuffer,
              const std::string& effectiveUrl, HttpReply& reply)
{
    const std::string own = *errorBuffer ? errorBuffer : curl_easy_strerror(code);
    reply.layer = ErrorLayer::Http;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        reply.layer = ErrorLayer::Transport;
        reply.error = "Host name resolution for \"" + parts.host + "\" failed.";
        return;
    case CURLE_COULDNT_CONNECT:
        reply.layer = ErrorLayer::Transport;
        reply.error = t.connectTimedOut ? "Connection to " + HostPort(parts) + " timed out."
                                        : "Connect to " + HostPort(parts) + " failed.";
        return;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        reply.error = "Error reading data from socket";
        return;
    case CURLE_TOO_MANY_REDIRECTS:
        reply.error = "Maximum allowed redirects reached : " + std::to_string(t.options.maxRedirects);
        return;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Only a redirect can get here: the first URL was checked before.
        reply.error = SchemeRefusal(effectiveUrl);
        return;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        reply.layer = ErrorLayer::Transport;
        reply.error = own;
        return;
    default:
        reply.error = own;
        return;
    }
}

} // namespace

namespace {

// Runs one transfer with the common settings; method-specific ones come from setup.
HttpReply Perform(const std::string& url, const std::vector<HttpHeader>& headers, const RequestOptions& options,
                  Transfer& t, const std::function<void(CURL*)>& setup)
{
    GlobalInit();
    HttpReply reply;
    UrlParts parts;
    if (!ParseUrl(url, parts) || !IsHttps(parts.scheme)) {
        reply.layer = ErrorLayer::Http;
        reply.error = SchemeRefusal(url);
        return reply;
    }
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) {
        reply.layer = ErrorLayer::Http;
        reply.error = "out of memory";
        return reply;
    }
    t.options = options;
    t.curl = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    SetCommonOptions(curl.get(), t, errorBuffer);

    curl_slist* list = nullptr;
    for (const HttpHeader& h : headers)
        list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
    list = curl_slist_append(list, "Expect:"); // removes the header; adds nothing
    CurlPtr<curl_slist> headerList(list);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    setup(curl.get());

    CURLcode code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (code == CURLE_OK && t.sink && reply.status != 200)
        t.refusedStatus = reply.status; // a final answer without a body
    if (t.refusedStatus) {
        reply.layer = ErrorLayer::Http;
        reply.error = "Unexpected response status code: " + std::to_string(t.refusedStatus);
        return reply;
    }
    if (t.sinkFailed) {
        reply.layer = ErrorLayer::Http;
        reply.sinkFailed = true;
        return reply;
    }
    if (code != CURLE_OK) {
        char* redirect = nullptr;
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &redirect);
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        Classify(code, t, parts, errorBuffer, redirect ? redirect : effective ? effective : url, reply);
        if (t.deadlinePassed)
            reply.error = DeadlineText(t.options.totalTimeoutMs);
        if (t.body)
            t.body->clear();
        return reply;
    }
    reply.ok = true;
    return reply;
}

} // namespace

HttpReply PostJson(const std::string& url, const std::vector<HttpHeader>& headers,
                   const std::string& body, const RequestOptions& options)
{
    Transfer t;
    std::string replyBody;
    t.body = &replyBody;
    HttpReply reply = Perform(url, headers, options, t, [&](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // A moved API endpoint gets the same POST, not a GET without the body.
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    });
    if (reply.ok)
        reply.body = std::move(replyBody);
    return reply;
}

HttpReply Download(const std::string& url, const std::vector<HttpHeader>& headers, const BodySink& sink,
                   const RequestOptions& options)
{
    Transfer t;
    t.sink = &sink;
    return Perform(url, headers, options, t, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); });
}

} // namespace velmora::net
