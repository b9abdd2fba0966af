// CheckUpdate: "/atualizacao.php".
#include "update_check.h"

#include "json_reply.h"

namespace rotulana::service {

bool PostWithHeaders(const std::string& url, const std::vector<velmora::net::HttpHeader>& headers,
                     const std::string& body, bool httpForm, std::string& reply, std::string& err,
                     const velmora::net::RequestOptions& options)
{
    reply.clear();
    err.clear();
    velmora::net::HttpReply r = velmora::net::PostJson(url, headers, body, options);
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

bool CheckUpdate(const std::string& apiBase, const std::string& appKey, const std::string& tipo,
                 const std::string& codigo, TUpdateInfo& info, std::string& err,
                 const velmora::net::RequestOptions& options)
{
    info = TUpdateInfo{};
    err.clear();
    // The values go in as they are (not trimmed, not case-changed), escaped only where
    // JSON needs it.
    const std::string body = CompactJson({{"tipo", tipo}, {"codigo", codigo}});
    std::string reply;
    if (!PostJsonUpdate(apiBase + "/atualizacao.php", appKey, body, reply, err, options))
        return false;
    return ReadUpdateReply(reply, info, err);
}

bool ReadUpdateReply(const std::string& reply, TUpdateInfo& info, std::string& err)
{
    info = TUpdateInfo{};
    err.clear();
    try {
        std::optional<Json> value = ReadReply(reply);
        if (!value)
            throw JsonConversionError("resposta vazia");
        const Json* object = value->is_object() ? &*value : nullptr;
        info.HasUpdate = JsonBool(object, "tem_atualizacao", false);
        if (info.HasUpdate) {
            for (const char* required : {"update_id", "zip_url"})
                if (!object->contains(required))
                    throw JsonConversionError(std::string("membro \"") + required + "\" ausente");
            info.UpdateId = AsInt(object->at("update_id"), "update_id");
            info.ZipUrl = AsStr(object->at("zip_url"), "zip_url");
            info.Message = JsonStr(object, "mensagem", kDefaultUpdateMessage);
        }
    } catch (const std::exception& e) {
        err = std::string("JSON inválido: ") + e.what();
        return false;
    }
    return true;
}

} // namespace rotulana::service
