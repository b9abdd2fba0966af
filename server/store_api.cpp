// The API's answers: keys, the update check, messages and read marks, the reports and the
// automatic pause they may set off, with what is kept in memory to answer them quickly.
#include "server/store.h"

#include "server/store_internal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/statvfs.h>

namespace velmora::server {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Codes are at most 20 digits, so this bounds the offers cache to some 15 MB.
constexpr std::size_t kMaxKnownOffers = 100000;

} // namespace

bool Store::InstallationKnown(std::int64_t productId, const std::string& codigo)
{
    {
        std::lock_guard lock(m_seenMutex);
        if (m_seen.count({productId, codigo}))
            return true;
    }
    const auto stored = [&] {
        auto c = Acquire();
        Statement q = c->Prepare("SELECT 1 FROM installations WHERE product_id = ? AND codigo = ?");
        q.Bind(1, productId).Bind(2, codigo);
        return q.Step();
    };
    if (stored())
        return true;
    // A batch being written holds it neither in memory nor in the database yet: once it is
    // written (or put back, when it failed), the installation is in one of them.
    {
        std::lock_guard writing(m_batchMutex);
        std::lock_guard lock(m_seenMutex);
        if (m_seen.count({productId, codigo}))
            return true;
    }
    return stored();
}

std::uint64_t Store::FreeBytes() const
{
    if (m_backend == Backend::Postgres)
        return UINT64_MAX; // its own disk is the server's to watch; a full one fails the write
    std::string folder = fs::path(m_path).parent_path().string();
    struct statvfs st {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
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
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_offersMutex);
    OfferKey key{productId, codigo};
    auto it = m_knownOffers.find(key);
    if (it == m_knownOffers.end() || now - it->second.queried >= kOfferLifetime)
        return false;
    offer = it->second.offer;
    if (now - it->second.queried >= kOfferRefreshAfter && !m_offerQueries.count(key) && !m_refreshStopping) {
        OfferRefresh refresh{key, ++m_lastOfferQuery, {}};
        m_offerQueries.emplace(key, OfferQuery{refresh.id, now, refresh.answer.get_future().share()});
        m_offerRefreshes.push_back(std::move(refresh));
        m_refreshCv.notify_one();
    }
    return true;
}

void Store::ForgetOffers(std::int64_t productId, const std::string* codigo)
{
    std::lock_guard lock(m_offersMutex);
    ++m_offersForgotten;
    if (codigo) {
        m_knownOffers.erase({productId, *codigo});
        m_offerQueries.erase({productId, *codigo}); // no one joins a query older than the change
    } else {
        m_knownOffers.clear();
        m_offerQueries.clear();
    }
}

std::optional<UpdateOffer> Store::OfferFor(std::int64_t productId, const std::string& codigo)
{
    const auto now = std::chrono::steady_clock::now();
    OfferKey key{productId, codigo};
    OfferAnswer running;
    std::promise<std::optional<UpdateOffer>> mine;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_offersMutex);
        auto it = m_knownOffers.find(key);
        if (it != m_knownOffers.end() && now - it->second.queried < kOfferLifetime)
            return it->second.offer;
        auto q = m_offerQueries.find(key);
        // A query started less than a lifetime ago answers for now too.
        if (q != m_offerQueries.end() && now - q->second.started < kOfferLifetime) {
            running = q->second.answer;
        } else {
            id = ++m_lastOfferQuery;
            m_offerQueries[key] = OfferQuery{id, now, mine.get_future().share()};
        }
    }
    if (running.valid()) {
        // Bounded like a call of one's own: a query queued behind others on a stalled
        // database must not hold this request (and its pool thread) past that.
        const auto limit = m_backend == Backend::Postgres ? m_options.callTimeout : m_options.busyTimeout;
        if (running.wait_for(limit) != std::future_status::ready)
            throw DbError("banco de dados não respondeu a tempo", DbError::Kind::Unavailable);
        return running.get(); // its failure is this request's too
    }
    return RunOfferQuery(key, id, mine);
}

std::optional<UpdateOffer> Store::RunOfferQuery(const OfferKey& key, std::uint64_t id,
                                                std::promise<std::optional<UpdateOffer>>& answer)
{
    std::uint64_t forgotten = 0;
    {
        std::lock_guard lock(m_offersMutex);
        forgotten = m_offersForgotten;
    }
    const auto started = std::chrono::steady_clock::now();
    auto done = [&] {
        auto q = m_offerQueries.find(key);
        if (q != m_offerQueries.end() && q->second.id == id)
            m_offerQueries.erase(q);
    };
    std::optional<UpdateOffer> offer;
    try {
        offer = QueryOffer(key.first, key.second);
    } catch (...) {
        {
            std::lock_guard lock(m_offersMutex);
            done();
        }
        answer.set_exception(std::current_exception());
        throw;
    }
    if (offer) {
        std::lock_guard lock(m_seenMutex);
        m_offered.emplace(std::make_pair(offer->id, key.second), std::time(nullptr));
    }
    {
        std::lock_guard lock(m_offersMutex);
        done();
        if (m_offersForgotten == forgotten) {
            if (m_knownOffers.size() > kMaxKnownOffers) {
                for (auto it = m_knownOffers.begin(); it != m_knownOffers.end();)
                    it = started - it->second.queried >= kOfferLifetime ? m_knownOffers.erase(it) : std::next(it);
                if (m_knownOffers.size() > kMaxKnownOffers)
                    m_knownOffers.clear(); // a flood of fresh entries: the cache only saves work
            }
            auto& known = m_knownOffers[key];
            if (known.queried <= started)
                known = {offer, started};
        }
    }
    answer.set_value(offer);
    return offer;
}

void Store::RefreshLoop()
{
    std::unique_lock lock(m_offersMutex);
    for (;;) {
        m_refreshCv.wait(lock, [this] { return m_refreshStopping || !m_offerRefreshes.empty(); });
        if (m_refreshStopping)
            break;
        std::vector<OfferRefresh> work;
        work.swap(m_offerRefreshes);
        lock.unlock();
        for (auto& r : work) {
            try {
                RunOfferQuery(r.key, r.id, r.answer);
            } catch (const std::exception&) {
                // The answer ages out and the next request asks the database itself.
            }
        }
        lock.lock();
    }
    for (auto& r : m_offerRefreshes) {
        r.answer.set_exception(std::make_exception_ptr(DbError("serviço parando", DbError::Kind::Unavailable)));
        auto q = m_offerQueries.find(r.key);
        if (q != m_offerQueries.end() && q->second.id == r.id)
            m_offerQueries.erase(q);
    }
    m_offerRefreshes.clear();
}

std::optional<UpdateOffer> Store::QueryOffer(std::int64_t productId, const std::string& codigo)
{
    auto c = Acquire();
    // Nothing older than an update applied (and not undone since); of the newer ones, the
    // newest that is active and has this installation in its rollout. Paused and withdrawn
    // updates, and those whose rollout has not reached it, are as if not published for it.
    Statement s = c->Prepare(
        "SELECT u.id, u.package, u.mensagem, u.percent FROM updates u "
        "WHERE u.product_id = ?1 AND u.package <> '' AND u.state = 'ativa' "
        "AND (u.for_all = 1 OR EXISTS(SELECT 1 FROM update_targets t WHERE t.update_id = u.id AND t.codigo = ?2)) "
        "AND u.id > COALESCE((SELECT MAX(a.update_id) FROM applied a WHERE a.product_id = ?1 AND a.codigo = ?2 "
        "AND NOT EXISTS(SELECT 1 FROM update_reports r WHERE r.update_id = a.update_id AND r.codigo = a.codigo "
        "AND r.exit_code = ?3)), 0) "
        "ORDER BY u.id DESC");
    s.Bind(1, productId).Bind(2, codigo).Bind(3, kRolledBackExitCode);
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
        out.push_back({s.Int(0), s.Text(1), LocalTimeText(s.Int(2))});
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
        c->Prepare("INSERT INTO message_reads(message_id, codigo, read_at) VALUES(?, ?, ?) ON CONFLICT DO NOTHING")
            .Bind(1, id)
            .Bind(2, codigo)
            .Bind(3, Now())
            .Run();
        ++marked;
    }
    t.Commit();
    return marked;
}

bool Store::MarkApplied(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                        const ReportOrigin& origin)
{
    std::string paused;
    const bool offered = OfferedHere(updateId, codigo);
    const bool known =
        Retrying([&] { return MarkAppliedOnce(productId, codigo, updateId, origin, offered, paused); });
    if (known)
        ForgetOffers(productId, &codigo);
    AfterReport(productId, paused);
    return known;
}

bool Store::ReportFailure(std::int64_t productId, const std::string& codigo, std::int64_t updateId, int exitCode,
                          const std::string& erro, const ReportOrigin& origin)
{
    std::string paused;
    const bool offered = OfferedHere(updateId, codigo);
    const bool known = Retrying(
        [&] { return ReportFailureOnce(productId, codigo, updateId, exitCode, erro, origin, offered, paused); });
    if (known && exitCode == kRolledBackExitCode)
        ForgetOffers(productId, &codigo); // offered again from now on
    AfterReport(productId, paused);
    return known;
}

bool Store::OfferedHere(std::int64_t updateId, const std::string& codigo)
{
    const std::pair<std::int64_t, std::string> key{updateId, codigo};
    {
        std::lock_guard lock(m_seenMutex);
        if (m_offered.count(key))
            return true;
    }
    // A batch being written holds it neither in memory nor in the database yet: wait for it
    // (a failed one puts its offers back).
    std::lock_guard writing(m_batchMutex);
    std::lock_guard lock(m_seenMutex);
    return m_offered.count(key) != 0;
}

bool Store::MarkAppliedOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                            const ReportOrigin& origin, bool offered, std::string& paused)
{
    auto c = Acquire();
    Transaction t(*c);
    if (!UpdateOfProduct(*c, updateId, productId))
        return false;
    c->Prepare("INSERT INTO applied(update_id, product_id, codigo, applied_at) VALUES(?, ?, ?, ?) ON CONFLICT DO NOTHING")
        .Bind(1, updateId)
        .Bind(2, productId)
        .Bind(3, codigo)
        .Bind(4, Now())
        .Run();
    CountReport(*c, productId, codigo, updateId, 0, origin, offered);
    paused = PauseIfFailing(*c, updateId);
    t.Commit();
    return true;
}

bool Store::ReportFailureOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                              int exitCode, const std::string& erro, const ReportOrigin& origin, bool offered,
                              std::string& paused)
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
               "ON CONFLICT(update_id, codigo) DO UPDATE SET failures = update_failures.failures + 1, exit_code = excluded.exit_code, "
               "erro = excluded.erro, last_at = excluded.last_at, seq = excluded.seq")
        .Bind(1, updateId)
        .Bind(2, productId)
        .Bind(3, codigo)
        .Bind(4, std::int64_t{exitCode})
        .Bind(5, erro)
        .Bind(6, Now())
        .Run();
    CountReport(*c, productId, codigo, updateId, exitCode, origin, offered);
    paused = PauseIfFailing(*c, updateId);
    t.Commit();
    return true;
}

void Store::CountReport(Connection& c, std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                        int exitCode, const ReportOrigin& origin, bool offered)
{
    // An installation counted once keeps its place (and its network's); its later reports
    // replace what it reported before.
    std::optional<std::string> network;
    {
        Statement q = c.Prepare("SELECT network FROM update_reports WHERE update_id = ? AND codigo = ?");
        q.Bind(1, updateId).Bind(2, codigo);
        if (q.Step()) {
            if (!q.IsNull(0))
                network = q.Text(0);
            q.Run();
        }
    }
    if (!network && !origin.network.empty() && origin.perNetwork > 0) {
        if (!offered) {
            Statement o = c.Prepare("SELECT 1 FROM offered WHERE update_id = ? AND codigo = ?");
            o.Bind(1, updateId).Bind(2, codigo);
            offered = o.Step();
            if (offered)
                o.Run();
        }
        if (offered) {
            // The update's row is locked: reports of it are counted one at a time.
            Statement n = c.Prepare("SELECT COUNT(*) FROM update_reports WHERE update_id = ? AND network = ?");
            n.Bind(1, updateId).Bind(2, origin.network);
            n.Step();
            if (n.Int(0) < origin.perNetwork)
                network = origin.network;
            n.Run();
        }
    }
    c.Prepare("INSERT INTO update_reports(update_id, codigo, product_id, exit_code, network, current) "
              "VALUES(?, ?, ?, ?, ?, 1) ON CONFLICT(update_id, codigo) DO UPDATE SET "
              "exit_code = excluded.exit_code, network = excluded.network, current = 1")
        .Bind(1, updateId)
        .Bind(2, codigo)
        .Bind(3, productId)
        .Bind(4, std::int64_t{exitCode})
        .Bind(5, network)
        .Run();
}

std::string Store::PauseIfFailing(Connection& c, std::int64_t updateId)
{
    Statement q = c.Prepare("SELECT state, pause_failures, pause_minimum FROM updates WHERE id = ?");
    q.Bind(1, updateId);
    if (!q.Step() || q.Text(0) != kActive || q.Int(1) == kPauseOff)
        return "";
    const std::int64_t limit = q.Int(1), minimum = q.Int(2);
    q.Run();
    const auto [reported, failed] = ReportCounts(c, updateId);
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

} // namespace velmora::server
