// The listening side both HTTPS services share: the TLS certificate pair and the bound acceptor.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace velmora::server {

// The certificate pair each new connection starts with. Reload swaps it for the
// connections accepted from then on; an open connection keeps the context it started
// with (it holds its own reference), and a pair that does not load leaves the old one.
class TlsCertificates {
public:
    // Loads the files (TLS 1.2 and later); false with the reason when they do not make a pair.
    bool Load(const std::string& certPem, const std::string& keyPem, std::string& err);
    // The same files read again.
    bool Reload(std::string& err) { return Load(m_certPem, m_keyPem, err); }
    // Null when no pair was ever loaded (a plain listener).
    std::shared_ptr<boost::asio::ssl::context> Current() const;
    explicit operator bool() const { return Current() != nullptr; }

private:
    std::string m_certPem, m_keyPem;
    mutable std::mutex m_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_current;
};

struct ListenerSpec {
    std::string host; // "localhost" is taken as 127.0.0.1
    int port = 0;     // 0: any free port
    std::string certPem, keyPem;
    bool plain = false; // no TLS context: behind a TLS-terminating proxy
    // The start of each refusal's text, which names the listener.
    const char* badAddress = "endereço inválido: ";
    const char* cannotListen = "não foi possível escutar em ";
    // Lets a new instance listen on the same address while this one runs (SO_REUSEPORT):
    // the kernel shares new connections between them until the old one stops accepting.
    bool sharePort = false;
};

// Loads the certificate pair unless plain, then opens, binds and listens; false with the
// reason when any step fails. Returns the bound port in port.
bool OpenTlsListener(const ListenerSpec& spec, boost::asio::ip::tcp::acceptor& acceptor, TlsCertificates& tls,
                     int& port, std::string& err);

} // namespace velmora::server
