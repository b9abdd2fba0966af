// The messages client: fetches the vendor's unread messages for this installation and
// reports them read.
#pragma once

#include "service/api_post.h"
#include "service/identity.h"
#include "service/json_reply.h"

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

// A value as both bodies send it: trimmed of characters 0 to 32 at both ends, and for the
// product code, a to z in capitals.
std::string TrimValue(const std::string& value, bool upperCase);

// The readers of both replies. A member of the wrong JSON type fails the reading like a
// reply that is not JSON: false, "Resposta JSON inválida: " and what could not be read.
bool ReadMessagesReply(const std::string& reply, TMensagensAPI& list, std::string& err);
bool ReadMarkReadReply(const std::string& reply, std::int32_t& marked, std::string& err);

// Both send id.Tipo and id.Codigo to id.ApiBase + the endpoint with id.AppKey and read the
// reply as above; every failure comes back as false and its text.
bool FetchMessages(const TIdentity& id, TMensagensAPI& list, std::string& err,
                   const velmora::net::RequestOptions& options = {});
bool MarkMessagesRead(const TIdentity& id, const std::vector<std::int32_t>& ids, std::int32_t& marked,
                      std::string& err, const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
