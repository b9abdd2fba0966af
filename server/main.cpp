// velmora-api: the vendor API service and its admin commands.
#include "server/api.h"
#include "server/db_postgres.h"
#include "server/http_service.h"
#include "server/log_text.h"
#include "server/metrics_http.h"
#include "server/package_signing.h"
#include "server/painel_http.h"
#include "server/store.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using velmora::server::Store;

const char* kUsage = R"(uso: velmora-api COMANDO [opções]
  keygen         --out ARQ
  public-key     --signing-key ARQ
  init           --db ARQ
  add-product    --db ARQ --tipo CODIGO
  add-key        --db ARQ --tipo CODIGO
  revoke-key     --db ARQ --tipo CODIGO (--chave CHAVE | --id N)
  publish-update --db ARQ --tipo CODIGO (--zip CAMINHO | --de-update N) --signing-key ARQ [--mensagem TEXTO]
                 [--codigo CODIGO]... [--percentual P (100)] [--pausa-falhas PCT (5)] [--pausa-minimo N (20)]
  rollout        --db ARQ --update N [--percentual P | --pausar | --retomar | --retirar]
                 [--pausa-falhas PCT] [--pausa-minimo N] [--sem-pausa-automatica]
  post-message   --db ARQ --tipo CODIGO [--codigo CODIGO] --texto TEXTO
  status         --db ARQ [--todas]
  serve          --db ARQ --listen HOST:PORTA --public-url URL (--cert PEM --key PEM | --plain)
                 [--threads N (1-64; um por núcleo)] [--max-conexoes N] [--max-conexoes-por-endereco N]
                 [--escritas-por-minuto-por-chave N (6000)] [--escritas-por-minuto-por-endereco N (120)]
                 [--instalacoes-novas-por-hora-por-endereco N (100)] [--relatos-por-rede N (3)]
                 [--espaco-minimo MB (100)]
                 [--taxa-minima-download BYTES/S (4096)] [--conexoes-por-thread N (2)] [--painel HOST:PORTA]
                 [--url-pacotes URL (um espelho da pasta dos pacotes)]
                 [--metricas HOST:PORTA]
  painel-link    --db ARQ --url URL
  ARQ: um arquivo SQLite ou postgresql://...; com PostgreSQL, --pacotes PASTA dá a pasta dos pacotes
  (a mesma para publish-update e serve; com SQLite ela é ARQ.pacotes)
  CODIGO de produto: 1 a 64 de A-Z, 0-9 e _; de instalação: 1 a 20 dígitos
)";

// What each command takes; "--codigo" of publish-update is the one option that repeats.
const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"keygen", {"--out"}},
    {"public-key", {"--signing-key"}},
    {"init", {"--db"}},
    {"add-product", {"--db", "--tipo"}},
    {"add-key", {"--db", "--tipo"}},
    {"revoke-key", {"--db", "--tipo", "--chave", "--id"}},
    {"publish-update", {"--db", "--tipo", "--zip", "--de-update", "--signing-key", "--mensagem", "--codigo",
                        "--percentual", "--pausa-falhas", "--pausa-minimo"}},
    {"rollout", {"--db", "--update", "--percentual", "--pausar", "--retomar", "--retirar", "--pausa-falhas",
                 "--pausa-minimo", "--sem-pausa-automatica"}},
    {"post-message", {"--db", "--tipo", "--codigo", "--texto"}},
    {"status", {"--db", "--todas"}},
    {"serve", {"--db", "--listen", "--public-url", "--cert", "--key", "--plain", "--threads", "--max-conexoes",
               "--max-conexoes-por-endereco", "--escritas-por-minuto-por-chave", "--escritas-por-minuto-por-endereco",
               "--instalacoes-novas-por-hora-por-endereco", "--relatos-por-rede", "--espaco-minimo", "--taxa-minima-download",
               "--conexoes-por-thread", "--painel", "--url-pacotes", "--metricas"}},
    {"painel-link", {"--db", "--url"}},
};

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

bool ParseOptions(const std::string& command, int argc, char** argv, Options& out, std::string& err)
{
    const auto allowed = kCommandOptions.find(command);
    if (allowed == kCommandOptions.end()) {
        err = "comando desconhecido: " + command;
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        // Every command of a database takes the package folder (PostgreSQL has none beside it).
        if (!allowed->second.count(name) && !(name == "--pacotes" && allowed->second.count("--db"))) {
            err = name.rfind("--", 0) == 0 ? "opção desconhecida para " + command + ": " + name
                                           : "argumento inesperado: " + name;
            return false;
        }
        if (out.Has(name) && !(command == "publish-update" && name == "--codigo")) {
            err = "opção repetida: " + name;
            return false;
        }
        if (name == "--plain" || name == "--todas" || name == "--pausar" || name == "--retomar" || name == "--retirar"
            || name == "--sem-pausa-automatica") {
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

// A whole decimal number in [min, max], nothing else.
bool ParseBounded(const std::string& text, long min, long max, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(text);
    return value >= min && value <= max;
}

// HOST:PORTA or [IPv6]:PORTA, the port 1 to 65535.
bool ParseListen(const std::string& listen, std::string& host, int& port)
{
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = listen.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;
    }
    long p = 0;
    if (!ParseBounded(listen.substr(colon + 1), 1, 65535, p))
        return false;
    port = static_cast<int>(p);
    return true;
}

// A percentage option: 0 to 100 with up to four decimals, above 0 unless zeroAllowed.
bool PercentOption(const Options& o, const char* name, bool zeroAllowed, std::int64_t& units)
{
    if (!o.Has(name))
        return true;
    if (velmora::server::ParsePercent(o.One(name), units) && (zeroAllowed || units > 0))
        return true;
    std::cerr << "velmora-api: " << name << " deve ser um percentual " << (zeroAllowed ? "de 0" : "acima de 0")
              << " a 100, com até quatro casas decimais\n"
              << kUsage;
    return false;
}

// publish-update's rollout options; false (having said why) when one is not valid.
bool RolloutOptions(const Options& o, velmora::server::RolloutSettings& rollout)
{
    if (!PercentOption(o, "--percentual", false, rollout.percent)
        || !PercentOption(o, "--pausa-falhas", true, rollout.pauseFailures))
        return false;
    long minimum = 0;
    if (o.Has("--pausa-minimo")) {
        if (!ParseBounded(o.One("--pausa-minimo"), 1, 1000000, minimum)) {
            std::cerr << "velmora-api: --pausa-minimo deve ser um número de 1 a 1000000\n" << kUsage;
            return false;
        }
        rollout.pauseMinimum = minimum;
    }
    return true;
}

int Rollout(Store& store, const Options& o)
{
    using velmora::server::RolloutChange;
    long update = 0;
    const int changes = o.Has("--percentual") + o.Has("--pausar") + o.Has("--retomar") + o.Has("--retirar");
    const bool pauseLimits = o.Has("--pausa-falhas") || o.Has("--pausa-minimo") || o.Has("--sem-pausa-automatica");
    if (!ParseBounded(o.One("--update"), 1, 999999999, update) || changes > 1 || (changes == 0 && !pauseLimits)) {
        std::cerr << "velmora-api: rollout precisa de --update N e de um só entre --percentual, --pausar, --retomar "
                     "e --retirar, ou dos limites da pausa automática\n"
                  << kUsage;
        return 2;
    }
    if (o.Has("--sem-pausa-automatica") && o.Has("--pausa-falhas")) {
        std::cerr << "velmora-api: --sem-pausa-automatica e --pausa-falhas se excluem\n" << kUsage;
        return 2;
    }
    velmora::server::RolloutSettings limits;
    std::int64_t percent = 0;
    if (!PercentOption(o, "--percentual", false, percent) || !RolloutOptions(o, limits))
        return 2;
    // The limits first: a release resumed with new ones is judged by them.
    if (pauseLimits) {
        velmora::server::PauseChange pause;
        if (o.Has("--pausa-falhas"))
            pause.failures = limits.pauseFailures;
        if (o.Has("--pausa-minimo"))
            pause.minimum = limits.pauseMinimum;
        pause.off = o.Has("--sem-pausa-automatica");
        std::cout << "atualização " << update << ": " << store.ChangePause(update, pause) << "\n";
    }
    if (changes == 0)
        return 0;
    const RolloutChange change = o.Has("--percentual") ? RolloutChange::Percent
                               : o.Has("--pausar")     ? RolloutChange::Pause
                               : o.Has("--retomar")    ? RolloutChange::Resume
                                                       : RolloutChange::Withdraw;
    std::cout << "atualização " << update << ": " << store.ChangeRollout(update, change, percent) << "\n";
    return 0;
}

int Serve(Store& store, const Options& o)
{
    std::string err;
    velmora::server::ServeOptions so;
    if (!ParseListen(o.One("--listen"), so.host, so.port)) {
        std::cerr << "velmora-api: --listen deve ser HOST:PORTA, com a porta de 1 a 65535\n" << kUsage;
        return 2;
    }
    so.plain = o.Has("--plain");
    so.certPem = o.One("--cert");
    so.keyPem = o.One("--key");
    so.publicUrl = o.One("--public-url");
    if (o.Has("--url-pacotes")) {
        // The updaters download over HTTPS alone; the package's name is appended as it is.
        so.packageUrl = o.One("--url-pacotes");
        const bool https = so.packageUrl.rfind("https://", 0) == 0 && so.packageUrl.size() > 8;
        if (!https || so.packageUrl.find_first_of("?# \t\r\n") != std::string::npos) {
            std::cerr << "velmora-api: --url-pacotes deve ser um endereço https:// sem ? nem #\n" << kUsage;
            return 2;
        }
    }
    // A new instance starts on the same address before the old one is stopped; the old
    // one's downloads under way get this long to end.
    so.sharePort = true;
    so.stopGrace = std::chrono::seconds(30);
    struct Bounded {
        const char* name;
        long max;
        int& target;
    } numbers[] = {{"--threads", velmora::server::kMaxIoThreads, so.threads},
                   {"--max-conexoes", 1000000, so.maxConnections},
                   {"--max-conexoes-por-endereco", 1000000, so.maxConnectionsPerAddress},
                   {"--escritas-por-minuto-por-chave", 1000000, so.limits.writesPerMinutePerKey},
                   {"--escritas-por-minuto-por-endereco", 1000000, so.limits.writesPerMinutePerAddress},
                   {"--instalacoes-novas-por-hora-por-endereco", 1000000, so.limits.newInstallationsPerHourPerAddress},
                   {"--relatos-por-rede", 1000000, so.limits.countedReportsPerNetwork},
                   {"--taxa-minima-download", 100000000, so.minDownloadRate},
                   {"--conexoes-por-thread", 64, so.dbThreadsPerIoThread}};
    for (const Bounded& b : numbers) {
        long value = 0;
        if (!o.Has(b.name))
            continue;
        if (!ParseBounded(o.One(b.name), 1, b.max, value)) {
            std::cerr << "velmora-api: " << b.name << " deve ser um número de 1 a " << b.max << "\n" << kUsage;
            return 2;
        }
        b.target = static_cast<int>(value);
    }
    if (o.Has("--espaco-minimo")) {
        long mb = 0;
        if (!ParseBounded(o.One("--espaco-minimo"), 0, 999999999, mb)) {
            std::cerr << "velmora-api: --espaco-minimo deve ser um número de megabytes de 0 a 999999999\n" << kUsage;
            return 2;
        }
        so.limits.minFreeBytes = static_cast<std::uint64_t>(mb) << 20;
    }
    if (so.plain == (o.Has("--cert") || o.Has("--key")) || (!so.plain && (so.certPem.empty() || so.keyPem.empty()))) {
        std::cerr << "velmora-api: serve precisa de --cert e --key, ou de --plain\n" << kUsage;
        return 2;
    }
    // Idle connections cost a descriptor each: take what the system allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // The dashboard: off unless asked, on a listener of its own, HTTPS only (its cookie is Secure).
    std::optional<velmora::server::PainelService> painel;
    if (o.Has("--painel")) {
        velmora::server::PainelOptions po;
        if (!ParseListen(o.One("--painel"), po.host, po.port)) {
            std::cerr << "velmora-api: --painel deve ser HOST:PORTA, com a porta de 1 a 65535\n" << kUsage;
            return 2;
        }
        if (so.plain) {
            std::cerr << "velmora-api: --painel precisa de --cert e --key (o painel só é servido por HTTPS)\n" << kUsage;
            return 2;
        }
        po.certPem = so.certPem;
        po.keyPem = so.keyPem;
        po.dbPath = o.One("--db");
        po.sharePort = true;
        painel.emplace(store, po);
        if (!painel->Bind(err)) {
            std::cerr << "velmora-api: " << err << "\n";
            return 1;
        }
    }
    if (painel)
        so.onHangup = [&painel] {
            std::string why;
            if (painel->ReloadCertificate(why))
                std::fprintf(stderr, "velmora-api: certificado TLS do painel recarregado\n");
            else
                std::fprintf(stderr, "velmora-api: certificado TLS do painel não recarregado, o anterior continua: %s\n",
                             why.c_str());
        };
    // The metrics: off unless asked, plain HTTP on a listener of its own (a private network's).
    velmora::server::ServiceMetrics metrics;
    std::optional<velmora::server::MetricsService> metricsService;
    if (o.Has("--metricas")) {
        velmora::server::MetricsOptions mo;
        if (!ParseListen(o.One("--metricas"), mo.host, mo.port)) {
            std::cerr << "velmora-api: --metricas deve ser HOST:PORTA, com a porta de 1 a 65535\n" << kUsage;
            return 2;
        }
        mo.minFreeBytes = so.limits.minFreeBytes;
        mo.sharePort = true;
        so.metrics = &metrics;
        metricsService.emplace(store, metrics, mo);
        if (!metricsService->Bind(err)) {
            std::cerr << "velmora-api: " << err << "\n";
            return 1;
        }
    }
    velmora::server::HttpService service(store, so);
    if (!service.Bind(err)) {
        std::cerr << "velmora-api: " << err << "\n";
        return 1;
    }
    service.StopOnSignals();
    if (painel) {
        painel->Start();
        std::cerr << "velmora-api: painel em https://" << o.One("--painel") << " (porta " << painel->Port() << ")\n";
    }
    if (metricsService) {
        metricsService->Start();
        std::cerr << "velmora-api: métricas em http://" << o.One("--metricas") << "/metrics (porta "
                  << metricsService->Port() << ")\n";
    }
    std::cerr << "velmora-api: servindo em " << (so.plain ? "http" : "https") << "://" << so.host << ":"
              << service.Port() << " (pacotes em "
              << (so.packageUrl.empty() ? so.publicUrl + "/pacotes/" : so.packageUrl) << ")\n";
    service.Run();
    if (metricsService)
        metricsService->Stop();
    if (painel)
        painel->Stop();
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
    if (!ParseOptions(command, argc, argv, o, err)) {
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
    // Codes no client could use are refused here as the service refuses them.
    if (o.Has("--tipo") && !velmora::server::IsTipo(o.One("--tipo"))) {
        std::cerr << "velmora-api: --tipo inválido: " << velmora::server::Printable(o.One("--tipo"))
                  << " (1 a 64 de A-Z, 0-9 e _)\n";
        return 2;
    }
    if (o.Has("--codigo")) {
        for (const std::string& codigo : o.values.at("--codigo")) {
            if (!velmora::server::IsCodigo(codigo)) {
                std::cerr << "velmora-api: --codigo inválido: " << velmora::server::Printable(codigo)
                          << " (1 a 20 dígitos)\n";
                return 2;
            }
        }
    }
    const std::string db = o.One("--db");
    velmora::server::StoreOptions storeOptions;
    storeOptions.packageDir = o.One("--pacotes");
    if (command == "init") {
        Store store(db, true, storeOptions);
        std::cout << "banco de dados pronto: " << velmora::server::RedactedUri(db) << "\n";
        return 0;
    }
    storeOptions.readOnly = command == "status"; // a report writes nothing
    Store store(db, false, storeOptions);
    if (command == "add-product") {
        if (!Require(o, {"--tipo"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << store.AddProduct(o.One("--tipo")) << "\n";
        return 0;
    }
    if (command == "add-key") {
        if (!Require(o, {"--tipo"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << store.AddKey(o.One("--tipo")) << "\n";
        return 0;
    }
    if (command == "revoke-key") {
        long id = 0;
        if (!Require(o, {"--tipo"}, err) || o.Has("--chave") == o.Has("--id")
            || (o.Has("--chave") && o.One("--chave").empty())
            || (o.Has("--id") && !ParseBounded(o.One("--id"), 1, 999999999, id))) {
            std::cerr << "velmora-api: revoke-key precisa de --tipo e de --chave ou --id (um número)\n" << kUsage;
            return 2;
        }
        store.RevokeKey(o.One("--tipo"), o.Maybe("--chave"),
                        o.Has("--id") ? std::optional<std::int64_t>(id) : std::nullopt);
        std::cout << "chave revogada\n";
        return 0;
    }
    if (command == "publish-update") {
        // The updater installs signed packages only: there is nothing to publish unsigned.
        if (!Require(o, {"--tipo", "--signing-key"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        long from = 0;
        if (o.Has("--zip") == o.Has("--de-update") || (o.Has("--zip") && o.One("--zip").empty())
            || (o.Has("--de-update") && !ParseBounded(o.One("--de-update"), 1, 999999999, from))) {
            std::cerr << "velmora-api: publish-update precisa de --zip CAMINHO ou de --de-update N (um número), não "
                         "dos dois\n"
                      << kUsage;
            return 2;
        }
        velmora::server::RolloutSettings rollout;
        if (!RolloutOptions(o, rollout))
            return 2;
        std::vector<std::string> codigos = o.Has("--codigo") ? o.values.at("--codigo") : std::vector<std::string>{};
        std::cout << (from ? store.RepublishUpdate(o.One("--tipo"), from, o.Maybe("--mensagem"), codigos,
                                                   o.One("--signing-key"), rollout)
                           : store.PublishUpdate(o.One("--tipo"), o.One("--zip"), o.Maybe("--mensagem"), codigos,
                                                 o.One("--signing-key"), rollout))
                  << "\n";
        return 0;
    }
    if (command == "rollout")
        return Rollout(store, o);
    if (command == "post-message") {
        if (!Require(o, {"--tipo", "--texto"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        std::cout << store.PostMessage(o.One("--tipo"), o.Maybe("--codigo"), o.One("--texto")) << "\n";
        return 0;
    }
    if (command == "painel-link") {
        if (!Require(o, {"--url"}, err))
            return std::cerr << "velmora-api: " << err << "\n" << kUsage, 2;
        if (o.One("--url").rfind("https://", 0) != 0) {
            std::cerr << "velmora-api: --url deve ser o endereço https:// do painel\n" << kUsage;
            return 2;
        }
        auto painel = velmora::server::OpenPainelStore(db);
        std::cout << velmora::server::CreatePainelLink(*painel, o.One("--url"), std::time(nullptr)) << "\n";
        std::cerr << "velmora-api: link válido uma vez, por 10 minutos\n";
        return 0;
    }
    if (command == "status") {
        std::cout << store.StatusReport(o.Has("--todas"));
        return 0;
    }
    if (command == "serve") {
        if (!Require(o, {"--listen", "--public-url"}, err))
            return std::cerr << "velmora-api: " << err << "\n", 2;
        if (store.PackageDir().empty()) {
            std::cerr << "velmora-api: serve com PostgreSQL precisa de --pacotes PASTA\n" << kUsage;
            return 2;
        }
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
