// The service's storage: products and their keys (hashed), installations seen, published
// updates with their packages, messages and read marks, applied reports. One interface
// over two backends: an SQLite file (WAL) for one machine, or a PostgreSQL server that
// several instances share. Every acknowledged write is committed durably.
//
// Its parts, one file each: store.cpp (connections, keys, rollout arithmetic),
// store_schema.cpp (tables and migrations), store_publish.cpp (the admin commands' writes),
// store_api.cpp (the API's answers and their caches), store_batch.cpp (installations
// seen and offers made, written in batches), store_report.cpp (the status report).
#pragma once

#include "server/db.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::server {

struct UpdateFigures; // server/metrics.h

struct UpdateOffer {
    std::int64_t id = 0;
    std::string packageName; // file name in the package store
    std::optional<std::string> mensagem;
};

// Percentages are kept in ten-thousandths of a percent: "12.5" is 125000, 100 % is
// kWholeRollout. Whole numbers compare exactly where a double would round.
inline constexpr std::int64_t kPercentUnit = 10000;
inline constexpr std::int64_t kWholeRollout = 100 * kPercentUnit;

// "P" with up to four decimals (a point or a comma), 0 to 100; false for anything else.
bool ParsePercent(const std::string& text, std::int64_t& units);
// Times are kept as seconds since the epoch (UTC) and shown in the vendor's zone (TZ) as
// "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::int64_t utcSeconds);
std::string FormatPercent(std::int64_t units); // "12.5", "100"
// Whether the installation is among the first `units` of the update's rollout: its bucket
// (the first 8 bytes of SHA-256 over "update:codigo") lies below that share of 2^64. Stable
// everywhere, and whoever is in at a share is in at every larger one.
bool InRollout(std::int64_t updateId, const std::string& codigo, std::int64_t units);

// How an update is handed out, chosen at publication.
struct RolloutSettings {
    std::int64_t percent = kWholeRollout;
    // Paused by the service once at least pauseMinimum installations reported on the
    // update and the failed share is above pauseFailures.
    std::int64_t pauseFailures = 5 * kPercentUnit;
    std::int64_t pauseMinimum = 20;
};

enum class RolloutChange { Percent, Pause, Resume, Withdraw };

// New limits of a running update's automatic pause; what is not given stays.
struct PauseChange {
    std::optional<std::int64_t> failures; // units, as RolloutSettings::pauseFailures
    std::optional<std::int64_t> minimum;
    bool off = false; // never paused by itself (until limits are given again)
};
// pause_failures of an update whose automatic pause is off.
inline constexpr std::int64_t kPauseOff = -1;

// Where a report came from, for what it may decide. Toward an update's automatic pause
// count only installations the update was offered to, each once with its latest report,
// and at most perNetwork of them from one network (NetworkOfAddress): a key holder
// without real installations can neither pause a good release nor keep a bad one running.
struct ReportOrigin {
    std::string network; // "" counts nothing
    int perNetwork = 0;
};
// The updater's exit code for a new program that ended while watched: it undid the
// installation, so an applied report of the same update no longer holds.
inline constexpr int kRolledBackExitCode = 22;

struct StoredMessage {
    std::int64_t id = 0;
    std::string texto;
    std::string criadaEm; // "YYYY-MM-DD HH:MM:SS" in the vendor's zone
};

struct StoreOptions {
    // SQLite: a statement that meets a locked database waits this long, then is tried again.
    std::chrono::milliseconds busyTimeout{10000};
    // PostgreSQL: the longest a connection or one statement may take; past it (or with the
    // server gone) the call fails as unavailable and the connection is dropped.
    std::chrono::milliseconds callTimeout{5000};
    // Where packages are kept: "" is FILE.pacotes beside an SQLite file. With PostgreSQL it
    // must be given to publish or serve packages (one folder every instance reads).
    std::string packageDir;
    // For reports alone (status): nothing is written, the schema is not brought up to
    // date (an older one is refused), and an SQLite file this user may only read serves.
    bool readOnly = false;
};

class Store {
public:
    // Opens the database (created when asked; a PostgreSQL database must exist, its tables
    // are made) and its package folder. db: an SQLite file or a "postgresql://" URI.
    Store(const std::string& db, bool create,
          std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(10000));
    Store(const std::string& db, bool create, const StoreOptions& options);
    ~Store(); // writes the installations seen and not yet stored

    const std::string& PackageDir() const { return m_packageDir; }
    Backend Kind() const { return m_backend; }

    // Admin commands.
    std::string AddProduct(const std::string& tipo); // the new key, in clear, once
    // Another key for an existing product (to replace a leaked one), in clear, once.
    std::string AddKey(const std::string& tipo);
    // Refuses a key from now on (the service within a minute, as it keeps checked keys that
    // long); named by its text or by its id in the status report. The last key a product
    // has in use is not revoked: add its successor first.
    void RevokeKey(const std::string& tipo, const std::optional<std::string>& key, std::optional<std::int64_t> id);
    // Reads the whole package (a file or a pipe), refuses what updaters refuse, stores a
    // copy (signed with the key in signingKeyFile, when given) and publishes it; returns
    // the update number. The write lock is held only for two short transactions.
    std::int64_t PublishUpdate(const std::string& tipo, const std::string& zipPath,
                               const std::optional<std::string>& mensagem, const std::vector<std::string>& codigos,
                               const std::string& signingKeyFile = "", const RolloutSettings& rollout = {});
    // Publishes the package of an earlier update of the product again, under a new number
    // (and signed for it); its message unless another is given.
    std::int64_t RepublishUpdate(const std::string& tipo, std::int64_t fromUpdate,
                                 const std::optional<std::string>& mensagem, const std::vector<std::string>& codigos,
                                 const std::string& signingKeyFile, const RolloutSettings& rollout = {});
    // Changes an update's rollout; the service answers by it within a second. A withdrawn
    // update stays so. Returns the update's percentage and state, as status shows them.
    std::string ChangeRollout(std::int64_t updateId, RolloutChange change, std::int64_t percent = 0);
    // Changes the limits of an update's automatic pause, judged again at once; returns them
    // as status shows them.
    std::string ChangePause(std::int64_t updateId, const PauseChange& change);
    std::int64_t PostMessage(const std::string& tipo, const std::optional<std::string>& codigo,
                             const std::string& texto);
    // Counts per product, update and message; every installation, applied report, failure
    // and read mark as well when all is asked for.
    std::string StatusReport(bool all = false);
    // The stored file name of an update's package ("" when it has none yet).
    std::string PackageOf(std::int64_t updateId);

    // API.
    std::optional<std::int64_t> ProductForKey(const std::string& tipo, const std::string& key);
    // From the caches alone: false when the answer is not there (SQLite would be needed).
    bool CachedProductForKey(const std::string& tipo, const std::string& key, std::optional<std::int64_t>& product);
    bool CachedOffer(std::int64_t productId, const std::string& codigo, std::optional<UpdateOffer>& offer);
    void SeeInstallation(std::int64_t productId, const std::string& codigo);
    // Whether the installation made a request before (kept or still to be written).
    bool InstallationKnown(std::int64_t productId, const std::string& codigo);
    // Free bytes for this process on the database's file system (0 when unknown; with
    // PostgreSQL the server keeps its own disk: as good as unlimited here).
    std::uint64_t FreeBytes() const;
    // While the free space is below this, installations not yet in the database are kept
    // in memory (answered and counted, their rows not added) until there is room again.
    void SetDiskReserve(std::uint64_t bytes) { m_diskReserve = bytes; }
    std::optional<UpdateOffer> OfferFor(std::int64_t productId, const std::string& codigo);
    std::vector<StoredMessage> UnreadMessages(std::int64_t productId, const std::string& codigo);
    int MarkRead(std::int64_t productId, const std::string& codigo, const std::vector<std::int64_t>& ids);
    bool MarkApplied(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                     const ReportOrigin& origin = {});
    // A failed run of the updater for updateId: counted per installation, the last exit
    // code and error kept. False when the product has no such update. A rolled-back run
    // (kRolledBackExitCode) supersedes the installation's applied report: it is offered
    // the update again.
    bool ReportFailure(std::int64_t productId, const std::string& codigo, std::int64_t updateId, int exitCode,
                       const std::string& erro, const ReportOrigin& origin = {});
    void FlushSeen();

    // For the metrics (store_metrics.cpp): the newest updates with a package, their counts
    // from the dashboard's summaries (a few rows each, however many reports); and what the
    // batch writer still holds.
    void ReadUpdateFigures(std::vector<UpdateFigures>& out, int newest);
    std::pair<std::size_t, std::size_t> PendingBatch(); // installations, offers

    // SHA-256 in hex; throws when it cannot be computed, so that no key ever matches.
    static std::string HashKey(const std::string& key);

    // Whether the database answers a query within `within`, on a connection of its own (a
    // pool held up by slow work does not make the instance look down); false with why.
    bool Probe(std::chrono::milliseconds within, std::string& why);

    // Opens up to `connections` pooled connections now, so that the first burst of requests
    // does not wait for each database thread's connect; a database away is left to the calls.
    void Warm(std::size_t connections);

private:
    class Lease; // a pooled connection for one call
    Lease Acquire();
    std::unique_ptr<Connection> Open(bool create, bool durable);
    std::int64_t ProductId(Connection& c, const std::string& tipo);
    std::string NewKey(const std::string& tipo, bool productMayBeNew);
    void Migrate(Connection& c);
    void CheckSchemaIsCurrent(Connection& c); // for a read-only store
    // After a report on updateId in an open transaction: pauses the update when its
    // failures passed its limit; returns why, or "" when it goes on.
    std::string PauseIfFailing(Connection& c, std::int64_t updateId);
    void AfterReport(std::int64_t productId, const std::string& paused);
    int MarkReadOnce(std::int64_t productId, const std::string& codigo, const std::vector<std::int64_t>& ids);
    // Each report in one transaction. offered: known here to have been offered (its row may
    // not be written yet).
    bool MarkAppliedOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                         const ReportOrigin& origin, bool offered, std::string& paused);
    bool ReportFailureOnce(std::int64_t productId, const std::string& codigo, std::int64_t updateId, int exitCode,
                           const std::string& erro, const ReportOrigin& origin, bool offered, std::string& paused);
    // The installation's latest report, counted toward the pause when it may be (exitCode 0:
    // applied).
    void CountReport(Connection& c, std::int64_t productId, const std::string& codigo, std::int64_t updateId,
                     int exitCode, const ReportOrigin& origin, bool offered);
    // Whether this instance offered the update to the installation, written out or not.
    bool OfferedHere(std::int64_t updateId, const std::string& codigo);
    void FlushLoop();

    std::string m_path; // file or URI
    Backend m_backend;
    std::string m_packageDir;
    StoreOptions m_options;
    // After a failed connection attempt, requests fail at once for a moment instead of
    // each waiting on a database that is away.
    std::mutex m_downMutex;
    std::chrono::steady_clock::time_point m_downUntil{};

    // Keys already checked, for a minute: a request then costs no key lookup in SQLite
    // (each query there is a locked read transaction).
    struct KnownKey {
        std::int64_t productId;
        std::chrono::steady_clock::time_point until;
    };
    std::shared_mutex m_keysMutex;
    std::unordered_map<std::string, KnownKey> m_knownKeys; // tipo + '\n' + key hash

    // The answer of the update check per installation, for kOfferLifetime (under a
    // second) from the start of its query: installations ask often, updates change seldom.
    // What any instance or the command line writes (publications, rollout changes, applied
    // reports, pauses) is answered by every instance within that lifetime, with no message
    // between them; a report of this installation's applied update clears its answer here
    // at once. An answer asked for past kOfferRefreshAfter is queried again by the
    // refresher thread while it is still served, so that no request waits on the database
    // for it; one query per installation at a time, the others wait for its answer.
    using OfferKey = std::pair<std::int64_t, std::string>;
    using OfferAnswer = std::shared_future<std::optional<UpdateOffer>>;
    struct KnownOffer {
        std::optional<UpdateOffer> offer;
        std::chrono::steady_clock::time_point queried; // when its query started
    };
    struct OfferQuery {
        std::uint64_t id;
        std::chrono::steady_clock::time_point started;
        OfferAnswer answer;
    };
    struct OfferRefresh {
        OfferKey key;
        std::uint64_t id;
        std::promise<std::optional<UpdateOffer>> answer;
    };
    std::mutex m_offersMutex;
    std::map<OfferKey, KnownOffer> m_knownOffers;
    std::map<OfferKey, OfferQuery> m_offerQueries; // running or queued for the refresher
    std::uint64_t m_lastOfferQuery = 0;
    std::uint64_t m_offersForgotten = 0; // answers queried before a change are not kept
    std::vector<OfferRefresh> m_offerRefreshes;  // for the refresher thread
    std::condition_variable m_refreshCv;
    bool m_refreshStopping = false;
    std::thread m_refresher;
    void ForgetOffers(std::int64_t productId, const std::string* codigo);
    std::optional<UpdateOffer> QueryOffer(std::int64_t productId, const std::string& codigo);
    // Runs the query registered as `id` and keeps its answer; its waiters get it too.
    std::optional<UpdateOffer> RunOfferQuery(const OfferKey& key, std::uint64_t id,
                                             std::promise<std::optional<UpdateOffer>>& answer);
    void RefreshLoop();
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_pool;
    std::mutex m_probeMutex;
    std::unique_ptr<Connection> m_probe; // Probe's own
    std::mutex m_batchMutex; // one batch written at a time
    std::unique_ptr<Connection> m_batchConnection;

    // Installations seen: kept in memory and written in batches, so that a request does
    // not cost a disk flush.
    std::atomic<std::uint64_t> m_diskReserve{0};
    std::mutex m_seenMutex;
    std::map<std::pair<std::int64_t, std::string>, std::pair<std::time_t, std::int64_t>> m_seen;
    // Updates offered to installations, written with the installations seen: (update, codigo).
    std::map<std::pair<std::int64_t, std::string>, std::time_t> m_offered;
    std::condition_variable m_flushCv;
    bool m_stopping = false;
    std::thread m_flusher;
};

} // namespace velmora::server
