// The update client: asks the vendor API whether an update is published for this
// installation.
#pragma once

#include "http_client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rotulana::service {

inline constexpr const char* kDefaultUpdateMessage =
    "Atualização disponível. O sistema será fechado para atualizar.";

struct TUpdateInfo {
    bool HasUpdate = false;
    std::int32_t UpdateId = 0;
    std::string ZipUrl;
    std::string Message;
};

// POST with exactly these headers. httpForm: errors of the HTTP layer read
// "HTTP %d: %s"; otherwise every error is its own text.
bool PostWithHeaders(const std::string& url, const std::vector<velmora::net::HttpHeader>& headers,
                     const std::string& body, bool httpForm, std::string& reply, std::string& err,
                     const velmora::net::RequestOptions& options);

// POST through the update client's headers ("X-APP-KEY", "User-Agent"); every failure is
// the error's own text.
bool PostJsonUpdate(const std::string& url, const std::string& appKey, const std::string& body,
                    std::string& reply, std::string& err,
                    const velmora::net::RequestOptions& options = {});

// Reads the reply of "/atualizacao.php"; false with "JSON inválido: ..." when it cannot.
bool ReadUpdateReply(const std::string& reply, TUpdateInfo& info, std::string& err);

// True when the reply was read; info then says whether an update exists.
bool CheckUpdate(const std::string& apiBase, const std::string& appKey, const std::string& tipo,
                 const std::string& codigo, TUpdateInfo& info, std::string& err,
                 const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
