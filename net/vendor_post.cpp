// PostToVendor.
#include "net/vendor_post.h"

namespace velmora::net {
namespace {

std::vector<HttpHeader> VendorHeaders(const VendorCaller& caller, const std::string& appKey)
{
    std::vector<HttpHeader> headers{{"Content-Type", "application/json; charset=utf-8"},
                                    {"Accept", "application/json"},
                                    {caller.keyHeader, appKey}};
    if (!caller.userAgent.empty())
        headers.push_back({"User-Agent", caller.userAgent});
    return headers;
}

} // namespace

HttpReply PostToVendor(const std::string& url, const VendorCaller& caller, const std::string& appKey,
                       const std::string& body, const RequestOptions& options)
{
    return PostJson(url, VendorHeaders(caller, appKey), body, options);
}

} // namespace velmora::net
