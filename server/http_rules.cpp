// The rules both listeners share.
#include "server/http_rules.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace velmora::server {

namespace http = boost::beast::http;

namespace {

bool AllDigits(boost::beast::string_view s)
{
    if (s.empty() || s.size() > 19)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

bool ConnectionCount::Admit(const std::string& client, int maxTotal, int maxPerClient, bool* totalCap)
{
    std::lock_guard lock(m_mutex);
    int& mine = m_perClient[client];
    if (m_total >= maxTotal || mine >= maxPerClient) {
        if (totalCap)
            *totalCap = m_total >= maxTotal;
        if (mine == 0)
            m_perClient.erase(client);
        return false;
    }
    ++m_total;
    ++mine;
    return true;
}

int ConnectionCount::Leave(const std::string& client)
{
    std::lock_guard lock(m_mutex);
    --m_total;
    if (--m_perClient[client] <= 0)
        m_perClient.erase(client);
    return m_total;
}

Refusal CheckHeader(const http::request_header<>& req, std::size_t maxFields)
{
    std::size_t fields = 0, lengths = 0, codings = 0, hosts = 0;
    bool lengthOk = true, codingOk = true;
    for (const auto& f : req) {
        ++fields;
        if (f.name() == http::field::content_length) {
            ++lengths;
            lengthOk = lengthOk && AllDigits(f.value());
        } else if (f.name() == http::field::transfer_encoding) {
            ++codings;
            codingOk = codingOk && boost::beast::iequals(f.value(), "chunked");
        } else if (f.name() == http::field::host) {
            ++hosts;
        }
    }
    if (fields > maxFields)
        return {431, "CABECALHO_GRANDE_DEMAIS"};
    // One Content-Length, digits only, or one Transfer-Encoding that is exactly chunked
    // (and never in HTTP/1.0), never both: a proxy in front must not find another end
    // of the body, or what it takes for a body is answered here as a request of its own.
    if (lengths > 1 || !lengthOk || codings > 1 || !codingOk || (codings == 1 && lengths > 0)
        || (codings == 1 && req.version() < 11))
        return {400, "REQUISICAO_INVALIDA"};
    // HTTP/1.1 asks for exactly one Host; a request without it is refused, not guessed at.
    if (req.version() >= 11 && hosts != 1)
        return {400, "REQUISICAO_INVALIDA"};
    return {};
}

Refusal RefusalOfRead(boost::beast::error_code ec, bool timedOut)
{
    namespace asio = boost::asio;
    if (timedOut)
        return {408, "TEMPO_ESGOTADO"};
    if (ec == http::error::header_limit)
        return {431, "CABECALHO_GRANDE_DEMAIS"};
    if (ec == http::error::body_limit)
        return {413, "CORPO_GRANDE_DEMAIS"};
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof
        || ec == asio::error::operation_aborted || ec == asio::error::connection_reset
        || ec == asio::ssl::error::stream_truncated)
        return {};
    return {400, "REQUISICAO_INVALIDA"};
}

} // namespace velmora::server
