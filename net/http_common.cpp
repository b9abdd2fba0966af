// What both implementations of the HTTP layer say and decide alike.
#include "net/http_common.h"

#include "platform/path_text.h"

namespace velmora::net {

bool IsHttpsUrl(const std::string& url)
{
    return url.size() >= 6 && platform::AsciiLower(url.substr(0, 6)) == "https:";
}

std::string SchemeRefusal(const std::string& url)
{
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    return "URL scheme \"" + scheme + "\" refused: only https is allowed";
}

std::string UrlRefusal(const std::string& url)
{
    return IsHttpsUrl(url) ? "URL inválida: \"" + url + "\"" : SchemeRefusal(url);
}

std::string DeadlineText(long totalTimeoutMs)
{
    return "Tempo total esgotado: " + std::to_string(totalTimeoutMs) + " ms";
}

std::string BodyLimitText(std::size_t maxBodyBytes)
{
    return "Resposta maior que " + std::to_string(maxBodyBytes) + " bytes";
}

std::string ResolutionFailure(const std::string& host) { return "Host name resolution for \"" + host + "\" failed."; }

std::string ConnectFailure(const std::string& hostPort) { return "Connect to " + hostPort + " failed."; }

std::string ConnectTimeout(const std::string& hostPort) { return "Connection to " + hostPort + " timed out."; }

std::string ReadFailure() { return "Error reading data from socket"; }

std::string TooManyRedirects(long limit) { return "Maximum allowed redirects reached : " + std::to_string(limit); }

std::string UnexpectedStatus(long status) { return "Unexpected response status code: " + std::to_string(status); }

std::string SettingFailure(const std::string& setting, const std::string& reason)
{
    return "Request not sent: " + setting + " could not be set (" + reason + ")";
}

bool EndedShort(const std::string& contentLength, std::uint64_t received)
{
    std::size_t start = contentLength.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    std::size_t end = contentLength.find_last_not_of(" \t") + 1;
    const std::string digits = contentLength.substr(start, end - start);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return received < std::stoull(digits);
}

bool IsRedirectStatus(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameOrigin(const Origin& a, const Origin& b)
{
    return platform::AsciiLower(a.scheme) == platform::AsciiLower(b.scheme)
           && platform::AsciiLower(a.host) == platform::AsciiLower(b.host) && a.port == b.port;
}

std::vector<HttpHeader> HeadersFor(const std::vector<HttpHeader>& headers, bool sameOriginAsFirst)
{
    if (sameOriginAsFirst)
        return headers;
    std::vector<HttpHeader> kept;
    for (const HttpHeader& h : headers) {
        const std::string name = platform::AsciiLower(h.name);
        if (name == "content-type" || name == "accept" || name == "user-agent")
            kept.push_back(h);
    }
    return kept;
}

} // namespace velmora::net
