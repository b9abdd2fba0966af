// The listening side both HTTPS services share: the TLS context and the bound acceptor.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>

namespace velmora::server {

struct ListenerSpec {
    std::string host; // "localhost" is taken as 127.0.0.1
    int port = 0;     // 0: any free port
    std::string certPem, keyPem;
    bool plain = false; // no TLS context: behind a TLS-terminating proxy
    // The start of each refusal's text, which names the listener.
    const char* badAddress = "endereço inválido: ";
    const char* cannotListen = "não foi possível escutar em ";
};

// Loads the certificate and key (TLS 1.2 and later) unless plain, then opens, binds and
// listens; false with the reason when any step fails. Returns the bound port in port.
bool OpenTlsListener(const ListenerSpec& spec, boost::asio::ip::tcp::acceptor& acceptor,
                     std::optional<boost::asio::ssl::context>& tls, int& port, std::string& err);

} // namespace velmora::server
