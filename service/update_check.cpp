// CheckUpdate: "/atualizacao.php".
#include "service/update_check.h"

#include "service/json_reply.h"

namespace rotulana::service {

bool CheckUpdate(const TIdentity& id, TUpdateInfo& info, std::string& err,
                 const velmora::net::RequestOptions& options)
{
    info = TUpdateInfo{};
    err.clear();
    // The values go in as they are (not trimmed, not case-changed), escaped only where
    // JSON needs it.
    const std::string body = CompactJson({{"tipo", id.Tipo}, {"codigo", id.Codigo}});
    std::string reply;
    if (!PostJsonUpdate(id.ApiBase + "/atualizacao.php", id.AppKey, body, reply, err, options))
        return false;
    return ReadUpdateReply(reply, info, err);
}

bool ReadUpdateReply(const std::string& reply, TUpdateInfo& info, std::string& err)
{
    info = TUpdateInfo{};
    err.clear();
    velmora::Expected<std::optional<Json>> parsed = ReadReply(reply);
    if (!parsed.ok()) {
        err = "JSON inválido: " + parsed.status().text();
        return false;
    }
    const std::optional<Json>& value = *parsed;
    if (!value) {
        err = "JSON inválido: resposta vazia";
        return false;
    }
    try {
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
    } catch (const JsonConversionError& e) {
        err = std::string("JSON inválido: ") + e.what();
        return false;
    }
    return true;
}

} // namespace rotulana::service
