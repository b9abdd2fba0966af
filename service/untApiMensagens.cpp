// FetchMessages ("/mensagens.php") and MarkMessagesRead ("/mensagem_lida.php").
#include "service/untApiMensagens.h"

namespace rotulana::service {
namespace {

const char* kUnknownError = "ERRO_DESCONHECIDO";

// The reply as JSON; false with the error text when it is not JSON.
bool Parse(const std::string& reply, std::optional<Json>& value, std::string& err)
{
    velmora::Expected<std::optional<Json>> parsed = ReadReply(reply);
    if (!parsed.ok()) {
        err = "Resposta JSON inválida: " + parsed.status().text();
        return false;
    }
    value = std::move(*parsed);
    return true;
}

// Runs the reading of the members; a member of the wrong JSON type (the getters' conversion
// error) ends it with false and the error text, as a reply that is not JSON does.
template <class Read>
bool Converted(std::string& err, Read read)
{
    try {
        return read();
    } catch (const JsonConversionError& e) {
        err = std::string("Resposta JSON inválida: ") + e.what();
        return false;
    }
}

OrderedJson Body(const std::string& tipo, const std::string& codigo)
{
    return {{"tipo", TrimValue(tipo, true)}, {"codigo", TrimValue(codigo, false)}};
}

} // namespace

std::string TrimValue(const std::string& value, bool upperCase)
{
    std::size_t b = 0, e = value.size();
    while (b < e && static_cast<unsigned char>(value[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(value[e - 1]) <= 32)
        --e;
    std::string out = value.substr(b, e - b);
    if (upperCase)
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool FetchMessages(const TIdentity& id, TMensagensAPI& list, std::string& err,
                   const velmora::net::RequestOptions& options)
{
    err.clear();
    list.clear();
    std::string reply;
    if (!PostJson(id.ApiBase + "/mensagens.php", id.AppKey, CompactJson(Body(id.Tipo, id.Codigo)), reply, err, options))
        return false;
    return ReadMessagesReply(reply, list, err);
}

bool ReadMessagesReply(const std::string& reply, TMensagensAPI& list, std::string& err)
{
    err.clear();
    list.clear();
    std::optional<Json> value;
    if (!Parse(reply, value, err))
        return false;
    if (!value || !value->is_object()) {
        err = "Resposta não é um objeto JSON.";
        return false;
    }
    const Json* object = &*value;
    return Converted(err, [&] {
        if (!JsonBool(object, "ok", false)) {
            err = JsonStr(object, "erro", kUnknownError);
            return false;
        }
        if (!object->contains("mensagens"))
            return true;
        const Json& items = object->at("mensagens");
        if (!items.is_array())
            throw JsonConversionError(std::string("member \"mensagens\" of type ") + items.type_name()
                                      + " cannot be read as array");
        TMensagensAPI read;
        read.reserve(items.size());
        for (const Json& item : items)
            read.push_back({JsonInt(&item, "id", 0), JsonStr(&item, "mensagem", ""),
                            JsonStr(&item, "criada_em", "")});
        list = std::move(read);
        return true;
    });
}

bool MarkMessagesRead(const TIdentity& id, const std::vector<std::int32_t>& ids, std::int32_t& marked,
                      std::string& err, const velmora::net::RequestOptions& options)
{
    err.clear();
    marked = 0;
    if (ids.empty())
        return true;
    OrderedJson body = Body(id.Tipo, id.Codigo);
    body["ids"] = ids;
    std::string reply;
    if (!PostJson(id.ApiBase + "/mensagem_lida.php", id.AppKey, CompactJson(body), reply, err, options))
        return false;
    return ReadMarkReadReply(reply, marked, err);
}

bool ReadMarkReadReply(const std::string& reply, std::int32_t& marked, std::string& err)
{
    err.clear();
    marked = 0;
    std::optional<Json> value;
    if (!Parse(reply, value, err))
        return false;
    // Anything but an object reads like an object without members.
    const Json* object = value && value->is_object() ? &*value : nullptr;
    return Converted(err, [&] {
        if (!JsonBool(object, "ok", false)) {
            err = JsonStr(object, "erro", kUnknownError);
            return false;
        }
        marked = JsonInt(object, "marcadas", 0);
        return true;
    });
}

} // namespace rotulana::service
