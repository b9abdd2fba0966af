// velmora-api: the vendor API service and its admin commands.
#include "http_service.h"
#include "package_signing.h"
#include "store.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::server::Store;

const char* kUsage = R"(uso: velmora-api COMANDO [opções]
  keygen         --out ARQ
  public-key     --signing-key ARQ
  init           --db ARQ
  add-product    --db ARQ --tipo CODIGO
  publish-update --db ARQ --tipo CODIGO --zip CAMINHO --signing-key ARQ [--mensagem TEXTO] [--codigo CODIGO]...
  post-message   --db ARQ --tipo CODIGO [--codigo CODIGO] --texto TEXTO
  status         --db ARQ
  serve          --db ARQ --listen HOST:PORTA --public-url URL (--cert PEM --key PEM | --plain) [--threads N, 256]
)";

// Options as name -> values (repeatable); flags have no value.
struct Options {
    std::map<std::string, std::vector<std::string>> values;
    bool Has(const std::string& n) const { return values.count(n) != 0; }
    std::string One(const std::string& n) const { return Has(n) ? values.at(n).front() : ""; }
    std::optional<std::string> Maybe(const std::string& n) const
    {
        return Has(n) ? std::optional<std::string>(values.at(n).front()) : std::nullopt;
    }
};

bool ParseOptions(int argc, char** argv, Options& out, std::string& err)
{
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            err = "argumento inesperado: " + name;
            return false;
        }
        if (name == "--plain") {
            out.values[name].push_back("");
            continue;
        }
        if (i + 1 >= argc) {
            err = name + " precisa de um valor";
            return false;
        }
        out.values[name].push_back(argv[++i]);
    }
    return true;
}

bool Require(const Options& o, std::initializer_list<const char*> names, std::string& err)
{
    for (const char* n : names) {
        if (!o.Has(n) || o.One(n).empty()) {
            err = std::string("falta ") + n;
            return false;
        }
    }
    return true;
}

velmora::server::HttpService* g_service = nullptr;
void OnSignal(int)
{
    if (g_service)
        g_service->Stop();
}

int Serve(Store& store, const Options& o)
{
    std::string err;
    velmora::server::ServeOptions so;
    const std::string listen = o.One("--listen");
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "velmora-api: --listen deve ser HOST:PORTA\n";
        return 2;
    }
    so.host = listen.substr(0, colon);
    if (so.host.size() > 2 && so.host.front() == '[')
        so.host = so.host.substr(1, so.host.size() - 2);
    so.port = std::atoi(listen.c_str() + colon + 1);
    so.plain = o.Has("--plain");
    so.certPem = o.One("--cert");
    so.keyPem = o.One("--key");
    so.publicUrl = o.One("--public-url");
    if (o.Has("--threads"))
        so.threads = std::max(1, std::atoi(o.One("--threads").c_str()));
    if (!so.plain && (so.certPem.empty() || so.keyPem.empty())) {
        std::cerr << "velmora-api: serve precisa de --cert e --key, ou de --plain\n";
        return 2;
    }
    velmora::server::HttpService service(store, so);
    if (!service.Bind(err)) {
        std::cerr << "velmora-api: " << err << "\n";
        return 1;
    }
    g_service = &service;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::cerr << "velmora-api: servindo em " << (so.plain ? "http" : "https") << "://" << so.host << ":"
              << service.Port() << " (pacotes em " << so.publicUrl << "/pacotes/)\n";
    service.Run();
    g_service = nullptr;
    return 0;
}

int Run(int argc, char** argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::cout << kUsage;
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    Options o;
    std::string err;
    if (!ParseOptions(argc, argv, o, err)) {
        std::cerr << "velmora-api: " << err << "\n" << kUsage;
        return 2;
    }
    if (command == "keygen") {
        if (!Require(o, {"--out"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << velmora::server::GenerateSigningKey(o.One("--out")) << "\n";
        return 0;
    }
    if (command == "public-key") {
        if (!Require(o, {"--signing-key"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << velmora::server::PublicKeyLine(o.One("--signing-key")) << "\n";
        return 0;
    }
    if (!Require(o, {"--db"}, err)) {
        std::cerr << "velmora-api: " << err << "\n" << kUsage;
        return 2;
    }
    const std::string db = o.One("--db");
    if (command == "init") {
        Store store(db, true);
        std::cout << "banco de dados pronto: " << db << "\n";
        return 0;
    }
    Store store(db, false);
    if (command == "add-product") {
        if (!Require(o, {"--tipo"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << store.AddProduct(o.One("--tipo")) << "\n";
        return 0;
    }
    if (command == "publish-update") {
        // The updater installs signed packages only: there is nothing to publish unsigned.
        if (!Require(o, {"--tipo", "--zip", "--signing-key"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::vector<std::string> codigos = o.Has("--codigo") ? o.values.at("--codigo") : std::vector<std::string>{};
        std::cout << store.PublishUpdate(o.One("--tipo"), o.One("--zip"), o.Maybe("--mensagem"), codigos,
                                         o.One("--signing-key"))
                  << "\n";
        return 0;
    }
    if (command == "post-message") {
        if (!Require(o, {"--tipo", "--texto"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << store.PostMessage(o.One("--tipo"), o.Maybe("--codigo"), o.One("--texto")) << "\n";
        return 0;
    }
    if (command == "status") {
        std::cout << store.StatusReport();
        return 0;
    }
    if (command == "serve") {
        if (!Require(o, {"--listen", "--public-url"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        return Serve(store, o);
    }
    std::cerr << "velmora-api: comando desconhecido: " << command << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velmora-api: " << e.what() << "\n";
        return 1;
    }
}
