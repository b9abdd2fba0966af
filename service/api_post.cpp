// PostJsonUpdate and PostJson.
#include "service/api_post.h"

#include "net/vendor_post.h"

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

namespace {

// Reply and err are emptied first. httpForm: errors of the HTTP layer read "HTTP %d: %s";
// otherwise every error is its own text.
bool PostBounded(const std::string& url, const velmora::net::VendorCaller& caller, const std::string& appKey,
                 const std::string& body, bool httpForm, std::string& reply, std::string& err,
                 const velmora::net::RequestOptions& options)
{
    reply.clear();
    err.clear();
    velmora::net::HttpReply r = velmora::net::PostToVendor(url, caller, appKey, body, BoundedOptions(options));
    if (!r.ok) {
        err = httpForm && r.layer == velmora::net::ErrorLayer::Http
                  ? "HTTP " + std::to_string(r.status) + ": " + r.error
                  : r.error;
        return false;
    }
    reply = std::move(r.body);
    return true;
}

} // namespace

bool PostJsonUpdate(const std::string& url, const std::string& appKey, const std::string& body,
                    std::string& reply, std::string& err, const velmora::net::RequestOptions& options)
{
    return PostBounded(url, {"X-APP-KEY", "VelmoraSistemas/1.0"}, appKey, body, false, reply, err, options);
}

bool PostJson(const std::string& url, const std::string& appKey, const std::string& body,
              std::string& reply, std::string& err, const velmora::net::RequestOptions& options)
{
    return PostBounded(url, {"X-App-Key", ""}, appKey, body, true, reply, err, options);
}

} // namespace rotulana::service
