// The request every call to the vendor API makes, from the label program and the updater
// alike: a POST of a JSON body with "Content-Type" and "Accept" for JSON, the application
// key in the caller's key header and the caller's "User-Agent" when it has one, added in
// this order.
#pragma once

#include "net/http_client.h"

#include <string>

namespace velmora::net {

// What differs between the callers.
struct VendorCaller {
    std::string keyHeader; // "X-APP-KEY" or "X-App-Key"
    std::string userAgent; // "": none of the program's own
};

HttpReply PostToVendor(const std::string& url, const VendorCaller& caller, const std::string& appKey,
                       const std::string& body, const RequestOptions& options);

} // namespace velmora::net
