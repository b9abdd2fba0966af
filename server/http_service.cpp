// cpp-httplib behind the API.
#include "http_service.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

namespace velmora::server {
namespace {

thread_local std::chrono::steady_clock::time_point t_requestStart;

std::string UtcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void SendJson(httplib::Response& res, const ApiResponse& r)
{
    res.status = r.status;
    res.set_content(r.body, "application/json; charset=utf-8");
}

} // namespace

HttpService::HttpService(Store& store, ServeOptions options)
    : m_store(store), m_options(std::move(options)), m_api(store, m_options.publicUrl)
{
    if (m_options.plain)
        m_server = std::make_unique<httplib::Server>();
    else
        m_server = std::make_unique<httplib::SSLServer>(m_options.certPem.c_str(), m_options.keyPem.c_str());
}

HttpService::~HttpService() = default;

bool HttpService::Bind(std::string& err)
{
    if (!m_server->is_valid()) {
        err = "certificado ou chave TLS inválidos: " + m_options.certPem + ", " + m_options.keyPem;
        return false;
    }
    Routes();
    if (m_options.port == 0) {
        m_port = m_server->bind_to_any_port(m_options.host);
    } else {
        m_port = m_server->bind_to_port(m_options.host, m_options.port) ? m_options.port : -1;
    }
    if (m_port <= 0) {
        err = "não foi possível escutar em " + m_options.host + ":" + std::to_string(m_options.port);
        return false;
    }
    return true;
}

void HttpService::Run() { m_server->listen_after_bind(); }

void HttpService::Stop() { m_server->stop(); }

void HttpService::Routes()
{
    httplib::Server& s = *m_server;
    // Debian's build has 8 workers; keep-alive clients would starve them.
    const int threads = m_options.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    s.set_keep_alive_max_count(10000);
    s.set_tcp_nodelay(true); // headers and body go out in two writes: no 40 ms Nagle wait
    s.set_payload_max_length(kMaxBodyBytes);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(30, 0);

    s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_requestStart = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (m_options.accessLog) {
        s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            const auto start = t_requestStart;
            const double ms = start == std::chrono::steady_clock::time_point{}
                                  ? 0.0
                                  : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            t_requestStart = {};
            std::fprintf(stderr, "%s %s %s %d %.1fms\n", UtcNow().c_str(), req.method.c_str(), req.path.c_str(),
                         res.status, ms);
        });
    }
    // Every method reaches the API, which answers 405 for all but POST.
    auto api = [this](const httplib::Request& req, httplib::Response& res) {
        try {
            SendJson(res, m_api.Handle(req.method, req.path, req.get_header_value("X-APP-KEY"), req.body));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-api: erro interno: %s\n", e.what());
            SendJson(res, {500, "{\"ok\":false,\"erro\":\"ERRO_INTERNO\"}"});
        }
    };
    const std::string endpoints = R"(/(atualizacao|mensagens|mensagem_lida|atualizacao_marcar|atualizacao_falha)\.php)";
    s.Post(endpoints, api);
    s.Get(endpoints, api);
    s.Put(endpoints, api);
    s.Delete(endpoints, api);
    s.Patch(endpoints, api);
    s.Options(endpoints, api);

    // Packages: only "<digits>.zip" names inside the package folder.
    s.Get(R"(/pacotes/(\d{1,18})\.zip)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = m_store.PackageDir() + "/" + req.matches[1].str() + ".zip";
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        struct stat st {};
        if (!*file || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            SendJson(res, {404, "{\"ok\":false,\"erro\":\"NAO_ENCONTRADO\"}"});
            return;
        }
        res.set_content_provider(static_cast<size_t>(st.st_size), "application/zip",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     const auto got = static_cast<size_t>(file->gcount());
                                     return got > 0 && sink.write(buf.data(), got);
                                 });
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
            return;
        const char* erro = res.status == 404 ? "NAO_ENCONTRADO"
                         : res.status == 413 ? "CORPO_GRANDE_DEMAIS"
                         : res.status == 405 ? "METODO_NAO_PERMITIDO"
                                             : "REQUISICAO_INVALIDA";
        res.set_content(std::string("{\"ok\":false,\"erro\":\"") + erro + "\"}", "application/json; charset=utf-8");
    });
}

} // namespace velmora::server
