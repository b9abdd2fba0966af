// The HTTP(S) side of the service: the API endpoints, package downloads, access log.
#pragma once

#include "api.h"
#include "store.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace velmora::server {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;                  // 0: any free port
    std::string certPem, keyPem;   // TLS unless plain
    bool plain = false;            // behind a TLS-terminating proxy
    std::string publicUrl;         // what zip_url starts with
    int threads = 256;            // one per open connection: keep-alive clients hold theirs
    bool accessLog = true;
};

class HttpService {
public:
    HttpService(Store& store, ServeOptions options);
    ~HttpService();

    // Binds; false with the reason when it cannot (bad certificate, port in use...).
    bool Bind(std::string& err);
    int Port() const { return m_port; }
    void Run();  // serves until Stop
    void Stop();

private:
    void Routes();

    Store& m_store;
    ServeOptions m_options;
    Api m_api;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
};

} // namespace velmora::server
