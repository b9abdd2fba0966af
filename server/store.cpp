// Store: schema, admin commands and the API's queries.
#include "store.h"

#include "api.h"
#include "handles.h"
#include "log_text.h"
#include "package_crypto.h"
#include "package_signing.h"
#include "painel_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS products(
  id INTEGER PRIMARY KEY, tipo TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS app_keys(
  id INTEGER PRIMARY KEY, product_id INTEGER NOT NULL REFERENCES products(id),
  key_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE IF NOT EXISTS installations(
  product_id INTEGER NOT NULL REFERENCES products(id), codigo TEXT NOT NULL,
  first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, requests INTEGER NOT NULL,
  PRIMARY KEY(product_id, codigo));
CREATE TABLE IF NOT EXISTS updates(
  id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER NOT NULL REFERENCES products(id),
  package TEXT NOT NULL, size INTEGER NOT NULL, mensagem TEXT, for_all INTEGER NOT NULL,
  created_at TEXT NOT NULL, percent INTEGER NOT NULL DEFAULT 1000000, state TEXT NOT NULL DEFAULT 'ativa',
  pause_failures INTEGER NOT NULL DEFAULT 50000, pause_minimum INTEGER NOT NULL DEFAULT 20,
  pause_base_reported INTEGER NOT NULL DEFAULT 0, pause_base_failed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS offered(
  update_id INTEGER NOT NULL REFERENCES updates(id), codigo TEXT NOT NULL, first_at TEXT NOT NULL,
  PRIMARY KEY(update_id, codigo));
CREATE TABLE IF NOT EXISTS update_targets(
  update_id INTEGER NOT NULL REFERENCES updates(id), codigo TEXT NOT NULL,
  PRIMARY KEY(update_id, codigo));
CREATE TABLE IF NOT EXISTS applied(
  update_id INTEGER NOT NULL REFERENCES updates(id), product_id INTEGER NOT NULL, codigo TEXT NOT NULL,
  applied_at TEXT NOT NULL, PRIMARY KEY(update_id, codigo));
CREATE INDEX IF NOT EXISTS applied_by_installation ON applied(product_id, codigo, update_id);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER NOT NULL REFERENCES products(id),
  codigo TEXT, texto TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_product ON messages(product_id, codigo);
CREATE TABLE IF NOT EXISTS update_failures(
  update_id INTEGER NOT NULL REFERENCES updates(id), product_id INTEGER NOT NULL, codigo TEXT NOT NULL,
  failures INTEGER NOT NULL, exit_code INTEGER NOT NULL, erro TEXT NOT NULL, last_at TEXT NOT NULL,
  seq INTEGER NOT NULL, PRIMARY KEY(update_id, codigo));
CREATE INDEX IF NOT EXISTS update_failures_by_seq ON update_failures(update_id, seq);
CREATE TABLE IF NOT EXISTS message_reads(
  message_id INTEGER NOT NULL REFERENCES messages(id), codigo TEXT NOT NULL, read_at TEXT NOT NULL,
  PRIMARY KEY(message_id, codigo));
)sql";

// user_version of a database this code has brought up to date: 1 has revocable keys and
// packages stored under unguessable names, 2 staged rollouts and the offers made, 3 the
// dashboard's tables.
constexpr int kSchemaVersion = 3;

// The rollout columns of updates, as version 2 added them. An update of before is
// handed to all, with the default limits for pausing by itself.
const std::pair<const char*, const char*> kRolloutColumns[] = {
    {"percent", "INTEGER NOT NULL DEFAULT 1000000"},   {"state", "TEXT NOT NULL DEFAULT 'ativa'"},
    {"pause_failures", "INTEGER NOT NULL DEFAULT 50000"}, {"pause_minimum", "INTEGER NOT NULL DEFAULT 20"},
    {"pause_base_reported", "INTEGER NOT NULL DEFAULT 0"}, {"pause_base_failed", "INTEGER NOT NULL DEFAULT 0"}};

// The states of an update, as status shows them and the database keeps them.
const char* const kActive = "ativa";
const char* const kPaused = "pausada";
const char* const kPausedByItself = "pausada automaticamente";
const char* const kWithdrawn = "retirada";

// Codes are at most 20 digits, so this bounds the offers cache to some 15 MB.
constexpr std::size_t kMaxKnownOffers = 100000;

std::string LocalTime(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string Now() { return LocalTime(std::time(nullptr)); }

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw DbError("sem fonte de números aleatórios");
    return package::HexLower(raw.data(), raw.size());
}

// The update check hands out the package's URL to whoever asks with the product's key and
// any code: a name no one can guess keeps each package to the installations it is for.
std::string NewPackageName(std::int64_t id) { return std::to_string(id) + "-" + RandomHex(16) + ".zip"; }

bool HasColumn(Connection& c, const std::string& table, const std::string& column)
{
    Statement s = c.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    s.Bind(1, table).Bind(2, column);
    return s.Step();
}

// Copies src to dst and flushes it to disk before it is published.
void CopyDurably(const std::string& src, const std::string& dst)
{
    std::ifstream in(src, std::ios::binary);
    if (!in)
        throw DbError("não foi possível ler " + src);
    platform::UniqueFd fd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        throw DbError("não foi possível criar " + dst);
    std::vector<char> buf(1 << 20);
    bool ok = true;
    while (ok && in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd.get(), buf.data() + done, n - done);
            ok = w > 0;
            done += ok ? static_cast<std::size_t>(w) : 0;
        }
    }
    ok = ok && !in.bad() && ::fsync(fd.get()) == 0;
    ok = fd.reset() && ok;
    if (!ok) {
        fs::remove(dst);
        throw DbError("falha ao copiar o pacote para " + dst);
    }
}

// A write that meets a busy database waits for it rather than fail: past the
// connection's busy time-out it tries again, for up to a minute in all. Admin commands
// hold the write lock only for their statements, so this is a short wait in practice.
template <class F>
auto Retrying(F&& f) -> decltype(f())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        try {
            return f();
        } catch (const DbError& e) {
            if (!e.Busy() || std::chrono::steady_clock::now() > deadline)
                throw;
        }
    }
}

// A file of this process's own in the package folder, removed on every path.
class TempFile {
public:
    explicit TempFile(const std::string& dir) : m_path(dir + "/.entrada-XXXXXX")
    {
        m_fd.reset(::mkostemp(m_path.data(), O_CLOEXEC));
        if (!m_fd)
            throw DbError("não foi possível criar um arquivo em " + dir);
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd.get(); }

private:
    std::string m_path;
    platform::UniqueFd m_fd;
};

// Reads the whole of src (a file or a pipe) into to.
void Receive(const std::string& src, const TempFile& to)
{
    std::ifstream in(src, std::ios::binary);
    if (!in)
        throw DbError("não foi possível ler " + src);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(to.Fd(), buf.data() + done, n - done);
            if (w <= 0)
                throw DbError("falha ao gravar " + to.Path());
            done += static_cast<std::size_t>(w);
        }
    }
    if (in.bad())
        throw DbError("falha ao ler " + src);
}

void SyncFolder(const std::string& dir)
{
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        throw DbError("falha ao gravar a pasta " + dir);
}


// Whether updateId is one of productId's updates.
bool UpdateOfProduct(Connection& c, std::int64_t updateId, std::int64_t productId)
{
    Statement q = c.Prepare("SELECT 1 FROM updates WHERE id = ? AND product_id = ?");
    q.Bind(1, updateId).Bind(2, productId);
    return q.Step();
}

// A percentage in units as SQL text: 125000 as "12.5".
std::string PercentSql(const std::string& column)
{
    return "rtrim(rtrim(printf('%d.%04d', " + column + " / 10000, " + column + " % 10000), '0'), '.')";
}

// Installations that reported on the update (applied or failed), and those that failed.
std::pair<std::int64_t, std::int64_t> ReportCounts(Connection& c, std::int64_t updateId)
{
    Statement q = c.Prepare("SELECT (SELECT COUNT(*) FROM (SELECT codigo FROM applied WHERE update_id = ?1 "
                            "UNION SELECT codigo FROM update_failures WHERE update_id = ?1)), "
                            "(SELECT COUNT(*) FROM update_failures WHERE update_id = ?1)");
    q.Bind(1, updateId);
    q.Step();
    return {q.Int(0), q.Int(1)};
}
} // namespace

bool ParsePercent(const std::string& text, std::int64_t& units)
{
    const auto point = text.find_first_of(".,");
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.empty() || whole.size() > 3 || whole.find_first_not_of("0123456789") != std::string::npos
        || (point != std::string::npos && (fraction.empty() || fraction.size() > 4))
        || fraction.find_first_not_of("0123456789") != std::string::npos)
        return false;
    units = std::stoll(whole) * kPercentUnit;
    for (std::size_t i = 0, scale = kPercentUnit / 10; i < fraction.size(); ++i, scale /= 10)
        units += (fraction[i] - '0') * static_cast<std::int64_t>(scale);
    return units <= kWholeRollout;
}

std::string FormatPercent(std::int64_t units)
{
    std::string text = std::to_string(units / kPercentUnit);
    if (std::int64_t rest = units % kPercentUnit) {
        std::string digits = std::to_string(rest + kPercentUnit).substr(1);
        while (digits.back() == '0')
            digits.pop_back();
        text += "." + digits;
    }
    return text;
}

bool InRollout(std::int64_t updateId, const std::string& codigo, std::int64_t units)
{
    const std::string text = std::to_string(updateId) + ":" + codigo;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw DbError("SHA-256 indisponível: a distribuição gradual não pode ser calculada");
    std::uint64_t bucket = 0;
    for (int i = 0; i < 8; ++i)
        bucket = (bucket << 8) | digest[i];
    // bucket / 2^64 < units / kWholeRollout, in exact integers.
    using Wide = unsigned __int128;
    return static_cast<Wide>(bucket) * kWholeRollout < (static_cast<Wide>(units) << 64);
}

class Store::Lease {
public:
    Lease(Store& s, std::unique_ptr<Connection> c) : m_store(s), m_conn(std::move(c)) {}
    ~Lease()
    {
        std::lock_guard lock(m_store.m_poolMutex);
        m_store.m_pool.push_back(std::move(m_conn));
    }
    Connection& operator*() { return *m_conn; }
    Connection* operator->() { return m_conn.get(); }

private:
    Store& m_store;
    std::unique_ptr<Connection> m_conn;
};

Store::Store(const std::string& dbPath, bool create, std::chrono::milliseconds busyTimeout)
    : m_path(dbPath), m_packageDir(dbPath + ".pacotes"), m_busyMs(static_cast<int>(busyTimeout.count()))
{
    if (!create && !fs::exists(dbPath))
        throw DbError("banco de dados não existe: " + dbPath + " (use init)");
    {
        Connection c(dbPath, create, "FULL", m_busyMs);
        fs::create_directories(m_packageDir);
        Retrying([&] { Migrate(c); });
    }
    m_flusher = std::thread([this] { FlushLoop(); });
}

void Store::Migrate(Connection& c)
{
    std::vector<std::string> superseded;
    {
        Transaction t(c);
        c.Exec(kSchema);
        Statement v = c.Prepare("PRAGMA user_version");
        v.Step();
        const std::int64_t version = v.Int(0);
        v.Run();
        if (version >= kSchemaVersion)
            return t.Commit();
        if (version < 1) {
            if (!HasColumn(c, "app_keys", "revoked_at"))
                c.Exec("ALTER TABLE app_keys ADD COLUMN revoked_at TEXT");
            // Packages stored under their number alone get a name of the new form; the file is
            // linked (or copied) to it, and the old name goes once the new one is committed.
            std::vector<std::pair<std::int64_t, std::string>> packages;
            {
                Statement q = c.Prepare("SELECT id, package FROM updates WHERE package <> ''");
                while (q.Step())
                    packages.emplace_back(q.Int(0), q.Text(1));
            }
            for (const auto& [id, old] : packages) {
                if (old != std::to_string(id) + ".zip")
                    continue;
                const std::string name = NewPackageName(id);
                const std::string from = m_packageDir + "/" + old, to = m_packageDir + "/" + name;
                if (fs::exists(from) && ::link(from.c_str(), to.c_str()) != 0)
                    CopyDurably(from, to);
                c.Prepare("UPDATE updates SET package = ? WHERE id = ?").Bind(1, name).Bind(2, id).Run();
                superseded.push_back(from);
            }
            SyncFolder(m_packageDir);
        }
        for (const auto& [column, definition] : kRolloutColumns)
            if (!HasColumn(c, "updates", column))
                c.Exec(std::string("ALTER TABLE updates ADD COLUMN ") + column + " " + definition);
        if (version < 3)
            CreatePainelTablesSqlite(c);
        c.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
        t.Commit();
    }
    std::error_code ignored;
    for (const std::string& path : superseded)
        fs::remove(path, ignored);
    SyncFolder(m_packageDir);
}

Store::~Store()
{
    {
        std::lock_guard lock(m_seenMutex);
        m_stopping = true;
    }
    m_flushCv.notify_all();
    m_flusher.join();
    try {
        FlushSeen();
    } catch (...) {
    }
}

Store::Lease Store::Acquire()
{
    {
        std::lock_guard lock(m_poolMutex);
        if (!m_pool.empty()) {
            auto c = std::move(m_pool.back());
            m_pool.pop_back();
            return Lease(*this, std::move(c));
        }
    }
    // Acknowledged writes reach the disk before the reply goes out.
    return Lease(*this, std::make_unique<Connection>(m_path, false, "FULL", m_busyMs));
}

std::string Store::HashKey(const std::string& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Every key would otherwise hash to the same text and match any other.
    if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw DbError("SHA-256 indisponível: chaves não podem ser conferidas");
    return package::HexLower(digest, len);
}

std::int64_t Store::ProductId(Connection& c, const std::string& tipo)
{
    Statement s = c.Prepare("SELECT id FROM products WHERE tipo = ?");
    s.Bind(1, tipo);
    if (!s.Step())
        throw DbError("produto desconhecido: " + tipo);
    return s.Int(0);
}

std::string Store::AddProduct(const std::string& tipo) { return NewKey(tipo, true); }

std::string Store::AddKey(const std::string& tipo) { return NewKey(tipo, false); }

std::string Store::NewKey(const std::string& tipo, bool productMayBeNew)
{
    if (!IsTipo(tipo))
        throw DbError("código de produto inválido: " + Printable(tipo));
    const std::string key = RandomHex(32);
    auto c = Acquire();
    Transaction t(*c);
    if (productMayBeNew)
        c->Prepare("INSERT OR IGNORE INTO products(tipo, created_at) VALUES(?, ?)").Bind(1, tipo).Bind(2, Now()).Run();
    const std::int64_t product = ProductId(*c, tipo);
    c->Prepare("INSERT INTO app_keys(product_id, key_hash, created_at) VALUES(?, ?, ?)")
        .Bind(1, product)
        .Bind(2, HashKey(key))
        .Bind(3, Now())
        .Run();
    t.Commit();
    return key;
}

void Store::RevokeKey(const std::string& tipo, const std::optional<std::string>& key, std::optional<std::int64_t> id)
{
    const std::string hash = key ? HashKey(*key) : std::string();
    auto c = Acquire();
    Transaction t(*c);
    const std::int64_t product = ProductId(*c, tipo);
    Statement q = c->Prepare("SELECT id FROM app_keys WHERE product_id = ? AND revoked_at IS NULL AND "
                             "(key_hash = ? OR id = ?)");
    q.Bind(1, product).Bind(2, key ? hash : std::string("-")).Bind(3, id.value_or(-1));
    if (!q.Step())
        throw DbError("chave não encontrada entre as chaves em uso de " + tipo);
    const std::int64_t keyId = q.Int(0);
    q.Run();
    Statement n = c->Prepare("SELECT COUNT(*) FROM app_keys WHERE product_id = ? AND revoked_at IS NULL");
    n.Bind(1, product);
    n.Step();
    const std::int64_t inUse = n.Int(0);
    n.Run();
    if (inUse <= 1)
        throw DbError("é a única chave em uso de " + tipo + ": crie outra com add-key e distribua-a antes");
    c->Prepare("UPDATE app_keys SET revoked_at = ? WHERE id = ?").Bind(1, Now()).Bind(2, keyId).Run();
    t.Commit();
    std::unique_lock lock(m_keysMutex);
    m_knownKeys.clear();
}

std::string Store::PackageOf(std::int64_t updateId)
{
    auto c = Acquire();
    Statement q = c->Prepare("SELECT package FROM updates WHERE id = ?");
    q.Bind(1, updateId);
    return q.Step() ? q.Text(0) : std::string();
}

bool Store::InstallationKnown(std::int64_t productId, const std::string& codigo)
{
    {
        std::lock_guard lock(m_seenMutex);
        if (m_seen.count({productId, codigo}))
            return true;
    }
    auto c = Acquire();
    Statement q = c->Prepare("SELECT 1 FROM installations WHERE product_id = ? AND codigo = ?");
    q.Bind(1, productId).Bind(2, codigo);
    return q.Step();
}

std::uint64_t Store::FreeBytes() const
{
    std::string folder = fs::path(m_path).parent_path().string();
    struct statvfs st {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::int64_t Store::PublishUpdate(const std::string& tipo, const std::string& zipPath,
                                  const std::optional<std::string>& mensagem, const std::vector<std::string>& codigos,
                                  const std::string& signingKeyFile, const RolloutSettings& rollout)
{
    for (const std::string& codigo : codigos)
        if (!IsCodigo(codigo))
            throw DbError("código de instalação inválido: " + Printable(codigo));
    {
        auto c = Acquire();
        ProductId(*c, tipo); // an unknown product fails before anything is read
    }
    // Whatever is slow (reading a source that may be a pipe, checking, signing, syncing)
    // happens outside any transaction: clients' writes never wait on it. The update's
    // row exists from the first transaction on, without a package, so it is offered
    // only once the second one names its file.
    TempFile source(m_packageDir);
    Receive(zipPath, source);
    CheckPackageSource(source.Path());
    std::int64_t product = 0, id = 0;
    Retrying([&] {
        auto c = Acquire();
        Transaction t(*c);
        product = ProductId(*c, tipo);
        c->Prepare("INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at, percent, "
                   "pause_failures, pause_minimum) VALUES(?, '', ?, ?, ?, ?, ?, ?, ?)")
            .Bind(1, product)
            .Bind(2, std::int64_t{0})
            .Bind(3, mensagem)
            .Bind(4, codigos.empty() ? 1 : 0)
            .Bind(5, Now())
            .Bind(6, rollout.percent)
            .Bind(7, rollout.pauseFailures)
            .Bind(8, rollout.pauseMinimum)
            .Run();
        id = c->LastInsertId();
        t.Commit();
    });
    const std::string name = NewPackageName(id);
    const std::string stored = m_packageDir + "/" + name;
    try {
        if (signingKeyFile.empty())
            CopyDurably(source.Path(), stored);
        else
            SignPackage(source.Path(), stored, tipo, id, signingKeyFile);
        SyncFolder(m_packageDir);
        const auto size = static_cast<std::int64_t>(fs::file_size(stored));
        Retrying([&] {
            auto c = Acquire();
            Transaction t(*c);
            c->Prepare("UPDATE updates SET package = ?, size = ? WHERE id = ?").Bind(1, name).Bind(2, size).Bind(3, id).Run();
            for (const std::string& codigo : codigos)
                c->Prepare("INSERT OR IGNORE INTO update_targets(update_id, codigo) VALUES(?, ?)")
                    .Bind(1, id)
                    .Bind(2, codigo)
                    .Run();
            t.Commit();
        });
    } catch (...) {
        std::error_code ignored;
        fs::remove(stored, ignored);
        try {
            Retrying([&] {
                auto c = Acquire();
                Transaction t(*c);
                c->Prepare("DELETE FROM update_targets WHERE update_id = ?").Bind(1, id).Run();
                c->Prepare("DELETE FROM updates WHERE id = ? AND package = ''").Bind(1, id).Run();
                t.Commit();
            });
        } catch (...) {
            // The row stays without a package: never offered.
        }
        throw;
    }
    ForgetOffers(product, nullptr);
    return id;
}

std::int64_t Store::RepublishUpdate(const std::string& tipo, std::int64_t fromUpdate,
                                    const std::optional<std::string>& mensagem,
                                    const std::vector<std::string>& codigos, const std::string& signingKeyFile,
                                    const RolloutSettings& rollout)
{
    std::string source;
    std::optional<std::string> text = mensagem;
    {
        auto c = Acquire();
        const std::int64_t product = ProductId(*c, tipo);
        Statement q = c->Prepare("SELECT package, mensagem FROM updates WHERE id = ? AND product_id = ? AND package <> ''");
        q.Bind(1, fromUpdate).Bind(2, product);
        if (!q.Step())
            throw DbError("atualização " + std::to_string(fromUpdate) + " não publicada para " + tipo);
        source = m_packageDir + "/" + q.Text(0);
        if (!text && !q.IsNull(1))
            text = q.Text(1);
    }
    // Signed again for its new number: updaters refuse a package signed for another one.
    return PublishUpdate(tipo, source, text, codigos, signingKeyFile, rollout);
}

std::string Store::ChangeRollout(std::int64_t updateId, RolloutChange change, std::int64_t percent)
{
    std::int64_t product = 0;
    const std::string now = Retrying([&] {
        auto c = Acquire();
        Transaction t(*c);
        Statement q = c->Prepare("SELECT state, percent, product_id FROM updates WHERE id = ? AND package <> ''");
        q.Bind(1, updateId);
        if (!q.Step())
            throw DbError("atualização desconhecida: " + std::to_string(updateId));
        std::string state = q.Text(0);
        std::int64_t units = q.Int(1);
        product = q.Int(2);
        q.Run();
        const std::string id = std::to_string(updateId);
        if (state == kWithdrawn && change != RolloutChange::Withdraw)
            throw DbError("a atualização " + id + " foi retirada e não volta a ser oferecida; para oferecer o "
                          "pacote de novo, publique-o com publish-update --de-update " + id);
        switch (change) {
        case RolloutChange::Percent:
            units = percent;
            c->Prepare("UPDATE updates SET percent = ? WHERE id = ?").Bind(1, units).Bind(2, updateId).Run();
            break;
        case RolloutChange::Pause:
            state = kPaused;
            break;
        case RolloutChange::Withdraw:
            state = kWithdrawn;
            break;
        case RolloutChange::Resume: {
            // The automatic pause judges the reports that come from now on.
            if (state != kActive) {
                const auto [reported, failed] = ReportCounts(*c, updateId);
                c->Prepare("UPDATE updates SET pause_base_reported = ?, pause_base_failed = ? WHERE id = ?")
                    .Bind(1, reported)
                    .Bind(2, failed)
                    .Bind(3, updateId)
                    .Run();
            }
            state = kActive;
            break;
        }
        }
        c->Prepare("UPDATE updates SET state = ? WHERE id = ?").Bind(1, state).Bind(2, updateId).Run();
        t.Commit();
        return FormatPercent(units) + "% " + state;
    });
    ForgetOffers(product, nullptr);
    return now;
}

std::string Store::PauseIfFailing(Connection& c, std::int64_t updateId)
{
    Statement q = c.Prepare("SELECT state, pause_failures, pause_minimum, pause_base_reported, pause_base_failed "
                            "FROM updates WHERE id = ?");
    q.Bind(1, updateId);
    if (!q.Step() || q.Text(0) != kActive)
        return "";
    const std::int64_t limit = q.Int(1), minimum = q.Int(2), baseReported = q.Int(3), baseFailed = q.Int(4);
    q.Run();
    const auto [allReported, allFailed] = ReportCounts(c, updateId);
    const std::int64_t reported = allReported - baseReported, failed = allFailed - baseFailed;
    // failed / reported above limit / kWholeRollout, in exact integers.
    if (reported < minimum || reported <= 0 || failed * kWholeRollout <= reported * limit)
        return "";
    c.Prepare("UPDATE updates SET state = ? WHERE id = ?").Bind(1, std::string(kPausedByItself)).Bind(2, updateId).Run();
    return "atualização " + std::to_string(updateId) + " pausada automaticamente: " + std::to_string(failed) + " de "
         + std::to_string(reported) + " instalações relataram falha (" + FormatPercent(failed * kWholeRollout / reported)
         + "%, acima do limite de " + FormatPercent(limit) + "%)";
}

void Store::AfterReport(std::int64_t productId, const std::string& paused)
{
    if (paused.empty())
        return;
    std::fprintf(stderr, "velmora-api: %s\n", paused.c_str());
    ForgetOffers(productId, nullptr); // paused here at once, elsewhere within a second
}

std::int64_t Store::PostMessage(const std::string& tipo, const std::optional<std::string>& codigo,
                                const std::string& texto)
{
    if (codigo && !IsCodigo(*codigo))
        throw DbError("código de instalação inválido: " + Printable(*codigo));
    auto c = Acquire();
    Transaction t(*c);
    const std::int64_t product = ProductId(*c, tipo);
    c->Prepare("INSERT INTO messages(product_id, codigo, texto, created_at) VALUES(?, ?, ?, ?)")
        .Bind(1, product)
        .Bind(2, codigo)
        .Bind(3, texto)
        .Bind(4, Now())
        .Run();
    const std::int64_t id = c->LastInsertId();
    t.Commit();
    return id;
}

std::optional<std::int64_t> Store::ProductForKey(const std::string& tipo, const std::string& key)
{
    if (key.empty())
        return std::nullopt;
    const std::string hash = HashKey(key);
    const std::string cacheKey = tipo + '\n' + hash;
    const auto now = std::chrono::steady_clock::now();
    {
        std::shared_lock lock(m_keysMutex);
        auto it = m_knownKeys.find(cacheKey);
        if (it != m_knownKeys.end() && it->second.until > now)
            return it->second.productId;
    }
    std::int64_t product = 0;
    {
        auto c = Acquire();
        Statement s = c->Prepare(
            "SELECT p.id FROM app_keys k JOIN products p ON p.id = k.product_id "
            "WHERE k.key_hash = ? AND p.tipo = ? AND k.revoked_at IS NULL");
        s.Bind(1, hash).Bind(2, tipo);
        if (!s.Step())
            return std::nullopt;
        product = s.Int(0);
    }
    std::unique_lock lock(m_keysMutex); // only keys that exist get here
    m_knownKeys[cacheKey] = {product, now + std::chrono::seconds(60)};
    return product;
}

bool Store::CachedProductForKey(const std::string& tipo, const std::string& key, std::optional<std::int64_t>& product)
{
    product.reset();
    if (key.empty())
        return true; // refused without asking
    const std::string cacheKey = tipo + '\n' + HashKey(key);
    std::shared_lock lock(m_keysMutex);
    auto it = m_knownKeys.find(cacheKey);
    if (it == m_knownKeys.end() || it->second.until <= std::chrono::steady_clock::now())
        return false;
    product = it->second.productId;
    return true;
}

bool Store::CachedOffer(std::int64_t productId, const std::string& codigo, std::optional<UpdateOffer>& offer)
{
    std::lock_guard lock(m_offersMutex);
    auto it = m_knownOffers.find({productId, codigo});
    if (it == m_knownOffers.end() || it->second.until <= std::chrono::steady_clock::now())
        return false;
    offer = it->second.offer;
    return true;
}

void Store::SeeInstallation(std::int64_t productId, const std::string& codigo)
{
    std::lock_guard lock(m_seenMutex);
    auto& entry = m_seen[{productId, codigo}];
    entry.first = std::time(nullptr); // formatted when written, not per request
    ++entry.second;
}

void Store::FlushSeen()
{
    decltype(m_seen) batch;
    decltype(m_offered) offered;
    {
        std::lock_guard lock(m_seenMutex);
        batch.swap(m_seen);
        offered.swap(m_offered);
    }
    if (batch.empty() && offered.empty())
        return;
    try {
        Retrying([&] {
            Connection c(m_path, false, "NORMAL", m_busyMs);
            Transaction t(c);
            for (const auto& [who, seen] : batch) {
                c.Prepare("INSERT INTO installations(product_id, codigo, first_seen, last_seen, requests) "
                          "VALUES(?, ?, ?, ?, ?) ON CONFLICT(product_id, codigo) DO UPDATE SET "
                          "last_seen = excluded.last_seen, requests = requests + excluded.requests")
                    .Bind(1, who.first)
                    .Bind(2, who.second)
                    .Bind(3, LocalTime(seen.first))
                    .Bind(4, LocalTime(seen.first))
                    .Bind(5, seen.second)
                    .Run();
            }
            for (const auto& [what, at] : offered)
                c.Prepare("INSERT OR IGNORE INTO offered(update_id, codigo, first_at) VALUES(?, ?, ?)")
                    .Bind(1, what.first)
                    .Bind(2, what.second)
                    .Bind(3, LocalTime(at))
                    .Run();
            t.Commit();
        });
    } catch (...) {
        // Kept for the next try: an installation seen is never forgotten.
        std::lock_guard lock(m_seenMutex);
        for (const auto& [who, seen] : batch) {
            auto& entry = m_seen[who];
            entry.first = std::max(entry.first, seen.first);
            entry.second += seen.second;
        }
        m_offered.insert(offered.begin(), offered.end());
        throw;
    }
}

void Store::FlushLoop()
{
    std::unique_lock lock(m_seenMutex);
    while (!m_stopping) {
        m_flushCv.wait_for(lock, std::chrono::seconds(2));
        lock.unlock();
        try {
            FlushSeen();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-api: instalações não gravadas: %s\n", e.what());
        }
        lock.lock();
    }
}

void Store::ForgetOffers(std::int64_t productId, const std::string* codigo)
{
    std::lock_guard lock(m_offersMutex);
    if (codigo)
        m_knownOffers.erase({productId, *codigo});
    else
        m_knownOffers.clear();
}

std::optional<UpdateOffer> Store::OfferFor(std::int64_t productId, const std::string& codigo)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_offersMutex);
        auto it = m_knownOffers.find({productId, codigo});
        if (it != m_knownOffers.end() && it->second.until > now)
            return it->second.offer;
    }
    std::optional<UpdateOffer> offer = QueryOffer(productId, codigo);
    if (offer) {
        std::lock_guard lock(m_seenMutex);
        m_offered.emplace(std::make_pair(offer->id, codigo), std::time(nullptr));
    }
    std::lock_guard lock(m_offersMutex);
    if (m_knownOffers.size() > kMaxKnownOffers) {
        for (auto it = m_knownOffers.begin(); it != m_knownOffers.end();)
            it = it->second.until <= now ? m_knownOffers.erase(it) : std::next(it);
        if (m_knownOffers.size() > kMaxKnownOffers)
            m_knownOffers.clear(); // a flood of fresh entries: the cache only saves work
    }
    m_knownOffers[{productId, codigo}] = {offer, now + std::chrono::seconds(1)};
    return offer;
}

std::optional<UpdateOffer> Store::QueryOffer(std::int64_t productId, const std::string& codigo)
{
    auto c = Acquire();
    // Nothing older than an update applied; of the newer ones, the newest that is active and
    // has this installation in its rollout. Paused and withdrawn updates, and those whose
    // rollout has not reached it, are as if not published for it.
    Statement s = c->Prepare(
        "SELECT u.id, u.package, u.mensagem, u.percent FROM updates u "
        "WHERE u.product_id = ?1 AND u.package <> '' AND u.state = 'ativa' "
        "AND (u.for_all = 1 OR EXISTS(SELECT 1 FROM update_targets t WHERE t.update_id = u.id AND t.codigo = ?2)) "
        "AND u.id > COALESCE((SELECT MAX(a.update_id) FROM applied a WHERE a.product_id = ?1 AND a.codigo = ?2), 0) "
        "ORDER BY u.id DESC");
    s.Bind(1, productId).Bind(2, codigo);
    while (s.Step()) {
        if (!InRollout(s.Int(0), codigo, s.Int(3)))
            continue;
        UpdateOffer offer{s.Int(0), s.Text(1), std::nullopt};
        if (!s.IsNull(2))
            offer.mensagem = s.Text(2);
        return offer;
    }
    return std::nullopt;
}

std::vector<StoredMessage> Store::UnreadMessages(std::int64_t productId, const std::string& codigo)
{
    auto c = Acquire();
    Statement s = c->Prepare(
        "SELECT m.id, m.texto, m.created_at FROM messages m WHERE m.product_id = ?1 "
        "AND (m.codigo IS NULL OR m.codigo = ?2) "
        "AND NOT EXISTS(SELECT 1 FROM message_reads r WHERE r.message_id = m.id AND r.codigo = ?2) ORDER BY m.id");
    s.Bind(1, productId).Bind(2, codigo);
    std::vector<StoredMessage> out;
    while (s.Step())
        out.push_back({s.Int(0), s.Text(1), s.Text(2)});
    return out;
}

int Store::MarkRead(std::int64_t productId, const std::string& codigo, const std::vector<std::int64_t>& ids)
{
    return Retrying([&] { return MarkReadOnce(productId, codigo, ids); });
}

int Store::MarkReadOnce(std::int64_t productId, const std::string& codigo, const std::vector<std::int64_t>& ids)
{
    auto c = Acquire();
    Transaction t(*c);
    int marked = 0;
    std::vector<std::int64_t> seen;
    for (std::int64_t id : ids) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        seen.push_back(id);
        Statement q = c->Prepare("SELECT 1 FROM messages WHERE id = ? AND product_id = ? AND (codigo IS NULL OR codigo = ?)");
        q.Bind(1, id).Bind(2, productId).Bind(3, codigo);
        if (!q.Step())
            continue;
        c->Prepare("INSERT OR IGNORE INTO message_reads(message_id, codigo, read_at) VALUES(?, ?, ?)")
            .Bind(1, id)
            .Bind(2, codigo)
            .Bind(3, Now())
            .Run();
        ++marked;
    }
    t.Commit();
    return marked;
}

bool Store::MarkApplied(std::int64_t productId, const std::string& codigo, std::int64_t updateId)
{
    std::string paused;
    const bool known = Retrying([&] { return MarkAppliedOnce(productId, codigo, updateId, paused); });
    if (known)
        ForgetOffers(productId, &codigo);
    AfterReport(productId, paused);
    return known;
}

bool Store::MarkAppliedOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                            std::string& paused)
{
    auto c = Acquire();
    Transaction t(*c);
    if (!UpdateOfProduct(*c, updateId, productId))
        return false;
    c->Prepare("INSERT OR IGNORE INTO applied(update_id, product_id, codigo, applied_at) VALUES(?, ?, ?, ?)")
        .Bind(1, updateId)
        .Bind(2, productId)
        .Bind(3, codigo)
        .Bind(4, Now())
        .Run();
    paused = PauseIfFailing(*c, updateId);
    t.Commit();
    return true;
}

bool Store::ReportFailure(std::int64_t productId, const std::string& codigo, std::int64_t updateId, int exitCode,
                          const std::string& erro)
{
    std::string paused;
    const bool known = Retrying([&] { return ReportFailureOnce(productId, codigo, updateId, exitCode, erro, paused); });
    AfterReport(productId, paused);
    return known;
}

bool Store::ReportFailureOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                              int exitCode, const std::string& erro, std::string& paused)
{
    auto c = Acquire();
    Transaction t(*c);
    if (!UpdateOfProduct(*c, updateId, productId))
        return false;
    // One row per installation and update: a client that reports in a loop grows a
    // counter, not the table.
    c->Prepare("INSERT INTO update_failures(update_id, product_id, codigo, failures, exit_code, erro, last_at, seq) "
               "VALUES(?1, ?2, ?3, 1, ?4, ?5, ?6, "
               "(SELECT COALESCE(MAX(seq), 0) + 1 FROM update_failures WHERE update_id = ?1)) "
               "ON CONFLICT(update_id, codigo) DO UPDATE SET failures = failures + 1, exit_code = excluded.exit_code, "
               "erro = excluded.erro, last_at = excluded.last_at, seq = excluded.seq")
        .Bind(1, updateId)
        .Bind(2, productId)
        .Bind(3, codigo)
        .Bind(4, std::int64_t{exitCode})
        .Bind(5, erro)
        .Bind(6, Now())
        .Run();
    paused = PauseIfFailing(*c, updateId);
    t.Commit();
    return true;
}

std::string Store::StatusReport(bool all)
{
    FlushSeen();
    auto c = Acquire();
    std::ostringstream out;
    // Every cell comes through Printable: codes, texts and errors may come from clients.
    auto table = [&](const char* title, const std::string& sql, const std::vector<std::pair<const char*, int>>& cols) {
        out << title << "\n";
        for (auto& [name, width] : cols)
            out << std::left << std::setw(width) << name << " ";
        out << "\n";
        Statement s = c->Prepare(sql);
        int rows = 0;
        while (s.Step()) {
            for (int i = 0; i < static_cast<int>(cols.size()); ++i)
                out << std::left << std::setw(cols[static_cast<std::size_t>(i)].second)
                    << (s.IsNull(i) ? std::string("-") : Printable(s.Text(i))) << " ";
            out << "\n";
            ++rows;
        }
        if (!rows)
            out << "(nenhum)\n";
        out << "\n";
    };
    table("Produtos",
          "SELECT p.tipo, (SELECT COUNT(*) FROM app_keys k WHERE k.product_id = p.id AND k.revoked_at IS NULL), "
          "(SELECT COUNT(*) FROM app_keys k WHERE k.product_id = p.id AND k.revoked_at IS NOT NULL), "
          "p.created_at FROM products p ORDER BY p.tipo",
          {{"tipo", 20}, {"chaves", 7}, {"revogadas", 9}, {"criado_em", 19}});
    table("Chaves", "SELECT k.id, p.tipo, substr(k.key_hash, 1, 12), k.created_at, k.revoked_at FROM app_keys k "
                    "JOIN products p ON p.id = k.product_id ORDER BY p.tipo, k.id",
          {{"id", 5}, {"tipo", 20}, {"sha256", 12}, {"criada_em", 19}, {"revogada_em", 19}});
    // The installations are summed up: a product's key holders can make many.
    table("Instalações por produto",
          "SELECT p.tipo, COUNT(i.codigo), "
          "COALESCE(SUM(i.last_seen >= datetime('now', 'localtime', '-1 day')), 0), "
          "COALESCE(SUM(i.first_seen >= datetime('now', 'localtime', '-1 day')), 0), MAX(i.last_seen) "
          "FROM products p LEFT JOIN installations i ON i.product_id = p.id GROUP BY p.id ORDER BY p.tipo",
          {{"tipo", 20}, {"instalacoes", 11}, {"vistas_24h", 10}, {"novas_24h", 9}, {"ultima_vez", 19}});
    if (all)
        table("Instalações", "SELECT p.tipo, i.codigo, i.first_seen, i.last_seen, i.requests FROM installations i "
                             "JOIN products p ON p.id = i.product_id ORDER BY p.tipo, i.codigo",
              {{"tipo", 20}, {"codigo", 12}, {"primeira_vez", 19}, {"ultima_vez", 19}, {"pedidos", 8}});
    table("Atualizações", "SELECT u.id, p.tipo, CASE WHEN u.for_all = 1 THEN 'todas' ELSE "
                          "(SELECT group_concat(codigo, ',') FROM update_targets t WHERE t.update_id = u.id) END, "
                          "u.size, (SELECT COUNT(*) FROM applied a WHERE a.update_id = u.id), u.created_at, u.mensagem "
                          "FROM updates u JOIN products p ON p.id = u.product_id ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"para", 20}, {"bytes", 12}, {"aplicada", 8}, {"publicada_em", 19}, {"mensagem", 10}});
    table("Distribuição",
          "SELECT u.id, p.tipo, " + PercentSql("u.percent") + " || '%', "
          "(SELECT COUNT(*) FROM offered o WHERE o.update_id = u.id), "
          "(SELECT COUNT(*) FROM applied a WHERE a.update_id = u.id), "
          "(SELECT COUNT(*) FROM update_failures f WHERE f.update_id = u.id), "
          "'>' || " + PercentSql("u.pause_failures") + " || '% de ' || u.pause_minimum, u.state "
          "FROM updates u JOIN products p ON p.id = u.product_id WHERE u.package <> '' ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"percentual", 10}, {"ofertada", 8}, {"aplicada", 8}, {"falhou", 6},
           {"pausa_se", 12}, {"estado", 10}});
    if (all)
        table("Aplicadas", "SELECT a.update_id, p.tipo, a.codigo, a.applied_at FROM applied a "
                           "JOIN products p ON p.id = a.product_id ORDER BY a.update_id, a.codigo",
              {{"id", 5}, {"tipo", 20}, {"codigo", 12}, {"aplicada_em", 19}});
    table("Falhas", "SELECT u.id, p.tipo, SUM(f.failures), COUNT(*), MAX(f.last_at), "
                    "(SELECT l.exit_code FROM update_failures l WHERE l.update_id = u.id ORDER BY l.seq DESC LIMIT 1), "
                    "(SELECT l.erro FROM update_failures l WHERE l.update_id = u.id ORDER BY l.seq DESC LIMIT 1) "
                    "FROM update_failures f JOIN updates u ON u.id = f.update_id JOIN products p ON p.id = u.product_id "
                    "GROUP BY u.id ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"falhas", 7}, {"instalacoes", 11}, {"ultima_em", 19}, {"saida", 5},
           {"ultimo_erro", 10}});
    if (all)
        table("Falhas por instalação",
              "SELECT f.update_id, p.tipo, f.codigo, f.failures, f.last_at, f.exit_code, f.erro FROM update_failures f "
              "JOIN products p ON p.id = f.product_id ORDER BY f.update_id, f.codigo",
              {{"id", 5}, {"tipo", 20}, {"codigo", 12}, {"falhas", 7}, {"ultima_em", 19}, {"saida", 5}, {"erro", 10}});
    table("Mensagens", "SELECT m.id, p.tipo, COALESCE(m.codigo, 'todas'), "
                       "(SELECT COUNT(*) FROM message_reads r WHERE r.message_id = m.id), "
                       "m.created_at, m.texto FROM messages m JOIN products p ON p.id = m.product_id ORDER BY m.id",
          {{"id", 5}, {"tipo", 20}, {"para", 12}, {"lida_por", 8}, {"criada_em", 19}, {"texto", 10}});
    if (all)
        table("Leituras",
              "SELECT r.message_id, r.codigo, r.read_at FROM message_reads r ORDER BY r.message_id, r.codigo",
              {{"id", 5}, {"codigo", 12}, {"lida_em", 19}});
    return out.str();
}

} // namespace velmora::server
