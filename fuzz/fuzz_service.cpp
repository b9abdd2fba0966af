// libFuzzer target: the service's request handling for each endpoint, in process, against a
// temporary database. The first byte picks endpoint and method, the second the key header
// (the product's key, another product's, none, or bytes of the input); the rest is the body.
#include "server/api.h"
#include "server/store.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct Service {
    std::unique_ptr<velmora::server::Store> store;
    std::unique_ptr<velmora::server::Api> api;
    std::string key, otherKey;

    Service()
    {
        // Every acknowledged write is flushed to disk: keep the database in memory-backed storage.
        const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string dir = std::string(base) + "/velmora-fuzz-api.XXXXXX";
        ::mkdtemp(dir.data());
        store = std::make_unique<velmora::server::Store>(dir + "/api.db", true);
        key = store->AddProduct("ETQ_ROTULANA");
        otherKey = store->AddProduct("NF_EMISSOR");
        const std::string pkg = dir + "/p.zip";
        FILE* f = std::fopen(pkg.c_str(), "wb");
        const char emptyZip[22] = {'P', 'K', 5, 6};
        std::fwrite(emptyZip, 1, sizeof emptyZip, f);
        std::fclose(f);
        store->PublishUpdate("ETQ_ROTULANA", pkg, std::string("nova"), {});
        store->PublishUpdate("ETQ_ROTULANA", pkg, std::nullopt, {"42"});
        store->PostMessage("ETQ_ROTULANA", std::nullopt, "para todos");
        store->PostMessage("ETQ_ROTULANA", std::string("42"), "para 42");
        // Limits high enough that every input reaches the store.
        velmora::server::ApiLimits limits;
        limits.writesPerMinutePerKey = limits.writesPerMinutePerAddress = 1000000;
        limits.newInstallationsPerHourPerAddress = 1000000;
        limits.minFreeBytes = 0;
        api = std::make_unique<velmora::server::Api>(*store, "https://downloads.example", limits);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Service service;
    if (size < 2)
        return 0;
    static const char* const paths[] = {"/atualizacao.php", "/mensagens.php", "/mensagem_lida.php",
                                        "/atualizacao_marcar.php", "/atualizacao_falha.php", "/outra.php"};
    const std::string path = paths[(data[0] & 0x7F) % 6];
    const std::string method = (data[0] & 0x80) ? "GET" : "POST";
    std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string key;
    switch (data[1] % 4) {
    case 0: key = service.key; break;
    case 1: key = service.otherKey; break;
    case 2: break;
    default: // the key from the input: the first line of the rest
        key = body.substr(0, body.find('\n'));
        body = body.substr(std::min(body.size(), key.size() + 1));
    }
    try {
        const auto r = service.api->Handle(method, path, key, body, "127.0.0.1");
        if (r.status < 200 || r.status > 599 || r.body.empty() || r.body.front() != '{')
            std::abort();
    } catch (const velmora::server::DbError&) {
        // The database refused (busy, full): the server answers 500 for it.
    }
    return 0;
}
