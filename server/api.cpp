// The four endpoints: validation, key check, and the state they read and write.
#include "api.h"

#include <nlohmann/json.hpp>

namespace velmora::server {
namespace {

using Json = nlohmann::ordered_json;

const char* const kEndpoints[] = {"/atualizacao.php", "/mensagens.php", "/mensagem_lida.php",
                                  "/atualizacao_marcar.php"};

ApiResponse Reply(int status, const Json& body)
{
    return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

ApiResponse Error(int status, const std::string& erro) { return Reply(status, {{"ok", false}, {"erro", erro}}); }

// A request member of the right kind, or the 400 that names it.
struct Reader {
    const nlohmann::json& body;
    std::optional<ApiResponse> failure;

    std::string Str(const char* name)
    {
        auto it = body.find(name);
        if (it == body.end())
            Fail("CAMPO_AUSENTE:", name);
        else if (!it->is_string() || it->get_ref<const std::string&>().empty())
            Fail("CAMPO_INVALIDO:", name);
        else
            return it->get<std::string>();
        return "";
    }
    std::int64_t Int(const char* name)
    {
        auto it = body.find(name);
        if (it == body.end())
            Fail("CAMPO_AUSENTE:", name);
        else if (!it->is_number_integer() || it->get<std::int64_t>() < 1)
            Fail("CAMPO_INVALIDO:", name);
        else
            return it->get<std::int64_t>();
        return 0;
    }
    std::vector<std::int64_t> Ids(const char* name)
    {
        std::vector<std::int64_t> ids;
        auto it = body.find(name);
        if (it == body.end()) {
            Fail("CAMPO_AUSENTE:", name);
            return ids;
        }
        if (!it->is_array()) {
            Fail("CAMPO_INVALIDO:", name);
            return ids;
        }
        for (const auto& v : *it) {
            if (!v.is_number_integer()) {
                Fail("CAMPO_INVALIDO:", name);
                return {};
            }
            ids.push_back(v.get<std::int64_t>());
        }
        return ids;
    }
    void Fail(const char* what, const char* name)
    {
        if (!failure)
            failure = Error(400, std::string(what) + name);
    }
};

} // namespace

Api::Api(Store& store, std::string publicUrl) : m_store(store), m_publicUrl(std::move(publicUrl))
{
    while (!m_publicUrl.empty() && m_publicUrl.back() == '/')
        m_publicUrl.pop_back();
}

bool Api::IsEndpoint(const std::string& path)
{
    for (const char* e : kEndpoints)
        if (path == e)
            return true;
    return false;
}

ApiResponse Api::Handle(const std::string& method, const std::string& path, const std::string& key,
                        const std::string& body)
{
    if (!IsEndpoint(path))
        return Error(404, "NAO_ENCONTRADO");
    if (method != "POST")
        return Error(405, "METODO_NAO_PERMITIDO");
    if (body.size() > kMaxBodyBytes)
        return Error(413, "CORPO_GRANDE_DEMAIS");
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_discarded())
        return Error(400, "JSON_INVALIDO");
    if (!request.is_object())
        return Error(400, "CORPO_NAO_E_OBJETO");
    Reader in{request, std::nullopt};
    const std::string tipo = in.Str("tipo");
    if (in.failure)
        return *in.failure;
    const std::optional<std::int64_t> product = m_store.ProductForKey(tipo, key);
    if (!product)
        return Error(401, "CHAVE_INVALIDA");
    const std::string codigo = in.Str("codigo");
    if (in.failure)
        return *in.failure;

    if (path == "/atualizacao.php") {
        m_store.SeeInstallation(*product, codigo);
        const auto offer = m_store.OfferFor(*product, codigo);
        if (!offer)
            return Reply(200, {{"tem_atualizacao", false}});
        Json reply{{"tem_atualizacao", true},
                   {"update_id", offer->id},
                   {"zip_url", m_publicUrl + PackagePath(offer->packageName)}};
        if (offer->mensagem)
            reply["mensagem"] = *offer->mensagem;
        return Reply(200, reply);
    }
    if (path == "/mensagens.php") {
        m_store.SeeInstallation(*product, codigo);
        Json list = Json::array();
        for (const StoredMessage& m : m_store.UnreadMessages(*product, codigo))
            list.push_back({{"id", m.id}, {"mensagem", m.texto}, {"criada_em", m.criadaEm}});
        return Reply(200, {{"ok", true}, {"mensagens", list}});
    }
    if (path == "/mensagem_lida.php") {
        const std::vector<std::int64_t> ids = in.Ids("ids");
        if (in.failure)
            return *in.failure;
        return Reply(200, {{"ok", true}, {"marcadas", m_store.MarkRead(*product, codigo, ids)}});
    }
    const std::int64_t updateId = in.Int("update_id");
    if (in.failure)
        return *in.failure;
    if (!m_store.MarkApplied(*product, codigo, updateId))
        return Error(404, "ATUALIZACAO_DESCONHECIDA");
    return Reply(200, {{"ok", true}});
}

} // namespace velmora::server
