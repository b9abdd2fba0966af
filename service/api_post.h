// The label program's two request helpers: the vendor POST (net/vendor_post.h) with each
// client's own key header, User-Agent and error form, bounded for the window's thread.
#pragma once

#include "net/http_client.h"

#include <cstddef>
#include <string>

namespace rotulana::service {

// The most of a reply the label program reads; a longer one fails like a broken reply.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// What the window's thread waits for at most: a request ends within its connect time-out
// plus its read time-out in total, redirects included, and reads at most kMaxReplyBytes.
velmora::net::RequestOptions BoundedOptions(const velmora::net::RequestOptions& options);

// The update client's form: "X-APP-KEY", "User-Agent: VelmoraSistemas/1.0"; every failure
// is the error's own text.
bool PostJsonUpdate(const std::string& url, const std::string& appKey, const std::string& body,
                    std::string& reply, std::string& err, const velmora::net::RequestOptions& options = {});

// The messages client's form (untApiMensagens): "X-App-Key", no User-Agent. Errors of the
// HTTP layer read "HTTP %d: %s"; those below it, the error's own text.
bool PostJson(const std::string& url, const std::string& appKey, const std::string& body,
              std::string& reply, std::string& err, const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
