// The dashboard's storage: sign-in links and sessions (hashed), the audit of its changes,
// and what its page shows. The counts over time come from summary tables the database
// keeps up to date itself, so a page costs the same with a thousand reports or a million.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server {

class Connection;

struct PainelSession {
    std::int64_t linkId = 0;
    std::string csrf;
};

struct PainelUpdate {
    std::int64_t id = 0;
    std::string tipo, state, createdAt; // createdAt in the vendor's zone
    std::int64_t percent = 0; // in ten-thousandths, as the store keeps it
    std::int64_t offered = 0, applied = 0, failed = 0;
    std::int64_t created = 0; // createdAt in seconds since the epoch
};

// One hour of one update: installations first offered it, that applied it, that first
// reported it failed; and the failure reports of the hour.
struct PainelHour {
    std::int64_t updateId = 0;
    std::string hour; // "YYYY-MM-DD HH", UTC
    std::int64_t offered = 0, applied = 0, failed = 0, failures = 0;
};

struct PainelFailures {
    std::int64_t updateId = 0;
    std::int64_t failures = 0, installations = 0;
    std::int64_t lastExitCode = 0;
    std::string lastError, lastAt;
};

struct PainelSeenDay {
    std::string tipo, day; // "YYYY-MM-DD", UTC
    std::int64_t installations = 0;
};

struct PainelMessage {
    std::int64_t id = 0;
    std::string tipo;
    std::optional<std::string> codigo;
    std::string texto, createdAt;
    std::int64_t reads = 0;
};

struct PainelAuditEntry {
    std::int64_t id = 0, linkId = 0;
    std::string acao, at;
};

struct PainelSnapshot {
    std::vector<PainelUpdate> updates;   // newest first, kPainelUpdates at most
    std::int64_t olderThan = 0;          // when there are older updates: the last one listed
    std::vector<PainelHour> hours;       // by update, then hour
    std::vector<PainelFailures> failures;
    std::int64_t installations = 0;
    std::vector<PainelSeenDay> seenDays; // by product, then day
    std::vector<PainelMessage> messages; // newest first
    std::vector<PainelAuditEntry> audit; // newest first
};

// Limits of what one page lists.
inline constexpr int kPainelUpdates = 10;
inline constexpr int kPainelDays = 60;
inline constexpr int kPainelMessages = 100;
inline constexpr int kPainelAudit = 100;

class PainelStore {
public:
    virtual ~PainelStore() = default;

    // Times are seconds since the epoch. Tokens are kept only as their SHA-256.
    virtual std::int64_t CreateLink(const std::string& tokenHash, std::int64_t now, std::int64_t expiresAt) = 0;
    // Uses the link once, if it is unused and not expired, and opens a session for it;
    // the link's id, or nothing.
    virtual std::optional<std::int64_t> RedeemLink(const std::string& tokenHash, std::int64_t now,
                                                   const std::string& sessionHash, const std::string& csrf,
                                                   std::int64_t sessionExpiresAt) = 0;
    virtual std::optional<PainelSession> FindSession(const std::string& sessionHash, std::int64_t now) = 0;
    virtual void Audit(std::int64_t linkId, const std::string& acao, std::int64_t at) = 0;
    // Everything the page shows, from one snapshot of the database. sinceDay: the first
    // day of installations seen to list ("YYYY-MM-DD", UTC); before: list the updates
    // older than this one (0: the newest).
    virtual PainelSnapshot Snapshot(const std::string& sinceDay, std::int64_t before = 0) = 0;
};

// On its own connection to the database (an SQLite file or a postgresql:// URI), apart
// from the API's: its reads never wait for the API's writes (SQLite's WAL, PostgreSQL's
// snapshots) and the API's writes never wait for its reads.
std::unique_ptr<PainelStore> OpenPainelStore(const std::string& db);

// The dashboard's tables (schema version 3); withSummaries: also the triggers that keep the
// summary tables, which count times as UTC seconds (version 4), and their first contents
// from the reports already there.
void CreatePainelTables(Connection& c, bool withSummaries = true);
// Drops the triggers that keep the summaries, which name the columns they count.
void DropPainelTriggers(Connection& c);

} // namespace velmora::server
