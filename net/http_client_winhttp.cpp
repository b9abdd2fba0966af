// The HTTP layer on WinHTTP, for the Windows build: the system verifies chain and host
// name; https only; redirects followed here, up to the limit and never to http, since
// WinHTTP's own following reports an exceeded limit and a refused scheme alike.
#include "http_client.h"
#include "win_error.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <vector>

namespace velmora::net {
namespace {

using velmora::platform::Utf8ToWide;
using velmora::platform::WideToUtf8;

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

struct HandleCloser {
    void operator()(void* h) const
    {
        if (h)
            WinHttpCloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct Target {
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool https = false;
};

bool Crack(const std::string& url, Target& t)
{
    const std::wstring w = Utf8ToWide(url);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof c;
    c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = c.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), 0, 0, &c))
        return false;
    t.host.assign(c.lpszHostName, c.dwHostNameLength);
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

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD)
{
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && context)
        reinterpret_cast<Progress*>(context)->connected = true;
}

bool IsRedirect(DWORD status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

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

// One request, redirects not followed: a redirect's target comes back in location.
HttpReply Exchange(const std::string& url, const wchar_t* method, const std::vector<HttpHeader>& headers,
                   const std::string* body, const RequestOptions& options, bool only200,
                   const std::function<bool(const char*, std::size_t)>& collect, std::string& location)
{
    location.clear();
    HttpReply reply;
    reply.layer = ErrorLayer::Http;
    Target t;
    if (!Crack(url, t) || !t.https) {
        reply.error = SchemeRefusal(url);
        return reply;
    }
    const std::string hostPort = WideToUtf8(t.host) + ":" + std::to_string(t.port);
    // No agent: the caller's headers are the only ones of the program's own.
    Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        reply.error = ErrorText(GetLastError());
        return reply;
    }
    const int readMs = static_cast<int>(options.readTimeoutMs);
    WinHttpSetTimeouts(session.get(), 0, static_cast<int>(options.connectTimeoutMs), readMs, readMs);

    Handle connection(WinHttpConnect(session.get(), t.host.c_str(), t.port, 0));
    Handle request(connection ? WinHttpOpenRequest(connection.get(), method, t.path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)
                              : nullptr);
    if (!request) {
        reply.error = ErrorText(GetLastError());
        return reply;
    }
    Progress progress;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request.get(), OnStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    for (const HttpHeader& h : headers) {
        const std::wstring line = Utf8ToWide(h.name + ": " + h.value);
        WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    const DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
    bool ok = WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, size, size, 0)
              && WinHttpReceiveResponse(request.get(), nullptr);
    DWORD status = 0, statusSize = sizeof status;
    if (ok)
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX);
    reply.status = static_cast<long>(status);
    if (ok && IsRedirect(status)) {
        DWORD bytes = 0;
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                            WINHTTP_NO_HEADER_INDEX);
        if (bytes > 0) {
            std::wstring value(bytes / sizeof(wchar_t), L'\0');
            if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                    value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
                value.resize(bytes / sizeof(wchar_t));
                location = WideToUtf8(value);
                return reply;
            }
        }
    }
    if (ok && only200 && status != 200) {
        reply.error = "Unexpected response status code: " + std::to_string(status);
        return reply;
    }
    std::vector<char> buffer(256 * 1024);
    while (ok) {
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (!collect(buffer.data(), got)) {
            reply.sinkFailed = true;
            return reply;
        }
    }
    if (ok) {
        reply.ok = true;
        reply.layer = ErrorLayer::None;
        return reply;
    }
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        reply.layer = ErrorLayer::Transport;
        reply.error = "Host name resolution for \"" + WideToUtf8(t.host) + "\" failed.";
        break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
        reply.layer = ErrorLayer::Transport;
        reply.error = "Connect to " + hostPort + " failed.";
        break;
    case ERROR_WINHTTP_TIMEOUT:
        if (!progress.connected) {
            reply.layer = ErrorLayer::Transport;
            reply.error = "Connection to " + hostPort + " timed out.";
        } else {
            reply.error = "Error reading data from socket";
        }
        break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        reply.error = "Error reading data from socket";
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
    return reply;
}

// Follows redirects as libcurl does for the Linux build: up to the limit, 303 turns the
// request into a GET, every target must be https.
HttpReply Perform(const std::string& firstUrl, const wchar_t* firstMethod, const std::vector<HttpHeader>& headers,
                  const std::string* body, const RequestOptions& options, bool only200,
                  const std::function<bool(const char*, std::size_t)>& collect)
{
    std::string url = firstUrl, location;
    const wchar_t* method = firstMethod;
    const ULONGLONG start = GetTickCount64();
    bool deadlinePassed = false;
    // WinHTTP has no limit on a whole exchange: the body's pieces are where it is checked.
    const auto bounded = [&](const char* data, std::size_t size) {
        if (options.totalTimeoutMs > 0 && GetTickCount64() - start > static_cast<ULONGLONG>(options.totalTimeoutMs)) {
            deadlinePassed = true;
            return false;
        }
        return collect(data, size);
    };
    for (long redirects = 0;; ++redirects) {
        HttpReply reply = Exchange(url, method, headers, body, options, only200, bounded, location);
        if (deadlinePassed) {
            reply.sinkFailed = false;
            reply.error = DeadlineText(options.totalTimeoutMs);
            return reply;
        }
        if (location.empty())
            return reply;
        if (redirects == options.maxRedirects) {
            reply.error = "Maximum allowed redirects reached : " + std::to_string(options.maxRedirects);
            return reply;
        }
        if (reply.status == 303) {
            method = L"GET";
            body = nullptr;
        }
        url = ResolveLocation(url, location);
    }
}

} // namespace

HttpReply PostJson(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                   const RequestOptions& options)
{
    std::string collected;
    HttpReply reply = Perform(url, L"POST", headers, &body, options, false, [&](const char* d, std::size_t n) {
        collected.append(d, n);
        return true;
    });
    if (reply.ok)
        reply.body = std::move(collected);
    return reply;
}

HttpReply Download(const std::string& url, const std::vector<HttpHeader>& headers, const BodySink& sink,
                   const RequestOptions& options)
{
    return Perform(url, L"GET", headers, nullptr, options, true, sink);
}

} // namespace velmora::net
