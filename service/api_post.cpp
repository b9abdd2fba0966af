// PostJsonUpdate and PostJson over one POST helper.
#include "service/api_post.h"

namespace rotulana::service {

velmora::net::RequestOptions BoundedOptions(const velmora::net::RequestOptions& options)
{
    velmora::net::RequestOptions bounded = options;
    // A peer that sends a byte now and then never trips the read time-out on its own.
    const long whole = options.connectTimeoutMs + options.readTimeoutMs;
    if (bounded.totalTimeoutMs <= 0 || bounded.totalTimeoutMs > whole)
        bounded.totalTimeoutMs = whole;
    if (bounded.maxBodyBytes == 0 || bounded.maxBodyBytes > kMaxReplyBytes)
        bounded.maxBodyBytes = kMaxReplyBytes;
    return bounded;
}

bool PostWithHeaders(const std::string& url, const std::vector<velmora::net::HttpHeader>& headers,
                     const std::string& body, bool httpForm, std::string& reply, std::string& err,
                     const velmora::net::RequestOptions& options)
{
    reply.clear();
    err.clear();
    velmora::net::HttpReply r = velmora::net::PostJson(url, headers, body, BoundedOptions(options));
    if (!r.ok) {
        err = httpForm && r.layer == velmora::net::ErrorLayer::Http
                  ? "HTTP " + std::to_string(r.status) + ": " + r.error
                  : r.error;
        return false;
    }
    reply = std::move(r.body);
    return true;
}

bool PostJsonUpdate(const std::string& url, const std::string& appKey, const std::string& body,
                    std::string& reply, std::string& err, const velmora::net::RequestOptions& options)
{
    return PostWithHeaders(url,
                           {{"Content-Type", "application/json; charset=utf-8"},
                            {"Accept", "application/json"},
                            {"X-APP-KEY", appKey},
                            {"User-Agent", "VelmoraSistemas/1.0"}},
                           body, false, reply, err, options);
}

bool PostJson(const std::string& url, const std::string& appKey, const std::string& body,
              std::string& reply, std::string& err, const velmora::net::RequestOptions& options)
{
    return PostWithHeaders(url,
                           {{"Content-Type", "application/json; charset=utf-8"},
                            {"Accept", "application/json"},
                            {"X-App-Key", appKey}},
                           body, true, reply, err, options);
}

} // namespace rotulana::service
