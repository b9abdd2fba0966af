// The messages client: fetches the vendor's unread messages for this installation and
// reports them read.
#pragma once

#include "http_client.h"
#include "json_reply.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rotulana::service {

struct TMensagemAPI {
    std::int32_t Id = 0;
    std::string Mensagem;
    std::string CriadaEm;
};
using TMensagensAPI = std::vector<TMensagemAPI>;

// POST through the messages client's headers ("X-App-Key", no User-Agent). Errors of the
// HTTP layer read "HTTP %d: %s"; those below it, the error's own text.
bool PostJson(const std::string& url, const std::string& appKey, const std::string& body,
              std::string& reply, std::string& err, const velmora::net::RequestOptions& options = {});

// A value as both bodies send it: trimmed of characters 0 to 32 at both ends, and for the
// product code, a to z in capitals.
std::string TrimValue(const std::string& value, bool upperCase);

// The readers of both replies; a member of the wrong JSON type escapes as
// JsonConversionError.
bool ReadMessagesReply(const std::string& reply, TMensagensAPI& list, std::string& err);
bool ReadMarkReadReply(const std::string& reply, std::int32_t& marked, std::string& err);

// A reply member of the wrong JSON type escapes as JsonConversionError.
bool FetchMessages(const std::string& apiBase, const std::string& appKey, const std::string& tipo,
                   const std::string& codigo, TMensagensAPI& list, std::string& err,
                   const velmora::net::RequestOptions& options = {});
bool MarkMessagesRead(const std::string& apiBase, const std::string& appKey, const std::string& tipo,
                      const std::string& codigo, const std::vector<std::int32_t>& ids,
                      std::int32_t& marked, std::string& err,
                      const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
