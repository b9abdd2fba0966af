// What both implementations of the HTTP layer say alike.
#include "http_client.h"

namespace velmora::net {

bool IsHttpsUrl(const std::string& url)
{
    if (url.size() < 6)
        return false;
    std::string scheme = url.substr(0, 6);
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "https:";
}

std::string SchemeRefusal(const std::string& url)
{
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    return "URL scheme \"" + scheme + "\" refused: only https is allowed";
}

std::string DeadlineText(long totalTimeoutMs)
{
    return "Tempo total esgotado: " + std::to_string(totalTimeoutMs) + " ms";
}

} // namespace velmora::net
