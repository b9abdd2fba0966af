// The update client: asks the vendor API whether an update is published for this
// installation.
#pragma once

#include "service/api_post.h"
#include "service/identity.h"

#include <cstdint>
#include <string>

namespace rotulana::service {

inline constexpr const char* kDefaultUpdateMessage =
    "Atualização disponível. O sistema será fechado para atualizar.";

struct TUpdateInfo {
    bool HasUpdate = false;
    std::int32_t UpdateId = 0;
    std::string ZipUrl;
    std::string Message;
};

// Reads the reply of "/atualizacao.php"; false with "JSON inválido: ..." when it cannot.
bool ReadUpdateReply(const std::string& reply, TUpdateInfo& info, std::string& err);

// True when the reply was read; info then says whether an update exists. The request goes
// to id.ApiBase + "/atualizacao.php" with id.AppKey, id.Tipo and id.Codigo.
bool CheckUpdate(const TIdentity& id, TUpdateInfo& info, std::string& err,
                 const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
