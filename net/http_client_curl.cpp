// libcurl behind PostJson and Download. libcurl's own connect time-out would also cover the
// name resolution and the TLS handshake; here the TCP connection is made in the open-socket
// callback under the connect time-out, counted from the end of the name resolution as
// WinHTTP counts it, and everything after it falls under the read time-out. A whole-exchange
// deadline bounds every wait, the connect in that callback included, since a peer that
// sends a byte now and then never trips the read time-out. Redirects are
// followed here, hop by hop, so the caller's key never goes to another origin (libcurl
// itself would send custom headers to any host a redirect names). Every option that guards
// the exchange is checked: a request whose settings cannot all be made does not go out.
#include "net/http_common.h"

#include "platform/handles.h"

#include <curl/curl.h>

#include <algorithm>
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

bool ParseUrl(const std::string& url, Origin& parts)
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

bool IsHttps(const Origin& parts) { return curl_strequal(parts.scheme.c_str(), "https") != 0; }

std::string HostPort(const Origin& parts) { return parts.host + ":" + std::to_string(parts.port); }

// State shared with the callbacks of one exchange (all its hops).
struct Transfer {
    RequestOptions options;
    Clock::time_point start = Clock::now();   // the whole exchange
    Clock::time_point hopStart = Clock::now(); // this hop's request
    Clock::time_point connectStart{};          // this hop's first connect, after the name resolution
    bool connecting = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastBytes = -1;
    bool connectTimedOut = false;
    bool resolveTimedOut = false;
    bool readTimedOut = false;
    bool deadlinePassed = false;
    bool bodyTooLarge = false;
    CURL* curl = nullptr;
    std::string* body = nullptr;       // PostJson: the reply collects here
    const BodySink* sink = nullptr;    // Download: a 200 body streams here
    long refusedStatus = 0;            // Download: a final status other than 200
    bool sinkFailed = false;

    // Time left of the whole exchange; only meaningful with a deadline.
    std::chrono::milliseconds Left() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            start + std::chrono::milliseconds(options.totalTimeoutMs) - Clock::now());
    }
    bool HasDeadline() const { return options.totalTimeoutMs > 0; }

    void StartHop()
    {
        hopStart = lastActivity = Clock::now();
        lastBytes = -1;
        connectTimedOut = resolveTimedOut = readTimedOut = connecting = false;
        if (body)
            body->clear();
    }
};

// Connects the socket under the connect time-out (shared by every address tried). libcurl
// calls this once the name is resolved: a slow resolver does not eat into the time-out.
curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr* addr)
{
    auto* t = static_cast<Transfer*>(data);
    if (!t->connecting) {
        t->connecting = true;
        t->connectStart = Clock::now();
    }
    platform::UniqueFd fd(::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol));
    if (!fd)
        return CURL_SOCKET_BAD;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return CURL_SOCKET_BAD;
    int rc = ::connect(fd.get(), &addr->addr, addr->addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        const auto deadline = t->connectStart + std::chrono::milliseconds(t->options.connectTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (t->HasDeadline() && t->Left() < left)
                left = t->Left();
            if (left.count() <= 0) {
                if (t->HasDeadline() && t->Left().count() <= 0)
                    t->deadlinePassed = true;
                else
                    t->connectTimedOut = true;
                break;
            }
            pollfd p{fd.get(), POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n == 0 || (n < 0 && errno == EINTR))
                continue;
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                rc = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
            }
            break;
        }
    }
    if (rc != 0)
        return CURL_SOCKET_BAD;
    t->lastActivity = Clock::now();
    return fd.release();
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Ends the transfer when nothing moved for the read time-out, or the whole exchange
// outlived its deadline.
int Progress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(data);
    const auto now = Clock::now();
    if (t->options.totalTimeoutMs > 0 && now - t->start > std::chrono::milliseconds(t->options.totalTimeoutMs)) {
        t->deadlinePassed = true;
        return 1;
    }
    if (!t->connecting) {
        // Still resolving the name, which may take what WinHTTP allows it: both time-outs.
        t->lastActivity = now;
        if (now - t->hopStart > std::chrono::milliseconds(t->options.connectTimeoutMs + t->options.readTimeoutMs)) {
            t->resolveTimedOut = true;
            return 1;
        }
        return 0;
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
        const std::size_t limit = t->options.maxBodyBytes;
        if (limit > 0 && n > limit - std::min(limit, t->body->size())) {
            t->bodyTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t->body->append(ptr, n); // a redirect's body is dropped when the next hop starts
        return n;
    }
    long status = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        return CURL_WRITEFUNC_ERROR;
    if (IsRedirectStatus(status))
        return n; // nobody's: the next hop brings the body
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

// Sets options and remembers the first that could not be set.
class Settings {
public:
    explicit Settings(CURL* curl) : m_curl(curl) {}
    template <class T>
    void Set(CURLoption option, const char* name, T value)
    {
        if (!m_failure.empty())
            return;
        const CURLcode rc = curl_easy_setopt(m_curl, option, value);
        if (rc != CURLE_OK)
            m_failure = SettingFailure(name, curl_easy_strerror(rc));
    }
    const std::string& Failure() const { return m_failure; }

private:
    CURL* m_curl;
    std::string m_failure;
};
#define VELMORA_SET(settings, option, value) (settings).Set(option, #option, value)

void SetCommonOptions(Settings& s, Transfer& t, char* errorBuffer)
{
    VELMORA_SET(s, CURLOPT_ERRORBUFFER, errorBuffer);
    VELMORA_SET(s, CURLOPT_NOSIGNAL, 1L);
    VELMORA_SET(s, CURLOPT_PROTOCOLS_STR, "https");
    VELMORA_SET(s, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    VELMORA_SET(s, CURLOPT_FOLLOWLOCATION, 0L); // followed hop by hop in Perform
    VELMORA_SET(s, CURLOPT_SSL_VERIFYPEER, 1L);
    VELMORA_SET(s, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no CA variable itself.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        VELMORA_SET(s, CURLOPT_CAINFO, bundle);
    VELMORA_SET(s, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    VELMORA_SET(s, CURLOPT_OPENSOCKETDATA, &t);
    VELMORA_SET(s, CURLOPT_SOCKOPTFUNCTION, SockOpt);
    // libcurl's limit runs from before the name resolution to the end of the TLS handshake:
    // the resolution may take connect plus read time-out (Progress), the connection its
    // time-out after that, and a silent handshake is bounded like a silent reply.
    VELMORA_SET(s, CURLOPT_CONNECTTIMEOUT_MS, 2 * (t.options.connectTimeoutMs + t.options.readTimeoutMs));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A resolver still working when the exchange ends is left to finish on its own:
    // libcurl would otherwise wait for it, past every time-out.
    VELMORA_SET(s, CURLOPT_QUICK_EXIT, 1L);
#endif
    VELMORA_SET(s, CURLOPT_NOPROGRESS, 0L);
    VELMORA_SET(s, CURLOPT_XFERINFOFUNCTION, Progress);
    VELMORA_SET(s, CURLOPT_XFERINFODATA, &t);
    VELMORA_SET(s, CURLOPT_WRITEFUNCTION, Collect);
    VELMORA_SET(s, CURLOPT_WRITEDATA, &t);
}

// The caller's headers as libcurl's list, plus the line that keeps "Expect" out. False
// when the list cannot be made: a request without the caller's headers must not go out.
bool HeaderList(const std::vector<HttpHeader>& headers, CurlPtr<curl_slist>& list)
{
    list.reset();
    auto append = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head)
            return false; // the list so far stays owned and is freed
        (void)list.release();
        list.reset(head);
        return true;
    };
    for (const HttpHeader& h : headers)
        if (!append(h.name + ": " + h.value))
            return false;
    return append("Expect:"); // removes the header; adds nothing
}

// The error's own text and its layer, for a failed transfer.
void Classify(CURLcode code, const Transfer& t, const Origin& parts, const char* errorBuffer,
              const std::string& effectiveUrl, HttpReply& reply)
{
    const std::string own = *errorBuffer ? errorBuffer : curl_easy_strerror(code);
    reply.layer = ErrorLayer::Http;
    if (t.resolveTimedOut)
        code = CURLE_COULDNT_RESOLVE_HOST;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        reply.layer = ErrorLayer::Transport;
        reply.error = ResolutionFailure(parts.host);
        return;
    case CURLE_COULDNT_CONNECT:
        reply.layer = ErrorLayer::Transport;
        reply.error = t.connectTimedOut ? ConnectTimeout(HostPort(parts)) : ConnectFailure(HostPort(parts));
        return;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        reply.error = ReadFailure();
        return;
    case CURLE_TOO_MANY_REDIRECTS:
        reply.error = TooManyRedirects(t.options.maxRedirects);
        return;
    case CURLE_UNSUPPORTED_PROTOCOL:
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

HttpReply HttpFailure(const std::string& text, long status = 0)
{
    HttpReply reply;
    reply.layer = ErrorLayer::Http;
    reply.error = text;
    reply.status = status;
    return reply;
}

// The outcome of a hop that did not end in a redirect to follow.
HttpReply Finish(CURLcode code, CURL* curl, Transfer& t, const Origin& parts, const char* errorBuffer,
                 const std::string& url)
{
    HttpReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (code == CURLE_OK && t.sink && reply.status != 200)
        t.refusedStatus = reply.status; // a final answer without a body
    if (t.refusedStatus)
        return HttpFailure(UnexpectedStatus(t.refusedStatus), reply.status);
    if (t.sinkFailed) {
        reply.layer = ErrorLayer::Http;
        reply.sinkFailed = true;
        return reply;
    }
    if (code != CURLE_OK) {
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        Classify(code, t, parts, errorBuffer, effective ? effective : url, reply);
        if (t.bodyTooLarge) {
            reply.layer = ErrorLayer::Http;
            reply.error = BodyLimitText(t.options.maxBodyBytes);
        } else if (t.deadlinePassed || (t.HasDeadline() && t.Left().count() <= 0)) {
            reply.layer = ErrorLayer::Http;
            reply.error = DeadlineText(t.options.totalTimeoutMs);
        }
        if (t.body)
            t.body->clear();
        return reply;
    }
    reply.ok = true;
    return reply;
}

// Runs one exchange: the first request with the method-specific settings from setup, then
// every redirect hop, each target checked before a byte goes to it.
HttpReply Perform(const std::string& firstUrl, const std::vector<HttpHeader>& headers, const RequestOptions& options,
                  Transfer& t, bool post, const std::function<void(Settings&)>& setup)
{
    GlobalInit();
    Origin first;
    if (!ParseUrl(firstUrl, first))
        return HttpFailure(UrlRefusal(firstUrl));
    if (!IsHttps(first))
        return HttpFailure(SchemeRefusal(firstUrl));
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl)
        return HttpFailure("out of memory");
    t.options = options;
    t.start = Clock::now();
    t.curl = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Settings settings(curl.get());
    SetCommonOptions(settings, t, errorBuffer);
    setup(settings);
    if (!settings.Failure().empty())
        return HttpFailure(settings.Failure());

    std::string url = firstUrl;
    Origin here = first;
    long lastStatus = 0; // of the redirect that led here
    for (long hops = 0;; ++hops) {
        CurlPtr<curl_slist> list;
        if (!HeaderList(HeadersFor(headers, SameOrigin(first, here)), list))
            return HttpFailure(SettingFailure("CURLOPT_HTTPHEADER", "out of memory"));
        VELMORA_SET(settings, CURLOPT_HTTPHEADER, list.get());
        VELMORA_SET(settings, CURLOPT_URL, url.c_str());
        if (t.HasDeadline()) {
            // libcurl's own limit for this hop, for the waits outside the callbacks (the
            // name resolution above all).
            // Rounded up, so that libcurl never ends the hop before the deadline itself.
            const long left = static_cast<long>(
                std::chrono::ceil<std::chrono::milliseconds>(
                    t.start + std::chrono::milliseconds(options.totalTimeoutMs) - Clock::now())
                    .count());
            if (left <= 0)
                return HttpFailure(DeadlineText(options.totalTimeoutMs), lastStatus);
            VELMORA_SET(settings, CURLOPT_TIMEOUT_MS, left);
        }
        if (!settings.Failure().empty())
            return HttpFailure(settings.Failure());
        t.StartHop();
        errorBuffer[0] = '\0';
        const CURLcode code = curl_easy_perform(curl.get());
        long status = 0;
        char* location = nullptr;
        if (code == CURLE_OK && curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
            && IsRedirectStatus(status) && curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK
            && location) {
            if (hops == options.maxRedirects)
                return HttpFailure(TooManyRedirects(options.maxRedirects), status);
            const std::string next = location; // libcurl resolved it against the hop's URL
            if (!ParseUrl(next, here))
                return HttpFailure(UrlRefusal(next), status);
            if (!IsHttps(here))
                return HttpFailure(SchemeRefusal(next), status);
            // A moved API endpoint gets the same POST (301, 302, 307, 308), 303 a GET.
            if (status == 303 && post) {
                post = false;
                VELMORA_SET(settings, CURLOPT_HTTPGET, 1L);
            }
            url = next;
            lastStatus = status;
            continue;
        }
        return Finish(code, curl.get(), t, here, errorBuffer, url);
    }
}

} // namespace

HttpReply PostJson(const std::string& url, const std::vector<HttpHeader>& headers,
                   const std::string& body, const RequestOptions& options)
{
    Transfer t;
    std::string replyBody;
    t.body = &replyBody;
    HttpReply reply = Perform(url, headers, options, t, true, [&](Settings& s) {
        VELMORA_SET(s, CURLOPT_POST, 1L);
        VELMORA_SET(s, CURLOPT_POSTFIELDS, body.data());
        VELMORA_SET(s, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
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
    return Perform(url, headers, options, t, false, [](Settings& s) {
        VELMORA_SET(s, CURLOPT_HTTPGET, 1L);
        // Larger reads for large packages: fewer callbacks and writes, as curl's own tool does.
        VELMORA_SET(s, CURLOPT_BUFFERSIZE, 256L * 1024);
    });
}

} // namespace velmora::net
