// The dashboard's storage on SQLite. The queries are plain SQL that PostgreSQL takes too
// (only the placeholders differ); the triggers that keep the summary tables are SQLite's.
#include "painel_store.h"

#include "sqlite_util.h"

#include <map>
#include <mutex>

namespace velmora::server {

namespace {

const char* kPainelSchema = R"sql(
CREATE TABLE IF NOT EXISTS painel_links(
  id INTEGER PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL, used_at BIGINT);
CREATE TABLE IF NOT EXISTS painel_sessions(
  token_hash TEXT PRIMARY KEY, link_id INTEGER NOT NULL REFERENCES painel_links(id), csrf TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS painel_audit(
  id INTEGER PRIMARY KEY, link_id INTEGER NOT NULL REFERENCES painel_links(id), acao TEXT NOT NULL,
  at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS painel_hours(
  update_id INTEGER NOT NULL, hora TEXT NOT NULL, offered INTEGER NOT NULL, applied INTEGER NOT NULL,
  failed INTEGER NOT NULL, failures INTEGER NOT NULL, PRIMARY KEY(update_id, hora));
CREATE TABLE IF NOT EXISTS painel_reads(message_id INTEGER PRIMARY KEY, installations INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS painel_seen_days(
  product_id INTEGER NOT NULL, dia TEXT NOT NULL, installations INTEGER NOT NULL, PRIMARY KEY(product_id, dia));

CREATE TRIGGER IF NOT EXISTS painel_offered AFTER INSERT ON offered BEGIN
  INSERT INTO painel_hours(update_id, hora, offered, applied, failed, failures)
  VALUES(NEW.update_id, substr(NEW.first_at, 1, 13), 1, 0, 0, 0)
  ON CONFLICT(update_id, hora) DO UPDATE SET offered = offered + 1;
END;
CREATE TRIGGER IF NOT EXISTS painel_applied AFTER INSERT ON applied BEGIN
  INSERT INTO painel_hours(update_id, hora, offered, applied, failed, failures)
  VALUES(NEW.update_id, substr(NEW.applied_at, 1, 13), 0, 1, 0, 0)
  ON CONFLICT(update_id, hora) DO UPDATE SET applied = applied + 1;
END;
CREATE TRIGGER IF NOT EXISTS painel_failed AFTER INSERT ON update_failures BEGIN
  INSERT INTO painel_hours(update_id, hora, offered, applied, failed, failures)
  VALUES(NEW.update_id, substr(NEW.last_at, 1, 13), 0, 0, 1, NEW.failures)
  ON CONFLICT(update_id, hora) DO UPDATE SET failed = failed + 1, failures = failures + NEW.failures;
END;
CREATE TRIGGER IF NOT EXISTS painel_failed_again AFTER UPDATE OF failures ON update_failures BEGIN
  INSERT INTO painel_hours(update_id, hora, offered, applied, failed, failures)
  VALUES(NEW.update_id, substr(NEW.last_at, 1, 13), 0, 0, 0, NEW.failures - OLD.failures)
  ON CONFLICT(update_id, hora) DO UPDATE SET failures = failures + NEW.failures - OLD.failures;
END;
CREATE TRIGGER IF NOT EXISTS painel_read AFTER INSERT ON message_reads BEGIN
  INSERT INTO painel_reads(message_id, installations) VALUES(NEW.message_id, 1)
  ON CONFLICT(message_id) DO UPDATE SET installations = installations + 1;
END;
CREATE TRIGGER IF NOT EXISTS painel_seen_new AFTER INSERT ON installations BEGIN
  INSERT INTO painel_seen_days(product_id, dia, installations)
  VALUES(NEW.product_id, substr(NEW.last_seen, 1, 10), 1)
  ON CONFLICT(product_id, dia) DO UPDATE SET installations = installations + 1;
END;
CREATE TRIGGER IF NOT EXISTS painel_seen_again AFTER UPDATE OF last_seen ON installations
WHEN substr(NEW.last_seen, 1, 10) <> substr(OLD.last_seen, 1, 10) BEGIN
  INSERT INTO painel_seen_days(product_id, dia, installations)
  VALUES(NEW.product_id, substr(NEW.last_seen, 1, 10), 1)
  ON CONFLICT(product_id, dia) DO UPDATE SET installations = installations + 1;
END;
)sql";

// The reports already there. Installations seen before have only their first and last
// day on record: they count on those two; an installation's earlier failures count in the
// hour of its last one.
const char* kPainelBackfill = R"sql(
DELETE FROM painel_hours;
INSERT INTO painel_hours(update_id, hora, offered, applied, failed, failures)
SELECT update_id, hora, SUM(o), SUM(a), SUM(f), SUM(n) FROM (
  SELECT update_id, substr(first_at, 1, 13) AS hora, 1 AS o, 0 AS a, 0 AS f, 0 AS n FROM offered
  UNION ALL SELECT update_id, substr(applied_at, 1, 13), 0, 1, 0, 0 FROM applied
  UNION ALL SELECT update_id, substr(last_at, 1, 13), 0, 0, 1, failures FROM update_failures) AS r
GROUP BY update_id, hora;
DELETE FROM painel_reads;
INSERT INTO painel_reads(message_id, installations) SELECT message_id, COUNT(*) FROM message_reads GROUP BY message_id;
DELETE FROM painel_seen_days;
INSERT INTO painel_seen_days(product_id, dia, installations)
SELECT product_id, dia, COUNT(*) FROM (
  SELECT product_id, substr(first_seen, 1, 10) AS dia FROM installations
  UNION ALL SELECT product_id, substr(last_seen, 1, 10) FROM installations
  WHERE substr(last_seen, 1, 10) <> substr(first_seen, 1, 10)) AS s
GROUP BY product_id, dia;
)sql";

// A read transaction: every query of the page sees one state of the database.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& c) : m_c(c) { m_c.Exec("BEGIN"); }
    ~ReadSnapshot()
    {
        try {
            m_c.Exec("COMMIT");
        } catch (...) {
        }
    }

private:
    Connection& m_c;
};

class SqlitePainelStore : public PainelStore {
public:
    explicit SqlitePainelStore(const std::string& dbPath) : m_c(dbPath, false, "FULL") {}

    std::int64_t CreateLink(const std::string& tokenHash, std::int64_t now, std::int64_t expiresAt) override
    {
        std::lock_guard lock(m_mutex);
        Transaction t(m_c);
        m_c.Prepare("INSERT INTO painel_links(token_hash, created_at, expires_at) VALUES(?, ?, ?)")
            .Bind(1, tokenHash)
            .Bind(2, now)
            .Bind(3, expiresAt)
            .Run();
        const std::int64_t id = m_c.LastInsertId();
        t.Commit();
        return id;
    }

    std::optional<std::int64_t> RedeemLink(const std::string& tokenHash, std::int64_t now,
                                           const std::string& sessionHash, const std::string& csrf,
                                           std::int64_t sessionExpiresAt) override
    {
        std::lock_guard lock(m_mutex);
        Transaction t(m_c);
        // Used at most once, even by two requests at the same moment: the update decides.
        m_c.Prepare("UPDATE painel_links SET used_at = ? WHERE token_hash = ? AND used_at IS NULL AND expires_at > ?")
            .Bind(1, now)
            .Bind(2, tokenHash)
            .Bind(3, now)
            .Run();
        if (m_c.Changes() != 1)
            return std::nullopt;
        Statement q = m_c.Prepare("SELECT id FROM painel_links WHERE token_hash = ?");
        q.Bind(1, tokenHash);
        if (!q.Step())
            return std::nullopt;
        const std::int64_t linkId = q.Int(0);
        q.Run();
        m_c.Prepare("DELETE FROM painel_sessions WHERE expires_at <= ?").Bind(1, now).Run();
        m_c.Prepare("INSERT INTO painel_sessions(token_hash, link_id, csrf, expires_at) VALUES(?, ?, ?, ?)")
            .Bind(1, sessionHash)
            .Bind(2, linkId)
            .Bind(3, csrf)
            .Bind(4, sessionExpiresAt)
            .Run();
        t.Commit();
        return linkId;
    }

    std::optional<PainelSession> FindSession(const std::string& sessionHash, std::int64_t now) override
    {
        std::lock_guard lock(m_mutex);
        Statement q = m_c.Prepare("SELECT link_id, csrf FROM painel_sessions WHERE token_hash = ? AND expires_at > ?");
        q.Bind(1, sessionHash).Bind(2, now);
        if (!q.Step())
            return std::nullopt;
        return PainelSession{q.Int(0), q.Text(1)};
    }

    void Audit(std::int64_t linkId, const std::string& acao, const std::string& at) override
    {
        std::lock_guard lock(m_mutex);
        Transaction t(m_c);
        m_c.Prepare("INSERT INTO painel_audit(link_id, acao, at) VALUES(?, ?, ?)")
            .Bind(1, linkId)
            .Bind(2, acao)
            .Bind(3, at)
            .Run();
        t.Commit();
    }

    PainelSnapshot Snapshot(const std::string& sinceDay) override
    {
        std::lock_guard lock(m_mutex);
        PainelSnapshot s;
        ReadSnapshot snapshot(m_c);
        {
            Statement q = m_c.Prepare("SELECT u.id, p.tipo, u.state, u.created_at, u.percent FROM updates u "
                                      "JOIN products p ON p.id = u.product_id WHERE u.package <> '' ORDER BY u.id DESC");
            while (q.Step())
                s.updates.push_back({q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Int(4), 0, 0, 0});
        }
        {
            Statement q = m_c.Prepare("SELECT update_id, hora, offered, applied, failed, failures FROM painel_hours "
                                      "ORDER BY update_id, hora");
            while (q.Step())
                s.hours.push_back({q.Int(0), q.Text(1), q.Int(2), q.Int(3), q.Int(4), q.Int(5)});
        }
        {
            Statement q = m_c.Prepare("SELECT COUNT(*) FROM installations");
            q.Step();
            s.installations = q.Int(0);
        }
        {
            Statement q = m_c.Prepare("SELECT p.tipo, d.dia, d.installations FROM painel_seen_days d "
                                      "JOIN products p ON p.id = d.product_id WHERE d.dia >= ? ORDER BY p.tipo, d.dia");
            q.Bind(1, sinceDay);
            while (q.Step())
                s.seenDays.push_back({q.Text(0), q.Text(1), q.Int(2)});
        }
        {
            Statement q = m_c.Prepare("SELECT m.id, p.tipo, m.codigo, m.texto, m.created_at, "
                                      "COALESCE(r.installations, 0) FROM messages m JOIN products p ON p.id = m.product_id "
                                      "LEFT JOIN painel_reads r ON r.message_id = m.id ORDER BY m.id DESC LIMIT "
                                      + std::to_string(kPainelMessages));
            while (q.Step()) {
                PainelMessage m{q.Int(0), q.Text(1), std::nullopt, q.Text(3), q.Text(4), q.Int(5)};
                if (!q.IsNull(2))
                    m.codigo = q.Text(2);
                s.messages.push_back(std::move(m));
            }
        }
        {
            Statement q = m_c.Prepare("SELECT id, link_id, acao, at FROM painel_audit ORDER BY id DESC LIMIT "
                                      + std::to_string(kPainelAudit));
            while (q.Step())
                s.audit.push_back({q.Int(0), q.Int(1), q.Text(2), q.Text(3)});
        }
        // Totals from the hours: the same counts as the reports' own tables.
        std::map<std::int64_t, PainelUpdate*> byId;
        for (PainelUpdate& u : s.updates)
            byId[u.id] = &u;
        std::map<std::int64_t, PainelFailures> failures;
        for (const PainelHour& h : s.hours) {
            if (auto it = byId.find(h.updateId); it != byId.end()) {
                it->second->offered += h.offered;
                it->second->applied += h.applied;
                it->second->failed += h.failed;
            }
            if (h.failed || h.failures) {
                PainelFailures& f = failures[h.updateId];
                f.updateId = h.updateId;
                f.installations += h.failed;
                f.failures += h.failures;
            }
        }
        for (auto it = failures.rbegin(); it != failures.rend(); ++it)
            s.failures.push_back(it->second);
        for (PainelFailures& f : s.failures) {
            Statement q = m_c.Prepare("SELECT exit_code, erro, last_at FROM update_failures WHERE update_id = ? "
                                      "ORDER BY seq DESC LIMIT 1");
            q.Bind(1, f.updateId);
            if (q.Step()) {
                f.lastExitCode = q.Int(0);
                f.lastError = q.Text(1);
                f.lastAt = q.Text(2);
            }
        }
        return s;
    }

private:
    std::mutex m_mutex;
    Connection m_c;
};

} // namespace

std::unique_ptr<PainelStore> OpenSqlitePainelStore(const std::string& dbPath)
{
    return std::make_unique<SqlitePainelStore>(dbPath);
}

void CreatePainelTablesSqlite(Connection& c)
{
    c.Exec(kPainelSchema);
    c.Exec(kPainelBackfill);
}

} // namespace velmora::server
