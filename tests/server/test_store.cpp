// The service's parts without HTTP: the store against databases made by earlier versions
// and files that are not databases, the limits per client, text made safe for a terminal.
#include "server/api.h"
#include "server/log_text.h"
#include "server/rate_limit.h"
#include "server/db_postgres.h"
#include "server/db_sqlite.h"
#include "server/store.h"
#include "server/store_internal.h"
#include "tests/support/private_postgres.h"
#include "tests/support/unprivileged.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string TempDir(const char* name)
{
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// The schema of databases made before keys could be revoked and packages had names no one
// can guess, as those versions created it.
const char* kEarlierSchema = R"sql(
CREATE TABLE products(
  id INTEGER PRIMARY KEY, tipo TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE app_keys(
  id INTEGER PRIMARY KEY, product_id INTEGER NOT NULL REFERENCES products(id),
  key_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE installations(
  product_id INTEGER NOT NULL REFERENCES products(id), codigo TEXT NOT NULL,
  first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, requests INTEGER NOT NULL,
  PRIMARY KEY(product_id, codigo));
CREATE TABLE updates(
  id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER NOT NULL REFERENCES products(id),
  package TEXT NOT NULL, size INTEGER NOT NULL, mensagem TEXT, for_all INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE update_targets(
  update_id INTEGER NOT NULL REFERENCES updates(id), codigo TEXT NOT NULL,
  PRIMARY KEY(update_id, codigo));
CREATE TABLE applied(
  update_id INTEGER NOT NULL REFERENCES updates(id), product_id INTEGER NOT NULL, codigo TEXT NOT NULL,
  applied_at TEXT NOT NULL, PRIMARY KEY(update_id, codigo));
CREATE INDEX applied_by_installation ON applied(product_id, codigo, update_id);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER NOT NULL REFERENCES products(id),
  codigo TEXT, texto TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX messages_by_product ON messages(product_id, codigo);
CREATE TABLE update_failures(
  update_id INTEGER NOT NULL REFERENCES updates(id), product_id INTEGER NOT NULL, codigo TEXT NOT NULL,
  failures INTEGER NOT NULL, exit_code INTEGER NOT NULL, erro TEXT NOT NULL, last_at TEXT NOT NULL,
  seq INTEGER NOT NULL, PRIMARY KEY(update_id, codigo));
CREATE INDEX update_failures_by_seq ON update_failures(update_id, seq);
CREATE TABLE message_reads(
  message_id INTEGER NOT NULL REFERENCES messages(id), codigo TEXT NOT NULL, read_at TEXT NOT NULL,
  PRIMARY KEY(message_id, codigo));
)sql";

void Sql(const std::string& db, const std::string& sql)
{
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
}

std::int64_t SqlNumber(const std::string& db, const std::string& sql)
{
    sqlite3* c = nullptr;
    sqlite3_stmt* s = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open(db.c_str(), &c) == SQLITE_OK && sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK
        && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(c);
    return value;
}

// Descriptors of this process that point at path.
int OpenDescriptorsOf(const std::string& path)
{
    int found = 0;
    const std::string target = fs::canonical(path).string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = fs::read_symlink(entry.path(), ec);
        found += !ec && link.string() == target;
    }
    return found;
}

} // namespace

TEST(StoreSchema, ADatabaseOfTheEarlierSchemaIsBroughtUpToDate)
{
    const std::string dir = TempDir("velmora-schema");
    const std::string db = dir + "/api.db";
    const std::string key(64, 'a');
    Sql(db, kEarlierSchema);
    Sql(db, "INSERT INTO products(tipo, created_at) VALUES('ETQ_ROTULANA', '2026-01-01 00:00:00');"
            "INSERT INTO app_keys(product_id, key_hash, created_at) VALUES(1, '" + Store::HashKey(key)
                + "', '2026-01-01 00:00:00');"
            "INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at) "
            "VALUES(1, '1.zip', 4, NULL, 1, '2026-01-02 00:00:00');"
            "INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at) "
            "VALUES(1, '', 0, NULL, 1, '2026-01-03 00:00:00');"
            "INSERT INTO installations VALUES(1, '42', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 3);");
    fs::create_directories(db + ".pacotes");
    ASSERT_TRUE(WriteFile(db + ".pacotes/1.zip", "PK.."));

    std::string name;
    {
        Store store(db, false);
        name = store.PackageOf(1);
        EXPECT_TRUE(std::regex_match(name, std::regex("1-[0-9a-f]{32}\\.zip"))) << name;
        EXPECT_EQ(ReadFile(store.PackageDir() + "/" + name), "PK..");
        EXPECT_FALSE(fs::exists(store.PackageDir() + "/1.zip")) << "the guessable name is gone";
        EXPECT_EQ(store.PackageOf(2), "") << "an unfinished publication stays without a package";
        EXPECT_EQ(store.ProductForKey("ETQ_ROTULANA", key), 1) << "the key still serves";
        EXPECT_TRUE(store.InstallationKnown(1, "42"));
        // Keys of the earlier schema can be revoked.
        const std::string successor = store.AddKey("ETQ_ROTULANA");
        store.RevokeKey("ETQ_ROTULANA", key, std::nullopt);
        EXPECT_EQ(store.ProductForKey("ETQ_ROTULANA", key), std::nullopt);
        EXPECT_EQ(store.ProductForKey("ETQ_ROTULANA", successor), 1);
    }
    EXPECT_EQ(SqlNumber(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(SqlNumber(db, "SELECT installations FROM painel_seen_days WHERE dia = '2026-01-01'"), 1)
        << "the installations seen before, in the dashboard's summary";
    {
        Store again(db, false);
        EXPECT_EQ(again.PackageOf(1), name) << "brought up to date once";
    }
    fs::remove_all(dir);
}

TEST(StoreSchema, ADatabaseFromBeforeStagedRolloutsIsBroughtUpToDate)
{
    const std::string dir = TempDir("velmora-schema1");
    const std::string db = dir + "/api.db";
    const std::string package = "1-0123456789abcdef0123456789abcdef.zip";
    Sql(db, std::string(kEarlierSchema) + "ALTER TABLE app_keys ADD COLUMN revoked_at TEXT; PRAGMA user_version = 1;");
    Sql(db, "INSERT INTO products(tipo, created_at) VALUES('ETQ_ROTULANA', '2026-01-01 00:00:00');"
            "INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at) "
            "VALUES(1, '" + package + "', 4, 'Nova', 1, '2026-01-02 00:00:00');"
            "INSERT INTO applied VALUES(1, 1, '7', '2026-01-03 00:00:00');");
    fs::create_directories(db + ".pacotes");
    ASSERT_TRUE(WriteFile(db + ".pacotes/" + package, "PK.."));
    {
        Store store(db, false);
        EXPECT_EQ(store.PackageOf(1), package) << "named as before";
        // Handed to all as before, with the default limits for pausing by itself.
        const auto offer = store.OfferFor(1, "42");
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->id, 1);
        EXPECT_EQ(offer->mensagem, "Nova");
        EXPECT_FALSE(store.OfferFor(1, "7")) << "applied";
        store.FlushSeen();
        const std::string status = store.StatusReport();
        const auto rows = status.substr(status.find("Distribuição\n"));
        EXPECT_TRUE(std::regex_search(rows, std::regex("\n1 +ETQ_ROTULANA +100% +1 +1 +0 +>5% de 20 +ativa *\n")))
            << status;
        EXPECT_EQ(store.ChangeRollout(1, RolloutChange::Pause), "100% pausada");
        EXPECT_FALSE(store.OfferFor(1, "42")) << "paused";
    }
    EXPECT_EQ(SqlNumber(db, "PRAGMA user_version"), 5);
    EXPECT_EQ(SqlNumber(db, "SELECT COUNT(*) FROM offered WHERE update_id = 1 AND codigo = '42'"), 1);
    EXPECT_EQ(SqlNumber(db, "SELECT applied FROM painel_hours WHERE update_id = 1 AND hora = '2026-01-03 00'"), 1)
        << "the reports made before, in the dashboard's summary";
    {
        Store again(db, false);
        EXPECT_EQ(again.ChangeRollout(1, RolloutChange::Resume), "100% ativa") << "brought up to date once";
    }
    fs::remove_all(dir);
}

TEST(Rollout, PercentagesAreReadExactly)
{
    struct Case {
        const char* text;
        bool valid;
        std::int64_t units;
        const char* shown;
    } cases[] = {
        {"10", true, 100000, "10"},          {"12,5", true, 125000, "12.5"},      {"12.5", true, 125000, "12.5"},
        {"0.0001", true, 1, "0.0001"},       {"100", true, 1000000, "100"},      {"100.0000", true, 1000000, "100"},
        {"0", true, 0, "0"},                 {"33.3333", true, 333333, "33.3333"}, {"100.0001", false, 0, ""},
        {"101", false, 0, ""},               {"1000", false, 0, ""},              {".5", false, 0, ""},
        {"5.", false, 0, ""},                {"1.23456", false, 0, ""},           {" 5", false, 0, ""},
        {"5 ", false, 0, ""},                {"+5", false, 0, ""},                {"-5", false, 0, ""},
        {"", false, 0, ""},                  {"5.5.5", false, 0, ""},             {"1e2", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t units = -1;
        EXPECT_EQ(ParsePercent(c.text, units), c.valid);
        if (c.valid) {
            EXPECT_EQ(units, c.units);
            EXPECT_EQ(FormatPercent(units), c.shown);
        }
    }
}

TEST(Rollout, AShareHoldsItsInstallationsAsItGrows)
{
    const std::int64_t shares[] = {0, 1, 10000, 100000, 333333, 500000, 999999, kWholeRollout};
    std::vector<std::size_t> counts;
    std::vector<bool> before(10000, false);
    for (std::int64_t share : shares) {
        SCOPED_TRACE(share);
        std::vector<bool> in(before.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = InRollout(3, std::to_string(i), share);
            EXPECT_TRUE(in[i] || !before[i]) << "installation " << i << " left the rollout";
        }
        counts.push_back(static_cast<std::size_t>(std::count(in.begin(), in.end(), true)));
        before = in;
    }
    EXPECT_EQ(counts.front(), 0u);
    EXPECT_EQ(counts.back(), 10000u) << "all at 100 %";
    EXPECT_NEAR(static_cast<double>(counts[3]), 1000.0, 150.0);
    EXPECT_NEAR(static_cast<double>(counts[5]), 5000.0, 250.0);
    // Another update draws other installations first.
    int differ = 0;
    for (int i = 0; i < 1000; ++i)
        differ += InRollout(3, std::to_string(i), 500000) != InRollout(4, std::to_string(i), 500000);
    EXPECT_GT(differ, 300);
}

TEST(StoreSchema, AFileThatIsNotADatabaseIsRefusedAndLeftClosed)
{
    const std::string dir = TempDir("velmora-notadb");
    const std::string path = dir + "/api.db";
    ASSERT_TRUE(WriteFile(path, std::string(8192, 'x')));
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(SqliteConnection(path, false, "FULL"), DbError);
        EXPECT_EQ(OpenDescriptorsOf(path), 0) << "the connection was closed";
    }
    EXPECT_THROW(Store(path, false), DbError);
    EXPECT_EQ(OpenDescriptorsOf(path), 0);
    fs::remove_all(dir);
}

TEST(StoreSchema, AConnectionLeftInsideATransactionIsNotUsable)
{
    const std::string dir = TempDir("velmora-txn");
    const std::string path = dir + "/api.db";
    Sql(path, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1), (2)");
    SqliteConnection c(path, false, "FULL", 100);
    SqliteConnection other(path, false, "FULL", 100);
    EXPECT_TRUE(c.Usable());
    {
        c.Begin();
        // A write statement still under way: SQLite refuses the COMMIT and the transaction,
        // with its write lock, stays open.
        Statement pending = c.Prepare("UPDATE t SET x = x + 1 RETURNING x");
        ASSERT_TRUE(pending.Step());
        EXPECT_THROW(c.Exec("COMMIT"), DbError);
        EXPECT_FALSE(c.Usable()) << "a pool would hand out a write-locked connection";
        EXPECT_THROW(other.Begin(), DbError) << "the write lock is held";
    }
    c.Exec("ROLLBACK");
    EXPECT_TRUE(c.Usable());
    other.Begin();
    other.Exec("COMMIT");
    fs::remove_all(dir);
}

TEST(StoreSchema, StatusReadsADatabaseThisUserMayOnlyRead)
{
    // The service's folder and file as their owner keeps them: others may read, not write;
    // the service stopped (no write-ahead log beside the file).
    const std::string dir = MakeSharedTempDir("velmora-readonly");
    const std::string db = dir + "/api.db";
    {
        Store s(db, true);
        s.AddProduct("ETQ_ROTULANA");
        s.PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    }
    ASSERT_FALSE(fs::exists(db + "-wal"));
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto report = [&](bool readOnly) {
        std::string out;
        const int rc = RunUnprivileged(
            [&](std::string& text) {
                try {
                    StoreOptions options;
                    options.readOnly = readOnly;
                    Store s(db, false, options);
                    text = s.StatusReport(true);
                    return 0;
                } catch (const std::exception& e) {
                    text = e.what();
                    return 1;
                }
            },
            out);
        return std::make_pair(rc, out);
    };
    const auto [refused, why] = report(false);
    EXPECT_NE(refused, 0) << "a store that may write cannot start on it: " << why;
    const auto [rc, status] = report(true);
    EXPECT_EQ(rc, 0) << status;
    EXPECT_NE(status.find("ETQ_ROTULANA"), std::string::npos) << status;
    EXPECT_NE(status.find("Olá"), std::string::npos) << status;
    fs::remove_all(dir);
}

TEST(StoreSchema, APostgresPasswordIsNeverShown)
{
    struct Case {
        std::string uri, shown;
    } cases[] = {
        {"postgresql://u:s3cret@h/db", "postgresql://u:***@h/db"},
        {"postgresql:///db?host=/tmp&password=hunter2&user=u", "postgresql:///db?host=/tmp&password=***&user=u"},
        {"postgres://u:a%40b@h:5/db?passw%6frd=x%26y", "postgres://u:***@h:5/db?passw%6frd=***"},
        {"postgresql://u@h/db?passwordx=1", "postgresql://u@h/db?passwordx=1"},
        {"postgresql://[::1]:5/db", "postgresql://[::1]:5/db"},
        {"/var/lib/velmora/api.db", "/var/lib/velmora/api.db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactedUri(c.uri), c.shown) << c.uri;
    // libpq's refusal of a malformed URI quotes what it could not read.
    for (const char* uri : {"postgresql://u:s3cretpw@[::1/db", "postgresql:///db?host=/nada&password=s3cret%zzpw",
                            "postgresql://u:s3cret%zzpw@h/db", "postgresql:///db?password=s3cretpw&host=/nada&port=x"}) {
        SCOPED_TRACE(uri);
        try {
            PostgresConnection c(uri, 2000ms);
            ADD_FAILURE() << "connected";
        } catch (const DbError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
            EXPECT_NE(what.find("PostgreSQL"), std::string::npos) << what;
        }
    }
}

TEST(LogText, ControlsAndTextDirectionCharactersAreEscaped)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"ação ☃ 😀", "ação ☃ 😀"},
        {"a\nb\r\tc\x1b[2J", "a\\x0ab\\x0d\\x09c\\x1b[2J"},
        {"\x7f\xc2\x9b", "\\x7f\\xc2\\x9b"},
        {"\xff\xc3", "\\xff\\xc3"},
        {"abc\u202Etxt.exe", "abc\\xe2\\x80\\xaetxt.exe"},       // right-to-left override
        {"\u202A\u202B\u202C\u202D", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\u2066x\u2067y\u2068z\u2069", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7y\\xe2\\x81\\xa8z\\xe2\\x81\\xa9"},
        {"\u200E\u200F\u061C", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        {"um\u2028dois\u2029", "um\\xe2\\x80\\xa8dois\\xe2\\x80\\xa9"},
        {"\u2027\u202F\u2065\u2070", "\u2027\u202F\u2065\u2070"}, // their neighbours pass
        // Every other format character (Cf): zero-width space, joiner and word joiner, the
        // byte order mark, a soft hyphen, an interlinear annotation, tag characters.
        {"a\u200Bb\u200Dc\u2060d", "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8dc\\xe2\\x81\\xa0d"},
        {"\uFEFFx\u00ADy\uFFF9", "\\xef\\xbb\\xbfx\\xc2\\xady\\xef\\xbf\\xb9"},
        {"ok\U000E0041\U000E007F", "ok\\xf3\\xa0\\x81\\x81\\xf3\\xa0\\x81\\xbf"},
        {"\u206A\u206F", "\\xe2\\x81\\xaa\\xe2\\x81\\xaf"},
        {"\U0001F600\U000E0080", "\U0001F600\U000E0080"}, // an emoji and the first code point past the tags
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Printable(c.in), c.out);
    }
}

TEST(Limits, ATokenBucketRefillsAtItsRateAndSaysHowLongToWait)
{
    TokenBuckets buckets(3, std::chrono::minutes(1)); // one every 20 s
    const auto t0 = TokenBuckets::Clock::time_point{} + std::chrono::hours(1000);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(buckets.Take("a", t0), 0);
    EXPECT_EQ(buckets.Take("a", t0), 20);
    EXPECT_EQ(buckets.Take("a", t0 + 15s), 5);
    EXPECT_EQ(buckets.Take("b", t0), 0) << "each client its own bucket";
    EXPECT_EQ(buckets.Take("a", t0 + 20s), 0);
    EXPECT_EQ(buckets.Take("a", t0 + 21s), 19);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(buckets.Take("a", t0 + 1h), 0) << "never more than a period's worth";
    EXPECT_EQ(buckets.Take("a", t0 + 1h), 20);

    // Past its size the table forgets clients whose buckets are full again, not the others.
    TokenBuckets few(1, std::chrono::hours(1), 2);
    EXPECT_EQ(few.Take("x", t0), 0);
    EXPECT_EQ(few.Take("y", t0 + 2h), 0); // x is full again by now
    EXPECT_EQ(few.Take("z", t0 + 2h), 0);
    EXPECT_GT(few.Take("y", t0 + 2h), 0) << "y is still counted";
}

namespace {

class ApiLimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir("velmora-limits");
        store = std::make_unique<Store>(dir + "/api.db", true);
        key = store->AddProduct("ETQ_ROTULANA");
        secondKey = store->AddKey("ETQ_ROTULANA");
        const std::string zip = dir + "/p.zip";
        WriteFile(zip, BuildZip({{"rotulana", "v1"}}));
        update = store->PublishUpdate("ETQ_ROTULANA", zip, std::nullopt, {});
    }
    void TearDown() override
    {
        store.reset();
        fs::remove_all(dir);
    }
    static ApiLimits Generous()
    {
        ApiLimits l;
        l.writesPerMinutePerKey = l.writesPerMinutePerAddress = l.newInstallationsPerHourPerAddress = 1000;
        l.minFreeBytes = 0;
        return l;
    }
    static std::string Body(const std::string& path, const std::string& codigo, std::int64_t update)
    {
        Json b{{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}};
        if (path == "/mensagem_lida.php")
            b["ids"] = Json::array();
        if (path == "/atualizacao_marcar.php" || path == "/atualizacao_falha.php")
            b["update_id"] = update;
        if (path == "/atualizacao_falha.php")
            b["codigo_saida"] = 10, b["erro"] = "x";
        return b.dump();
    }
    ApiResponse Call(Api& api, const std::string& path, const std::string& k, const std::string& address,
                     const std::string& codigo = "1")
    {
        return api.Handle("POST", path, k, Body(path, codigo, update), address);
    }
    static std::string Erro(const ApiResponse& r) { return Json::parse(r.body).value("erro", ""); }
    // A refusal by a limit: 429 with its code and a Retry-After of 1 to maxRetry seconds.
    static void ExpectLimited(const ApiResponse& r, const char* erro, int maxRetry)
    {
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(Erro(r), erro);
        EXPECT_GE(r.retryAfter, 1);
        EXPECT_LE(r.retryAfter, maxRetry);
    }

    std::string dir, key, secondKey;
    std::unique_ptr<Store> store;
    std::int64_t update = 0;
};

const char* const kWrites[] = {"/mensagem_lida.php", "/atualizacao_falha.php", "/atualizacao_marcar.php"};
const char* const kReads[] = {"/atualizacao.php", "/mensagens.php"};

} // namespace

TEST_F(ApiLimitsTest, WritesPerAddressAreLimitedAndReadsGoOn)
{
    ApiLimits limits = Generous();
    limits.writesPerMinutePerAddress = 3;
    Api api(*store, "https://x", limits);
    for (const char* path : kWrites)
        EXPECT_EQ(Call(api, path, key, "203.0.113.1").status, 200) << path;
    for (const char* path : kWrites) {
        SCOPED_TRACE(path);
        ExpectLimited(Call(api, path, secondKey, "203.0.113.1"), "LIMITE_DE_ESCRITAS", 20);
    }
    for (const char* path : kReads)
        EXPECT_EQ(Call(api, path, key, "203.0.113.1").status, 200) << path;
    EXPECT_EQ(Call(api, kWrites[0], key, "::ffff:203.0.113.1").status, 429) << "the same address, mapped";
    EXPECT_EQ(Call(api, kWrites[0], key, "203.0.113.2").status, 200) << "another address";

    // IPv6 per /64.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Call(api, kWrites[0], key, "2001:db8:0:7::" + std::to_string(i + 1)).status, 200);
    EXPECT_EQ(Call(api, kWrites[0], key, "2001:db8:0:7:ffff::9").status, 429) << "the same /64";
    EXPECT_EQ(Call(api, kWrites[0], key, "2001:db8:0:8::1").status, 200) << "another /64";
}

TEST_F(ApiLimitsTest, WritesPerKeyAreLimitedWhateverTheAddress)
{
    ApiLimits limits = Generous();
    limits.writesPerMinutePerKey = 2;
    Api api(*store, "https://x", limits);
    EXPECT_EQ(Call(api, kWrites[0], key, "203.0.113.1").status, 200);
    EXPECT_EQ(Call(api, kWrites[1], key, "203.0.113.2").status, 200);
    ExpectLimited(Call(api, kWrites[2], key, "203.0.113.3"), "LIMITE_DE_ESCRITAS", 30);
    EXPECT_EQ(Call(api, kWrites[2], secondKey, "203.0.113.3").status, 200) << "the product's other key";
    EXPECT_EQ(Call(api, kReads[0], key, "203.0.113.3").status, 200) << "reads go on";
}

TEST_F(ApiLimitsTest, NewInstallationsPerAddressAreCappedAndKnownOnesGoOn)
{
    {
        ApiLimits limits = Generous();
        limits.newInstallationsPerHourPerAddress = 2;
        Api api(*store, "https://x", limits);
        EXPECT_EQ(Call(api, kReads[0], key, "203.0.113.1", "1").status, 200);
        EXPECT_EQ(Call(api, kReads[1], key, "203.0.113.1", "2").status, 200);
        for (const char* path : {kReads[0], kReads[1], kWrites[0], kWrites[1], kWrites[2]}) {
            SCOPED_TRACE(path);
            ExpectLimited(Call(api, path, key, "203.0.113.1", "3"), "LIMITE_DE_INSTALACOES_NOVAS", 1800);
        }
        EXPECT_EQ(Call(api, kReads[0], key, "203.0.113.1", "1").status, 200) << "an installation already seen";
        EXPECT_EQ(Call(api, kWrites[0], key, "203.0.113.1", "2").status, 200);
        EXPECT_EQ(Call(api, kReads[0], key, "203.0.113.2", "3").status, 200) << "another address";
    }
    // Installations written to the database count as seen for a service started later.
    store->FlushSeen();
    ApiLimits limits = Generous();
    limits.newInstallationsPerHourPerAddress = 1;
    Api later(*store, "https://x", limits);
    for (const char* codigo : {"1", "2", "3"})
        EXPECT_EQ(Call(later, kReads[0], key, "203.0.113.9", codigo).status, 200) << codigo;
    EXPECT_EQ(Call(later, kReads[0], key, "203.0.113.9", "4").status, 200);
    EXPECT_EQ(Call(later, kReads[0], key, "203.0.113.9", "5").status, 429);
}

TEST_F(ApiLimitsTest, WritesAreRefusedWhileTheDiskIsShortOfTheReserveAndReadsGoOn)
{
    ASSERT_GT(store->FreeBytes(), 0u);
    ApiLimits limits = Generous();
    limits.minFreeBytes = store->FreeBytes() + (std::uint64_t{1} << 50); // more than this disk has
    Api shortOfSpace(*store, "https://x", limits);
    for (const char* path : kWrites) {
        SCOPED_TRACE(path);
        const ApiResponse r = Call(shortOfSpace, path, key, "203.0.113.1");
        EXPECT_EQ(r.status, 507);
        EXPECT_EQ(Erro(r), "ESPACO_INSUFICIENTE");
    }
    for (const char* path : kReads)
        EXPECT_EQ(Call(shortOfSpace, path, key, "203.0.113.1").status, 200) << path;
    // Nor does an update check add an installation's row meanwhile.
    for (const char* codigo : {"71", "72", "73"})
        EXPECT_EQ(Call(shortOfSpace, kReads[0], key, "203.0.113.1", codigo).status, 200) << codigo;
    store->FlushSeen();
    EXPECT_EQ(SqlNumber(dir + "/api.db", "SELECT COUNT(*) FROM installations"), 0);

    limits.minFreeBytes = store->FreeBytes() / 2;
    Api roomy(*store, "https://x", limits);
    for (const char* path : kWrites)
        EXPECT_EQ(Call(roomy, path, key, "203.0.113.1").status, 200) << path;
}

namespace {

// The update check's answer kept in memory, on a database several instances share.
class OfferCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir("velmora-offers");
        std::string err;
        ASSERT_TRUE(pg.Start(err)) << err;
        options.packageDir = dir + "/pacotes";
        store = std::make_unique<Store>(pg.Uri(), true, options);
        const std::string key = store->AddProduct("ETQ_ROTULANA");
        product = store->ProductForKey("ETQ_ROTULANA", key).value_or(0);
        const std::string zip = dir + "/p.zip";
        WriteFile(zip, BuildZip({{"rotulana", "v1"}}));
        update = store->PublishUpdate("ETQ_ROTULANA", zip, std::nullopt, {});
    }
    void TearDown() override
    {
        store.reset();
        fs::remove_all(dir);
    }
    // Whether done() holds within limit, asked every 10 ms.
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    PrivatePostgres pg;
    StoreOptions options;
    std::string dir;
    std::unique_ptr<Store> store;
    std::int64_t product = 0, update = 0;
};

} // namespace

// Requests that find no answer in memory wait for one query of their installation, not
// one each: a table held locked by another session shows who queries.
TEST_F(OfferCacheTest, ManyRequestsForOneInstallationWaitForOneQuery)
{
    PostgresConnection locker(pg.Uri(), 10s);
    locker.Exec("BEGIN");
    locker.Exec("LOCK TABLE updates IN ACCESS EXCLUSIVE MODE");
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'velmora-api' AND wait_event_type = 'Lock'";
    std::vector<std::optional<UpdateOffer>> answers(6);
    std::vector<std::thread> requests;
    for (auto& a : answers)
        requests.emplace_back([&] { a = store->OfferFor(product, "1"); });
    EXPECT_TRUE(Within(3s, [&] { return pg.Value(waiting) == "1"; }));
    std::this_thread::sleep_for(300ms); // the other requests are in by now
    EXPECT_EQ(pg.Value(waiting), "1") << "one query for the installation";
    locker.Exec("COMMIT");
    for (auto& t : requests)
        t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a);
        EXPECT_EQ(a->id, update);
    }
}

// An answer that installations keep asking for is queried again behind their backs, so
// that it stays in memory; what another instance writes is answered within the lifetime.
TEST_F(OfferCacheTest, AnAnswerAskedForStaysInMemoryAndFollowsAnotherInstancesChange)
{
    ASSERT_TRUE(store->OfferFor(product, "1"));
    const auto first = std::chrono::steady_clock::now();
    bool fromMemoryLater = false;
    std::optional<UpdateOffer> offer;
    while (std::chrono::steady_clock::now() - first < 3 * detail::kOfferLifetime) {
        if (store->CachedOffer(product, "1", offer))
            fromMemoryLater = fromMemoryLater || std::chrono::steady_clock::now() - first > 2 * detail::kOfferLifetime;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fromMemoryLater) << "the answer was not queried again while asked for";

    Store other(pg.Uri(), false, options);
    other.ChangeRollout(update, RolloutChange::Pause);
    const auto paused = std::chrono::steady_clock::now();
    auto answer = [&] {
        std::optional<UpdateOffer> o;
        return store->CachedOffer(product, "1", o) ? o : store->OfferFor(product, "1");
    };
    EXPECT_TRUE(Within(1s, [&] { return !answer(); })) << "the pause is answered within a second";
    EXPECT_LE(std::chrono::steady_clock::now() - paused, 1s);
    for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(10ms))
        EXPECT_FALSE(answer()) << "an answer from before the pause came back";
}
