// Store: its connections (one pool per instance), the keys' hashing, the rollout's
// arithmetic and the helpers its parts share.
#include "server/store.h"

#include "server/db_postgres.h"
#include "server/db_sqlite.h"
#include "platform/handles.h"
#include "package/package_crypto.h"
#include "server/store_internal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::server {
namespace fs = std::filesystem;
using namespace detail;

std::string LocalTimeText(std::int64_t utcSeconds)
{
    const auto t = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

namespace detail {

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw DbError("sem fonte de números aleatórios");
    return package::HexLower(raw.data(), raw.size());
}

std::string NewPackageName(std::int64_t id) { return std::to_string(id) + "-" + RandomHex(16) + ".zip"; }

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

void SyncFolder(const std::string& dir)
{
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        throw DbError("falha ao gravar a pasta " + dir);
}

std::string PercentSql(const Connection& c, const std::string& column)
{
    if (c.Kind() == Backend::Postgres)
        return "rtrim(rtrim(format('%s.%s', " + column + " / 10000, lpad((" + column
             + " % 10000)::text, 4, '0')), '0'), '.')";
    return "rtrim(rtrim(printf('%d.%04d', " + column + " / 10000, " + column + " % 10000), '0'), '.')";
}

const char* Greatest(const Connection& c) { return c.Kind() == Backend::Postgres ? "GREATEST" : "max"; }
const char* GroupConcat(const Connection& c) { return c.Kind() == Backend::Postgres ? "string_agg" : "group_concat"; }
const char* ForUpdate(const Connection& c) { return c.Kind() == Backend::Postgres ? " FOR UPDATE" : ""; }

bool UpdateOfProduct(Connection& c, std::int64_t updateId, std::int64_t productId)
{
    // Locked: reports on one update are counted one after the other on every instance.
    Statement q = c.Prepare(std::string("SELECT 1 FROM updates WHERE id = ? AND product_id = ?") + ForUpdate(c));
    q.Bind(1, updateId).Bind(2, productId);
    return q.Step();
}

std::pair<std::int64_t, std::int64_t> ReportCounts(Connection& c, std::int64_t updateId)
{
    Statement q = c.Prepare("SELECT COUNT(*), COALESCE(SUM(CASE WHEN exit_code <> 0 THEN 1 ELSE 0 END), 0) "
                            "FROM update_reports WHERE update_id = ? AND network IS NOT NULL AND current = 1");
    q.Bind(1, updateId);
    q.Step();
    return {q.Int(0), q.Int(1)};
}

} // namespace detail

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

Store::Store(const std::string& db, bool create, std::chrono::milliseconds busyTimeout)
    : Store(db, create, StoreOptions{busyTimeout, StoreOptions{}.callTimeout, ""})
{
}

Store::Store(const std::string& db, bool create, const StoreOptions& options)
    : m_path(db), m_backend(IsPostgresUri(db) ? Backend::Postgres : Backend::Sqlite), m_options(options)
{
    if (m_backend == Backend::Sqlite) {
        m_packageDir = options.packageDir.empty() ? db + ".pacotes" : options.packageDir;
        if (!create && !fs::exists(db))
            throw DbError("banco de dados não existe: " + db + " (use init)");
    } else {
        m_packageDir = options.packageDir;
    }
    if (options.readOnly) {
        auto c = Open(false, true);
        CheckSchemaIsCurrent(*c);
    } else {
        auto c = Open(create, true);
        if (!m_packageDir.empty())
            fs::create_directories(m_packageDir);
        // Another instance may be migrating: its lock is waited for longer than a call.
        if (auto* pg = dynamic_cast<PostgresConnection*>(c.get()))
            pg->SetTimeout(std::max<std::chrono::milliseconds>(options.callTimeout, std::chrono::minutes(1)));
        Retrying([&] { Migrate(*c); });
    }
    m_flusher = std::thread([this] { FlushLoop(); });
    m_refresher = std::thread([this] { RefreshLoop(); });
}

Store::~Store()
{
    {
        std::lock_guard lock(m_offersMutex);
        m_refreshStopping = true;
    }
    m_refreshCv.notify_all();
    m_refresher.join();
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

std::unique_ptr<Connection> Store::Open(bool create, bool durable)
{
    if (m_backend == Backend::Sqlite)
        return std::make_unique<SqliteConnection>(m_path, create, durable ? "FULL" : "NORMAL",
                                                  static_cast<int>(m_options.busyTimeout.count()), m_options.readOnly);
    // A commit returns once PostgreSQL has it on disk (synchronous_commit, its default).
    return std::make_unique<PostgresConnection>(m_path, m_options.callTimeout);
}

Store::Lease Store::Acquire()
{
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::lock_guard lock(m_poolMutex);
            if (m_pool.empty())
                break;
            c = std::move(m_pool.back());
            m_pool.pop_back();
        }
        if (c->Usable())
            return Lease(*this, std::move(c));
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_downMutex);
        if (now < m_downUntil)
            throw DbError("PostgreSQL indisponível: nova tentativa em instantes", DbError::Kind::Unavailable);
    }
    try {
        // Acknowledged writes reach the disk before the reply goes out.
        return Lease(*this, Open(false, true));
    } catch (const DbError& e) {
        if (e.Unavailable()) {
            std::lock_guard lock(m_downMutex);
            m_downUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        }
        throw;
    }
}

bool Store::Probe(std::chrono::milliseconds within, std::string& why)
{
    std::lock_guard lock(m_probeMutex);
    const auto start = std::chrono::steady_clock::now();
    try {
        if (m_probe && !m_probe->Usable())
            m_probe.reset();
        if (!m_probe) {
            if (m_backend == Backend::Sqlite)
                m_probe = std::make_unique<SqliteConnection>(m_path, false, "NORMAL", static_cast<int>(within.count()));
            else
                m_probe = std::make_unique<PostgresConnection>(m_path, within);
        }
        // SQLite answers "SELECT 1" without its file: this reads the schema's page.
        m_probe->Prepare(m_backend == Backend::Sqlite ? "SELECT count(*) FROM sqlite_master" : "SELECT 1").Run();
        return true;
    } catch (const std::exception&) {
        m_probe.reset();
        why = std::chrono::steady_clock::now() - start >= within ? "banco de dados não respondeu em "
                                                                          + std::to_string(within.count()) + " ms"
                                                                    : "banco de dados indisponível";
        return false;
    }
}

void Store::Warm(std::size_t connections)
{
    for (std::size_t i = 0; i < connections; ++i) {
        {
            std::lock_guard lock(m_poolMutex);
            if (m_pool.size() >= connections)
                return;
        }
        try {
            auto c = Open(false, true);
            std::lock_guard lock(m_poolMutex);
            m_pool.push_back(std::move(c));
        } catch (const std::exception&) {
            return;
        }
    }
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

} // namespace velmora::server
