// The endpoints: validation, key check, and the state they read and write.
#include "server/api.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace velmora::server {
namespace {

using Json = nlohmann::ordered_json;

const char* const kEndpoints[] = {"/atualizacao.php", "/mensagens.php", "/mensagem_lida.php",
                                  "/atualizacao_marcar.php", "/atualizacao_falha.php"};

// Bounds of what a client may make the service keep: the installation code the label
// program sends (a volume serial in decimal), a product code, room for an updater's error.
constexpr std::size_t kMaxCodigoDigits = 20;
constexpr std::size_t kMaxTipoChars = 64;
constexpr std::size_t kMaxErroBytes = 4096;

bool IsWrite(const std::string& path)
{
    return path == "/mensagem_lida.php" || path == "/atualizacao_marcar.php" || path == "/atualizacao_falha.php";
}

// The key is stored only hashed: an error text that happens to quote it must not keep it.
std::string WithoutKey(std::string text, const std::string& key)
{
    if (key.empty())
        return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), "***");
    return text;
}

ApiResponse Reply(int status, const Json& body)
{
    return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

ApiResponse Error(int status, const std::string& erro) { return Reply(status, {{"ok", false}, {"erro", erro}}); }

ApiResponse OfferReply(const std::optional<UpdateOffer>& offer, const std::string& packageBase)
{
    if (!offer)
        return Reply(200, {{"tem_atualizacao", false}});
    Json reply{{"tem_atualizacao", true},
               {"update_id", offer->id},
               {"zip_url", packageBase + offer->packageName}};
    if (offer->mensagem)
        reply["mensagem"] = *offer->mensagem;
    return Reply(200, reply);
}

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
    // Any string, "" included, of at most maxBytes.
    std::string Text(const char* name, std::size_t maxBytes)
    {
        auto it = body.find(name);
        if (it == body.end())
            Fail("CAMPO_AUSENTE:", name);
        else if (!it->is_string())
            Fail("CAMPO_INVALIDO:", name);
        else if (it->get_ref<const std::string&>().size() > maxBytes)
            Fail("CAMPO_GRANDE_DEMAIS:", name);
        else
            return it->get<std::string>();
        return "";
    }
    std::int64_t Int(const char* name, std::int64_t min = 1, std::int64_t max = INT64_MAX)
    {
        auto it = body.find(name);
        if (it == body.end())
            Fail("CAMPO_AUSENTE:", name);
        else if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max)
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
        if (!it->is_array() || it->size() > kMaxIdsPerRequest) {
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

bool IsCodigo(const std::string& codigo)
{
    return !codigo.empty() && codigo.size() <= kMaxCodigoDigits
        && codigo.find_first_not_of("0123456789") == std::string::npos;
}

bool IsTipo(const std::string& tipo)
{
    return !tipo.empty() && tipo.size() <= kMaxTipoChars
        && tipo.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

Api::Api(Store& store, std::string publicUrl, ApiLimits limits, std::string packageUrl)
    : m_store(store), m_limits(limits),
      m_writesPerKey(limits.writesPerMinutePerKey, std::chrono::minutes(1)),
      m_writesPerAddress(limits.writesPerMinutePerAddress, std::chrono::minutes(1)),
      m_newInstallations(limits.newInstallationsPerHourPerAddress, std::chrono::hours(1))
{
    while (!publicUrl.empty() && publicUrl.back() == '/')
        publicUrl.pop_back();
    m_packageBase = packageUrl.empty() ? publicUrl + PackagePath("")
                    : packageUrl.back() == '/' ? packageUrl
                                               : packageUrl + "/";
    m_store.SetDiskReserve(limits.minFreeBytes);
}

bool Api::IsEndpoint(const std::string& path)
{
    for (const char* e : kEndpoints)
        if (path == e)
            return true;
    return false;
}

ApiResponse Api::Handle(const std::string& method, const std::string& path, const std::string& key,
                        const std::string& body, const std::string& address)
{
    try {
        return *Answer(method, path, key, body, address, true);
    } catch (const DbError& e) {
        // The database is away (restarting, cut off): the client may try again later.
        if (!e.Unavailable())
            throw;
        return Error(503, "BANCO_INDISPONIVEL");
    }
}

std::optional<ApiResponse> Api::HandleFromMemory(const std::string& method, const std::string& path,
                                                 const std::string& key, const std::string& body,
                                                 const std::string& address)
{
    return Answer(method, path, key, body, address, false);
}

std::optional<ApiResponse> Api::Admit(const std::string& path, const std::string& key, std::int64_t product,
                                      const std::string& codigo, const std::string& address)
{
    const std::string client = ClientOfAddress(address);
    if (IsWrite(path)) {
        // A full disk would fail every write and the reports with it; reads go on.
        if (m_store.FreeBytes() < m_limits.minFreeBytes) {
            Count(RateLimit::DiskSpace);
            return Error(507, "ESPACO_INSUFICIENTE");
        }
        int wait = m_writesPerAddress.Take(client);
        if (wait) {
            Count(RateLimit::WritesPerAddress);
        } else {
            wait = m_writesPerKey.Take(std::to_string(product) + '\n' + Store::HashKey(key) + '\n'
                                       + NetworkOfAddress(address));
            if (wait)
                Count(RateLimit::WritesPerKey);
        }
        if (wait) {
            ApiResponse r = Error(429, "LIMITE_DE_ESCRITAS");
            r.retryAfter = wait;
            return r;
        }
    }
    // Every installation the service has not seen yet costs a row or more: a few an hour
    // per address.
    if (!m_store.InstallationKnown(product, codigo)) {
        if (const int wait = m_newInstallations.Take(client)) {
            Count(RateLimit::NewInstallations);
            ApiResponse r = Error(429, "LIMITE_DE_INSTALACOES_NOVAS");
            r.retryAfter = wait;
            return r;
        }
    }
    m_store.SeeInstallation(product, codigo);
    return std::nullopt;
}

std::optional<ApiResponse> Api::Answer(const std::string& method, const std::string& path, const std::string& key,
                                       const std::string& body, const std::string& address, bool mayUseDatabase)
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
    if (!IsTipo(tipo))
        return Error(400, "CAMPO_INVALIDO:tipo");
    std::optional<std::int64_t> product;
    if (mayUseDatabase)
        product = m_store.ProductForKey(tipo, key);
    else if (!m_store.CachedProductForKey(tipo, key, product))
        return std::nullopt;
    if (!product)
        return Error(401, "CHAVE_INVALIDA");
    const std::string codigo = in.Str("codigo");
    if (in.failure)
        return *in.failure;
    if (!IsCodigo(codigo))
        return Error(400, "CAMPO_INVALIDO:codigo");

    if (path == "/atualizacao.php" && !mayUseDatabase) {
        // An answer kept in memory is one of an installation already admitted.
        std::optional<UpdateOffer> offer;
        if (!m_store.CachedOffer(*product, codigo, offer))
            return std::nullopt;
        m_store.SeeInstallation(*product, codigo);
        return OfferReply(offer, m_packageBase);
    }
    if (!mayUseDatabase)
        return std::nullopt;
    if (auto refused = Admit(path, key, *product, codigo, address))
        return refused;
    if (path == "/atualizacao.php")
        return OfferReply(m_store.OfferFor(*product, codigo), m_packageBase);
    if (path == "/mensagens.php") {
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
    const ReportOrigin origin{NetworkOfAddress(address), m_limits.countedReportsPerNetwork};
    if (path == "/atualizacao_falha.php") {
        const auto exitCode = static_cast<int>(in.Int("codigo_saida", 1, 255));
        const std::string erro = in.Text("erro", kMaxErroBytes);
        if (in.failure)
            return *in.failure;
        if (!m_store.ReportFailure(*product, codigo, updateId, exitCode, WithoutKey(erro, key), origin))
            return Error(404, "ATUALIZACAO_DESCONHECIDA");
        return Reply(200, {{"ok", true}});
    }
    if (!m_store.MarkApplied(*product, codigo, updateId, origin))
        return Error(404, "ATUALIZACAO_DESCONHECIDA");
    return Reply(200, {{"ok", true}});
}

} // namespace velmora::server
