#include "server/tls_listener.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace velmora::server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool TlsCertificates::Load(const std::string& certPem, const std::string& keyPem, std::string& err)
{
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                     | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec1, ec2;
    tls->use_certificate_chain_file(certPem, ec1);
    tls->use_private_key_file(keyPem, ssl::context::pem, ec2);
    // A key of another certificate loads too; every handshake would then fail.
    if (ec1 || ec2 || ::SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        err = "certificado ou chave TLS inválidos: " + certPem + ", " + keyPem;
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_certPem = certPem;
    m_keyPem = keyPem;
    m_current = std::move(tls);
    return true;
}

std::shared_ptr<ssl::context> TlsCertificates::Current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

bool OpenTlsListener(const ListenerSpec& spec, tcp::acceptor& acceptor, TlsCertificates& tls, int& port,
                     std::string& err)
{
    if (!spec.plain && !tls.Load(spec.certPem, spec.keyPem, err))
        return false;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(spec.host == "localhost" ? "127.0.0.1" : spec.host, ec);
    if (ec) {
        err = spec.badAddress + spec.host;
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(spec.port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && spec.sharePort)
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = spec.cannotListen + spec.host + ":" + std::to_string(spec.port) + ": " + ec.message();
        return false;
    }
    port = acceptor.local_endpoint().port();
    return true;
}

} // namespace velmora::server
