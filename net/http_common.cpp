// What both implementations of the HTTP layer say alike.
#include "http_client.h"

namespace velmora::net {

std::string SchemeRefusal(const std::string& url)
{
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    return "URL scheme \"" + scheme + "\" refused: only https is allowed";
}

} // namespace velmora::net
