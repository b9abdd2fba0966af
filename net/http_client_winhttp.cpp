// The HTTP layer on WinHTTP, for the Windows build: the system verifies chain and host
// name; https only; redirects followed here, up to the limit and never to http, since
// WinHTTP's own following reports an exceeded limit and a refused scheme alike. On a hop to
// another origin the caller's key stays behind (http_common.h). A setting that guards the
// exchange (WinHTTP's own redirects off, the time-outs, the caller's headers) that cannot
// be made fails the request. WinHTTP's time-outs count per call, so a whole-exchange
// deadline shortens each call's own limit to the time left.
#include "net/http_common.h"
#include "net/winhttp_seam.h"

#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

namespace velmora::platform {
void WinHttpHandleTraits::Close(Handle h) { ::WinHttpCloseHandle(h); }
} // namespace velmora::platform

namespace velmora::net {
namespace {

using velmora::platform::ScopedWinHttpHandle;
using velmora::platform::Utf8ToWide;
using velmora::platform::WideToUtf8;

void* OpenSession(unsigned long accessType)
{
    // No agent: the caller's headers are the only ones of the program's own.
    return WinHttpOpen(nullptr, accessType, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

bool SetSecureProtocols(void* session, unsigned long protocols)
{
    DWORD value = protocols;
    return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value) != FALSE;
}

// The system's text for a WinHTTP error code.
std::string ErrorText(DWORD code)
{
    wchar_t buffer[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, buffer, 512, nullptr);
    if (n == 0)
        n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, 512,
                           nullptr);
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text.empty() ? "WinHTTP error " + std::to_string(code) : WideToUtf8(text);
}

struct Target {
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool https = false;

    Origin AsOrigin() const { return {https ? "https" : "http", WideToUtf8(host), port}; }
    std::string HostPort() const { return WideToUtf8(host) + ":" + std::to_string(port); }
};

// WinHTTP takes "https://[::1/x" apart as the host "["; libcurl calls such a URL malformed.
bool HostWellFormed(const std::wstring& h)
{
    if (h.empty())
        return false;
    if (h.front() == L'[')
        return h.size() > 2 && h.back() == L']'
            && h.find_first_not_of(L"0123456789abcdefABCDEF:.", 1) == h.size() - 1;
    return h.find_first_of(L"[]@\\ ") == std::wstring::npos;
}

bool Crack(const std::string& url, Target& t)
{
    const std::wstring w = Utf8ToWide(url);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof c;
    c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = c.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), 0, 0, &c))
        return false;
    t.host.assign(c.lpszHostName, c.dwHostNameLength);
    if (!HostWellFormed(t.host))
        return false;
    t.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
    t.path.append(c.lpszExtraInfo, c.dwExtraInfoLength);
    if (t.path.empty())
        t.path = L"/";
    t.port = c.nPort;
    t.https = c.nScheme == INTERNET_SCHEME_HTTPS;
    return true;
}

struct Progress {
    bool connected = false;
};

// The whole exchange's deadline, redirects included; none when totalTimeoutMs is 0.
class Deadline {
public:
    explicit Deadline(long totalMs) : m_total(totalMs), m_start(GetTickCount64()) {}
    bool Limited() const { return m_total > 0; }
    long Total() const { return m_total; }
    // Milliseconds left, at least 0; only meaningful when Limited().
    long Left() const
    {
        const ULONGLONG spent = GetTickCount64() - m_start;
        return spent >= static_cast<ULONGLONG>(m_total) ? 0 : static_cast<long>(m_total - spent);
    }
    bool Passed() const { return Limited() && Left() == 0; }
    // A call's own limit, cut to the time left; never 0, which WinHTTP reads as no limit.
    int Cap(long ownMs) const { return static_cast<int>(Limited() ? std::max(1L, std::min(ownMs, Left())) : ownMs); }

private:
    long m_total;
    ULONGLONG m_start;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD)
{
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && context)
        reinterpret_cast<Progress*>(context)->connected = true;
}

// Where a Location header points, seen from the URL that answered with it.
std::string ResolveLocation(const std::string& base, const std::string& location)
{
    const auto schemeEnd = location.find("://");
    if (schemeEnd != std::string::npos && location.find('/') > schemeEnd)
        return location;
    const auto baseScheme = base.find("://");
    if (location.starts_with("//"))
        return base.substr(0, baseScheme + 1) + location;
    const auto pathStart = base.find('/', baseScheme + 3);
    const std::string origin = base.substr(0, pathStart);
    if (location.starts_with("/"))
        return origin + location;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// The three handles of one request; members close in reverse order: request first.
struct Handles {
    ScopedWinHttpHandle session, connection, request;
};

// A session the system accepts: the automatic proxy where offered (Windows 8.1 and later),
// else the WinHTTP proxy settings; TLS 1.2 and 1.3 asked for, since Windows 7 offers only
// TLS 1.0 unless asked and the service takes 1.2 and up. A system that knows no 1.3 gets
// 1.2 alone; one that refuses even that keeps its own choice, which the handshake judges.
bool OpenSession(ScopedWinHttpHandle& session, HttpReply& reply)
{
    WinHttpSessionCalls& calls = SessionCalls();
    session.reset(calls.open(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY));
    if (!session)
        session.reset(calls.open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
    if (!session) {
        reply.error = ErrorText(GetLastError());
        return false;
    }
    if (!calls.setSecureProtocols(session.get(),
                                  WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3))
        calls.setSecureProtocols(session.get(), WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    return true;
}

// Session, connection and request with every guarding setting made; false with the
// reason in reply.error when one cannot be.
bool OpenRequest(const Target& t, const wchar_t* method, const RequestOptions& options, const Deadline& deadline,
                 Progress& progress, Handles& h, HttpReply& reply)
{
    if (!OpenSession(h.session, reply))
        return false;
    // Name resolution is bounded as on Linux, where libcurl's connect time-out (connect
    // plus read) covers it: 0 would mean no limit at all.
    const int connectMs = deadline.Cap(options.connectTimeoutMs);
    const int readMs = deadline.Cap(options.readTimeoutMs);
    const int resolveMs = deadline.Cap(options.connectTimeoutMs + options.readTimeoutMs);
    if (!WinHttpSetTimeouts(h.session.get(), resolveMs, connectMs, readMs, readMs)) {
        reply.error = SettingFailure("WinHttpSetTimeouts", ErrorText(GetLastError()));
        return false;
    }
    h.connection.reset(WinHttpConnect(h.session.get(), t.host.c_str(), t.port, 0));
    if (h.connection)
        h.request.reset(WinHttpOpenRequest(h.connection.get(), method, t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!h.request) {
        reply.error = ErrorText(GetLastError());
        return false;
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    WinHttpSetOption(h.request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(h.request.get(), OnStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    // WinHTTP's own following would skip the scheme, hop and origin checks of Perform.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(h.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects)) {
        reply.error = SettingFailure("WINHTTP_DISABLE_REDIRECTS", ErrorText(GetLastError()));
        return false;
    }
    // The status line and headers as a whole, which the per-read limit does not bound:
    // WinHTTP's own limit for them (90 s) unless the deadline is nearer.
    constexpr long kSystemHeadersMs = 90000;
    if (deadline.Limited() && deadline.Left() < kSystemHeadersMs) {
        DWORD headersMs = static_cast<DWORD>(deadline.Cap(kSystemHeadersMs));
        if (!WinHttpSetOption(h.request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs,
                              sizeof headersMs)) {
            reply.error = SettingFailure("WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT", ErrorText(GetLastError()));
            return false;
        }
    }
    return true;
}

bool AddHeaders(HINTERNET request, const std::vector<HttpHeader>& headers, HttpReply& reply)
{
    for (const HttpHeader& h : headers) {
        const std::wstring line = Utf8ToWide(h.name + ": " + h.value);
        if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            reply.error = SettingFailure("header " + h.name, ErrorText(GetLastError()));
            return false;
        }
    }
    return true;
}

// Sends the request and reads the status line; false when the exchange failed.
bool SendAndReceive(HINTERNET request, const std::string* body, HttpReply& reply)
{
    const DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, size, size, 0)
        || !WinHttpReceiveResponse(request, nullptr))
        return false;
    DWORD status = 0, statusSize = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return false;
    reply.status = static_cast<long>(status);
    return true;
}

// The Location of a redirect answer; empty when there is none.
std::string RedirectLocation(HINTERNET request)
{
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (bytes == 0)
        return {};
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(bytes / sizeof(wchar_t));
    return WideToUtf8(value);
}

// Streams the body to collect; false when reading failed (GetLastError says why). Each read
// waits at most the read time-out, or what is left of the deadline, and takes what has come:
// a read of a larger size may wait for all of it (Wine's does), byte by trickled byte.
// The answer's Content-Length as sent; "" when it has none.
std::string ContentLength(HINTERNET request)
{
    wchar_t value[64] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, value, &bytes,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    return WideToUtf8(std::wstring(value, bytes / sizeof(wchar_t)));
}

bool ReadBody(HINTERNET request, const RequestOptions& options, const Deadline& deadline,
              const std::function<bool(const char*, std::size_t)>& collect, HttpReply& reply)
{
    std::vector<char> buffer(256 * 1024);
    std::uint64_t received = 0;
    // WinHTTP ends a body the server cut short as if it were whole: a package would then be
    // taken for a damaged ZIP instead of a failed download.
    const auto ended = [&] {
        if (EndedShort(ContentLength(request), received)) {
            SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
            return false;
        }
        return true;
    };
    for (;;) {
        if (deadline.Limited()) {
            if (deadline.Passed()) {
                SetLastError(ERROR_WINHTTP_TIMEOUT);
                return false;
            }
            DWORD readMs = static_cast<DWORD>(deadline.Cap(options.readTimeoutMs));
            if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &readMs, sizeof readMs))
                return false;
        }
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available))
            return false;
        if (available == 0)
            return ended();
        DWORD got = 0;
        if (!WinHttpReadData(request, buffer.data(), std::min(available, static_cast<DWORD>(buffer.size())), &got))
            return false;
        if (got == 0)
            return ended();
        received += got;
        if (!collect(buffer.data(), got)) {
            reply.sinkFailed = true;
            return true;
        }
    }
}

// The error's own text and layer for a failed exchange.
void Classify(DWORD code, const Target& t, const Progress& progress, HttpReply& reply)
{
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        reply.layer = ErrorLayer::Transport;
        reply.error = ResolutionFailure(WideToUtf8(t.host));
        break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
        reply.layer = ErrorLayer::Transport;
        reply.error = ConnectFailure(t.HostPort());
        break;
    case ERROR_WINHTTP_TIMEOUT:
        if (!progress.connected) {
            reply.layer = ErrorLayer::Transport;
            reply.error = ConnectTimeout(t.HostPort());
        } else {
            reply.error = ReadFailure();
        }
        break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        reply.error = ReadFailure();
        break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        reply.layer = ErrorLayer::Transport;
        reply.error = ErrorText(code);
        break;
    default:
        reply.error = ErrorText(code);
    }
}

// One request, redirects not followed: a redirect's target comes back in location.
HttpReply Exchange(const Target& t, const wchar_t* method, const std::vector<HttpHeader>& headers,
                   const std::string* body, const RequestOptions& options, const Deadline& deadline, bool only200,
                   const std::function<bool(const char*, std::size_t)>& collect, std::string& location)
{
    location.clear();
    HttpReply reply;
    reply.layer = ErrorLayer::Http;
    Progress progress;
    Handles h;
    if (!OpenRequest(t, method, options, deadline, progress, h, reply) || !AddHeaders(h.request.get(), headers, reply))
        return reply;
    if (SendAndReceive(h.request.get(), body, reply)) {
        if (IsRedirectStatus(reply.status) && !(location = RedirectLocation(h.request.get())).empty())
            return reply;
        if (only200 && reply.status != 200) {
            reply.error = UnexpectedStatus(reply.status);
            return reply;
        }
        if (ReadBody(h.request.get(), options, deadline, collect, reply)) {
            if (!reply.sinkFailed) {
                reply.ok = true;
                reply.layer = ErrorLayer::None;
            }
            return reply;
        }
    }
    Classify(GetLastError(), t, progress, reply);
    return reply;
}

// Follows redirects as the libcurl layer does: up to the limit, 303 turns the request into
// a GET, every target must be https, the key goes only to the first URL's origin.
HttpReply Perform(const std::string& firstUrl, const wchar_t* firstMethod, const std::vector<HttpHeader>& headers,
                  const std::string* body, const RequestOptions& options, bool only200,
                  const std::function<bool(const char*, std::size_t)>& collect)
{
    std::string url = firstUrl, location;
    const wchar_t* method = firstMethod;
    const Deadline deadline(options.totalTimeoutMs);
    bool deadlinePassed = false;
    // A body that keeps coming is checked piece by piece as well.
    const auto bounded = [&](const char* data, std::size_t size) {
        if (deadline.Passed()) {
            deadlinePassed = true;
            return false;
        }
        return collect(data, size);
    };
    Target first;
    if (!Crack(firstUrl, first) || !first.https) {
        HttpReply refused;
        refused.layer = ErrorLayer::Http;
        refused.error = UrlRefusal(firstUrl); // (an https URL WinHTTP cannot read is invalid)
        return refused;
    }
    Target t = first;
    for (long redirects = 0;; ++redirects) {
        const auto sent = HeadersFor(headers, SameOrigin(first.AsOrigin(), t.AsOrigin()));
        if (deadline.Passed()) {
            HttpReply late;
            late.layer = ErrorLayer::Http;
            late.error = DeadlineText(options.totalTimeoutMs);
            return late;
        }
        HttpReply reply = Exchange(t, method, sent, body, options, deadline, only200, bounded, location);
        if (deadlinePassed || (!reply.ok && deadline.Passed())) {
            reply.ok = false;
            reply.layer = ErrorLayer::Http;
            reply.sinkFailed = false;
            reply.error = DeadlineText(options.totalTimeoutMs);
            return reply;
        }
        if (location.empty())
            return reply;
        if (redirects == options.maxRedirects) {
            reply.error = TooManyRedirects(options.maxRedirects);
            return reply;
        }
        url = ResolveLocation(url, location);
        if (!Crack(url, t) || !t.https) {
            reply.error = UrlRefusal(url);
            return reply;
        }
        if (reply.status == 303) {
            method = L"GET";
            body = nullptr;
        }
    }
}

} // namespace

HttpReply PostJson(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                   const RequestOptions& options)
{
    std::string collected;
    bool tooLarge = false;
    const std::size_t limit = options.maxBodyBytes;
    HttpReply reply = Perform(url, L"POST", headers, &body, options, false, [&](const char* d, std::size_t n) {
        if (limit > 0 && n > limit - std::min(limit, collected.size())) {
            tooLarge = true;
            return false;
        }
        collected.append(d, n);
        return true;
    });
    if (tooLarge) {
        reply.ok = false;
        reply.sinkFailed = false;
        reply.layer = ErrorLayer::Http;
        reply.error = BodyLimitText(limit);
    }
    if (reply.ok)
        reply.body = std::move(collected);
    return reply;
}

WinHttpSessionCalls& SessionCalls()
{
    static WinHttpSessionCalls calls{OpenSession, SetSecureProtocols};
    return calls;
}

HttpReply Download(const std::string& url, const std::vector<HttpHeader>& headers, const BodySink& sink,
                   const RequestOptions& options)
{
    return Perform(url, L"GET", headers, nullptr, options, true, sink);
}

} // namespace velmora::net
