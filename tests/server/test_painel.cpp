// The vendor's dashboard: its token checks, escaping and link expiry against a real
// database; and the real velmora-api with --painel driven by headless Chromium.
#include "tests/support/chromium.h"
#include "net/http_client.h"
#include "server/painel_http.h"
#include "server/painel_page.h"
#include "server/painel_store.h"
#include "tests/support/private_postgres.h"
#include "tests/support/signing.h"
#include "server/store.h"
#include "tests/support/test_ca.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace velmora::server;
using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string TempDir()
{
    char tmpl[] = "/tmp/velmora-painel.XXXXXX";
    return ::mkdtemp(tmpl);
}

enum class Db { Sqlite, Postgres };

// A store, the dashboard's storage on the same database (an SQLite file or a private
// PostgreSQL), and its request handler with a clock the test sets.
class PainelUnit : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        dir = TempDir();
        StoreOptions options;
        db = dir + "/api.db";
        if (GetParam() == Db::Postgres) {
            pg = std::make_unique<PrivatePostgres>();
            std::string err;
            ASSERT_TRUE(pg->Start(err)) << err;
            db = pg->Uri();
            options.packageDir = dir + "/pacotes";
        }
        store = std::make_unique<Store>(db, true, options);
        store->AddProduct("ETQ_ROTULANA");
        const std::string zip = dir + "/v1.zip";
        WriteFile(zip, BuildZip({{"rotulana", "v1", 8}}));
        update = store->PublishUpdate("ETQ_ROTULANA", zip, std::nullopt, {});
        painel = OpenPainelStore(db);
        handler = std::make_unique<PainelHandler>(*store, *painel, [this] { return now; });
    }
    void TearDown() override
    {
        handler.reset();
        painel.reset();
        store.reset();
        pg.reset();
        fs::remove_all(dir);
    }
    // The number of links stored with this hash.
    int LinksWithHash(const std::string& hash)
    {
        const std::string sql = "SELECT COUNT(*) FROM painel_links WHERE token_hash = '" + hash + "'";
        if (pg)
            return std::stoi(pg->Value(sql));
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr);
        sqlite3_step(q);
        const int n = sqlite3_column_int(q, 0);
        sqlite3_finalize(q);
        sqlite3_close(h);
        return n;
    }

    std::string Token(const std::string& link) { return link.substr(link.find("token=") + 6); }
    PainelResponse Get(const std::string& target, const std::string& cookie = "")
    {
        PainelRequest r;
        r.method = "GET";
        r.target = target;
        r.host = "painel.local:8443";
        r.cookie = cookie;
        return handler->Handle(r);
    }
    // Signs in with a new link; the session's cookie and its csrf token.
    std::pair<std::string, std::string> SignIn()
    {
        const std::string link = CreatePainelLink(*painel, "https://painel.local:8443/", now);
        const PainelResponse r = Get("/entrar?token=" + Token(link));
        EXPECT_EQ(r.status, 303);
        const std::string cookie = r.setCookie.substr(0, r.setCookie.find(';'));
        const PainelResponse page = Get("/", cookie);
        const std::string marker = "name=\"csrf\" value=\"";
        const auto at = page.body.find(marker);
        EXPECT_NE(at, std::string::npos) << page.body.substr(0, 300);
        return {cookie, at == std::string::npos ? "" : page.body.substr(at + marker.size(), 64)};
    }
    std::string PercentOfUpdate()
    {
        for (const PainelUpdate& u : painel->Snapshot("0000-00-00").updates)
            if (u.id == update)
                return FormatPercent(u.percent);
        return "";
    }

    std::string dir, db;
    std::unique_ptr<PrivatePostgres> pg;
    std::unique_ptr<Store> store;
    std::unique_ptr<PainelStore> painel;
    std::unique_ptr<PainelHandler> handler;
    std::int64_t update = 0;
    std::int64_t now = 1'800'000'000;
};

} // namespace

TEST_P(PainelUnit, ASignInLinkWorksOnceWithinTenMinutes)
{
    struct Case {
        const char* what;
        std::int64_t openedAfter; // seconds after the link was made
        bool usedBefore;
        std::string (*mangle)(const std::string& token);
        int status;
    };
    auto same = [](const std::string& t) { return t; };
    const Case cases[] = {
        {"at once", 0, false, same, 303},
        {"just before ten minutes", kPainelLinkSeconds - 1, false, same, 303},
        {"at ten minutes", kPainelLinkSeconds, false, same, 401},
        {"a day later", 86400, false, same, 401},
        {"used already", 1, true, same, 401},
        {"one digit changed", 0, false, [](const std::string& t) { return (t[0] == 'a' ? "b" : "a") + t.substr(1); }, 401},
        {"in capitals", 0, false, [](const std::string& t) {
             std::string u = t;
             for (char& c : u)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u == t ? "X" + t.substr(1) : u;
         }, 401},
        {"cut short", 0, false, [](const std::string& t) { return t.substr(0, 63); }, 401},
        {"longer", 0, false, [](const std::string& t) { return t + "0"; }, 401},
        {"empty", 0, false, [](const std::string&) { return std::string(); }, 401},
        {"its hash, as stored", 0, false, [](const std::string& t) { return Store::HashKey(t); }, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t made = now;
        const std::string link = CreatePainelLink(*painel, "https://painel.local:8443", made);
        EXPECT_EQ(link.rfind("https://painel.local:8443/entrar?token=", 0), 0u) << link;
        const std::string token = Token(link);
        if (c.usedBefore) {
            ASSERT_EQ(Get("/entrar?token=" + token).status, 303);
        }
        now = made + c.openedAfter;
        const PainelResponse r = Get("/entrar?token=" + c.mangle(token));
        now = made;
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.location, "/");
            EXPECT_NE(r.setCookie.find("; HttpOnly"), std::string::npos) << r.setCookie;
            EXPECT_NE(r.setCookie.find("; Secure"), std::string::npos) << r.setCookie;
            EXPECT_NE(r.setCookie.find("; SameSite=Strict"), std::string::npos) << r.setCookie;
            EXPECT_NE(r.setCookie.find("; Max-Age=43200"), std::string::npos) << r.setCookie;
            const std::string cookie = r.setCookie.substr(0, r.setCookie.find(';'));
            EXPECT_EQ(Get("/", cookie).status, 200);
            EXPECT_EQ(Get("/entrar?token=" + token).status, 401) << "the same link again";
        } else {
            EXPECT_TRUE(r.setCookie.empty());
            EXPECT_NE(r.body.find("painel-link"), std::string::npos) << "says how to get a link: " << r.body;
        }
    }
    // A HEAD (a link checker's) does not use the link up.
    {
        const std::string token = Token(CreatePainelLink(*painel, "https://p", now));
        PainelRequest head;
        head.method = "HEAD";
        head.target = "/entrar?token=" + token;
        head.host = "p";
        EXPECT_EQ(handler->Handle(head).status, 401);
        EXPECT_EQ(Get("/entrar?token=" + token).status, 303);
    }
    // Only hashes are kept.
    const std::string token = Token(CreatePainelLink(*painel, "https://p", now));
    EXPECT_EQ(LinksWithHash(token), 0) << "the token itself is not stored";
    EXPECT_EQ(LinksWithHash(Store::HashKey(token)), 1);
}

TEST_P(PainelUnit, WithoutASessionNothingIsShownAndNothingChanges)
{
    const auto [cookie, csrf] = SignIn();
    ASSERT_EQ(csrf.size(), 64u);
    const std::string later = cookie;
    struct Case {
        const char* what;
        std::string cookie;
        std::int64_t after;
    };
    const Case cases[] = {
        {"no cookie", "", 0},
        {"another cookie only", "outro=1", 0},
        {"an unknown session", std::string(kPainelCookie) + "=" + std::string(64, 'a'), 0},
        {"the session's hash", std::string(kPainelCookie) + "=" + Store::HashKey(cookie.substr(cookie.find('=') + 1)), 0},
        {"the session after 12 hours", cookie, kPainelSessionSeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now += c.after;
        for (const char* target : {"/", "/?x=1", "/dados", "/pacotes/1.zip"}) {
            const PainelResponse r = Get(target, c.cookie);
            EXPECT_EQ(r.status, 401) << target;
            EXPECT_NE(r.body.find("velmora-api painel-link"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("Atualização " + std::to_string(update)), std::string::npos) << r.body;
        }
        PainelRequest post;
        post.method = "POST";
        post.target = "/percentual";
        post.host = "painel.local:8443";
        post.origin = "https://painel.local:8443";
        post.cookie = c.cookie;
        post.body = "update_id=" + std::to_string(update) + "&csrf=" + csrf + "&percentual=7";
        EXPECT_EQ(handler->Handle(post).status, 401);
        EXPECT_EQ(PercentOfUpdate(), "100");
        now -= c.after;
    }
    EXPECT_EQ(Get("/", later).status, 200) << "the session itself is still good";
    EXPECT_EQ(Get("/nada", later).status, 404);
}

TEST_P(PainelUnit, AFormIsTakenOnlyWithTheSessionsTokenAndFromThisOrigin)
{
    const auto [cookie, csrf] = SignIn();
    const auto [otherCookie, otherCsrf] = SignIn();
    ASSERT_NE(csrf, otherCsrf);
    // One page drawn for both sessions, each with its own token in every form.
    const std::string mine = Get("/", cookie).body, theirs = Get("/", otherCookie).body;
    EXPECT_EQ(mine.find(otherCsrf), std::string::npos);
    EXPECT_EQ(theirs.find(csrf), std::string::npos);
    EXPECT_NE(theirs.find("name=\"csrf\" value=\"" + otherCsrf + "\""), std::string::npos);
    EXPECT_EQ(mine.find('\x01'), std::string::npos);
    const std::string self = "https://painel.local:8443";
    struct Case {
        const char* what;
        std::string body; // update_id added
        std::string origin, referer, fetchSite;
        int status;
    };
    const std::string percent = "&percentual=";
    int n = 10;
    const Case cases[] = {
        {"right token, same origin", "csrf=" + csrf, self, "", "same-origin", 303},
        {"right token, no Origin, same-origin Referer", "csrf=" + csrf, "", self + "/", "", 303},
        {"right token, neither header", "csrf=" + csrf, "", "", "", 303},
        {"no token", "", self, "", "same-origin", 403},
        {"empty token", "csrf=", self, "", "same-origin", 403},
        {"wrong token", "csrf=" + std::string(64, '0'), self, "", "same-origin", 403},
        {"token one character short", "csrf=" + csrf.substr(1), self, "", "same-origin", 403},
        {"another session's token", "csrf=" + otherCsrf, self, "", "same-origin", 403},
        {"right token, another origin", "csrf=" + csrf, "https://evil.example", "", "", 403},
        {"right token, another port", "csrf=" + csrf, "https://painel.local:9443", "", "", 403},
        {"right token, http", "csrf=" + csrf, "http://painel.local:8443", "", "", 403},
        {"right token, Origin null", "csrf=" + csrf, "null", "", "", 403},
        {"right token, cross-site fetch", "csrf=" + csrf, "", "", "cross-site", 403},
        {"right token, same-site fetch", "csrf=" + csrf, "", "", "same-site", 403},
        {"right token, another site's Referer", "csrf=" + csrf, "", "https://evil.example/painel.local:8443/", "",
         403},
        {"right token, Referer with a longer host", "csrf=" + csrf, "", self + ".evil.example/", "", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = PercentOfUpdate();
        const std::string wanted = std::to_string(++n);
        PainelRequest post;
        post.method = "POST";
        post.target = "/percentual";
        post.host = "painel.local:8443";
        post.cookie = cookie;
        post.origin = c.origin;
        post.referer = c.referer;
        post.secFetchSite = c.fetchSite;
        post.contentType = "application/x-www-form-urlencoded";
        post.body = "update_id=" + std::to_string(update) + "&" + c.body + percent + wanted;
        const PainelResponse r = handler->Handle(post);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(PercentOfUpdate(), c.status == 303 ? wanted : before);
    }
    // Each change is in the audit, under the link that opened the session.
    const PainelSnapshot s = painel->Snapshot("0000-00-00");
    ASSERT_EQ(s.audit.size(), 3u);
    for (const PainelAuditEntry& a : s.audit) {
        EXPECT_EQ(a.linkId, 1);
        EXPECT_NE(a.acao.find("atualização " + std::to_string(update) + ": percentual"), std::string::npos) << a.acao;
    }
    // A GET never changes anything.
    EXPECT_EQ(Get("/pausar?update_id=" + std::to_string(update) + "&csrf=" + csrf, cookie).status, 405);
}

TEST_P(PainelUnit, ActionsChangeTheRolloutAndRefuseWhatTheStoreRefuses)
{
    const auto [cookie, csrf] = SignIn();
    const std::string page = cookie;
    EXPECT_EQ(Get("/", page).status, 200); // read once: the page's data kept for a second
    auto post = [&, cookie = cookie, csrf = csrf](const std::string& path, const std::string& extra) {
        PainelRequest r;
        r.method = "POST";
        r.target = path;
        r.host = "h:1";
        r.origin = "https://h:1";
        r.cookie = cookie;
        r.body = "csrf=" + csrf + "&update_id=" + std::to_string(update) + extra;
        return handler->Handle(r);
    };
    auto state = [&] { return painel->Snapshot("0000-00-00").updates.at(0).state; };
    struct Case {
        const char* path;
        std::string extra;
        int status;
        std::string state, percent;
    };
    const Case cases[] = {
        {"/pausar", "", 303, "pausada", "100"},
        {"/retomar", "", 303, "ativa", "100"},
        {"/percentual", "&percentual=12,5", 303, "ativa", "12.5"},
        {"/percentual", "&percentual=0", 400, "ativa", "12.5"},
        {"/percentual", "&percentual=101", 400, "ativa", "12.5"},
        {"/percentual", "&percentual=abc", 400, "ativa", "12.5"},
        {"/percentual", "", 400, "ativa", "12.5"},
        {"/retirar", "", 303, "retirada", "12.5"},
        {"/retomar", "", 409, "retirada", "12.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + c.extra);
        const PainelResponse r = post(c.path, c.extra);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(state(), c.state);
        EXPECT_NE(Get("/", page).body.find("<td class=\"estado\">" + c.state + "</td>"), std::string::npos)
            << "the page shows the change at once";
        EXPECT_EQ(PercentOfUpdate(), c.percent);
    }
    PainelRequest r;
    r.method = "POST";
    r.target = "/pausar";
    r.host = "h:1";
    r.cookie = cookie;
    r.body = "csrf=" + csrf + "&update_id=99x";
    EXPECT_EQ(handler->Handle(r).status, 400);
    r.body = "csrf=" + csrf + "&update_id=999";
    EXPECT_EQ(handler->Handle(r).status, 409) << "an unknown update";
    EXPECT_EQ(painel->Snapshot("0000-00-00").audit.size(), 4u) << "the four changes made, nothing refused";
}

TEST_P(PainelUnit, ThePageListsTheNewestUpdatesAndLinksToOlderOnes)
{
    std::vector<std::int64_t> ids{update};
    for (int i = 0; i < 11; ++i) {
        const std::string zip = dir + "/v" + std::to_string(i + 2) + ".zip";
        WriteFile(zip, BuildZip({{"rotulana", "v" + std::to_string(i + 2), 8}}));
        ids.push_back(store->PublishUpdate("ETQ_ROTULANA", zip, std::nullopt, {}));
    }
    const std::string cookie = SignIn().first;
    auto articles = [](const std::string& page) {
        std::vector<std::string> found;
        const std::string mark = "<article class=\"atualizacao\" id=\"atualizacao-";
        for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1))
            found.push_back(page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size()));
        return found;
    };
    const PainelResponse first = Get("/", cookie);
    ASSERT_EQ(first.status, 200);
    const auto newest = articles(first.body);
    ASSERT_EQ(newest.size(), static_cast<std::size_t>(kPainelUpdates));
    EXPECT_EQ(newest.front(), std::to_string(ids.back()));
    const std::string link = "href=\"/?antes=" + newest.back() + "\"";
    EXPECT_NE(first.body.find(link), std::string::npos) << "a link to the older ones";
    const PainelResponse older = Get("/?antes=" + newest.back(), cookie);
    ASSERT_EQ(older.status, 200);
    EXPECT_EQ(articles(older.body), (std::vector<std::string>{std::to_string(ids[1]), std::to_string(ids[0])}));
    EXPECT_EQ(older.body.find("antes="), std::string::npos) << "nothing older";
    EXPECT_EQ(Get("/?antes=x1", cookie).status, 400);

    // A method a path does not take is refused with the ones it does.
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {{"POST", "/", "GET, HEAD"}, {"DELETE", "/", "GET, HEAD"}, {"GET", "/pausar", "POST"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        PainelRequest r;
        r.method = c.method;
        r.target = c.path;
        r.host = "painel.local:8443";
        r.cookie = cookie;
        const PainelResponse refused = handler->Handle(r);
        EXPECT_EQ(refused.status, 405);
        EXPECT_EQ(refused.allow, c.allow);
    }
}

// Sets TZ for one test: a zone with daylight saving, without tzdata (POSIX rules).
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneForTest()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

TEST_P(PainelUnit, AnHourThatDaylightSavingMakesTwiceStaysTwoOnTheChart)
{
    ZoneForTest zone(kNewYork);
    // 1 November 2026, 01:30 local: first in daylight time (05:30 UTC), then an hour
    // later again in standard time (06:30 UTC).
    const std::int64_t first = 1793511000, second = first + 3600;
    ASSERT_EQ(LocalTimeText(first), LocalTimeText(second)) << "the same local text: as text they fold";
    const std::string sql = "INSERT INTO offered(update_id, codigo, first_at) VALUES(" + std::to_string(update) + ", '1', "
                          + std::to_string(first) + "), (" + std::to_string(update) + ", '2', " + std::to_string(second)
                          + ")";
    if (pg) {
        ASSERT_EQ(pg->Exec(sql), "");
    } else {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    const PainelSnapshot s = painel->Snapshot("0000-00-00");
    std::vector<std::string> hours;
    for (const PainelHour& h : s.hours)
        if (h.updateId == update && h.offered)
            hours.push_back(h.hour + ":" + std::to_string(h.offered));
    EXPECT_EQ(hours, (std::vector<std::string>{"2026-11-01 05:1", "2026-11-01 06:1"})) << "two hours, one each";
    // Drawn as two steps: the line rises to 1 and then to 2.
    const std::string chart = UpdateChart(first - 600, s.hours);
    const auto series = chart.find("class=\"serie-ofertada\"");
    ASSERT_NE(series, std::string::npos);
    const std::string points = chart.substr(series, chart.find("/>", series) - series);
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), 3) << "the start and one point per hour: " << points;
    EXPECT_NE(chart.find(">01/11 01h<"), std::string::npos) << "named in the vendor's zone: " << chart;
}


namespace {

// A database as version 3 left it, made here: times as local-time text.
const char* kVersion3 = R"sql(
CREATE TABLE products(id INTEGER PRIMARY KEY, tipo TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE app_keys(
  id INTEGER PRIMARY KEY, product_id INTEGER NOT NULL REFERENCES products(id),
  key_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE installations(
  product_id INTEGER NOT NULL REFERENCES products(id), codigo TEXT NOT NULL,
  first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, requests INTEGER NOT NULL, PRIMARY KEY(product_id, codigo));
CREATE TABLE updates(
  id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER NOT NULL REFERENCES products(id),
  package TEXT NOT NULL, size INTEGER NOT NULL, mensagem TEXT, for_all INTEGER NOT NULL,
  created_at TEXT NOT NULL, percent INTEGER NOT NULL DEFAULT 1000000, state TEXT NOT NULL DEFAULT 'ativa',
  pause_failures INTEGER NOT NULL DEFAULT 50000, pause_minimum INTEGER NOT NULL DEFAULT 20,
  pause_base_reported INTEGER NOT NULL DEFAULT 0, pause_base_failed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE offered(
  update_id INTEGER NOT NULL REFERENCES updates(id), codigo TEXT NOT NULL, first_at TEXT NOT NULL,
  PRIMARY KEY(update_id, codigo));
CREATE TABLE update_targets(
  update_id INTEGER NOT NULL REFERENCES updates(id), codigo TEXT NOT NULL, PRIMARY KEY(update_id, codigo));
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
CREATE TABLE painel_links(
  id INTEGER PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL, used_at BIGINT);
CREATE TABLE painel_sessions(
  token_hash TEXT PRIMARY KEY, link_id INTEGER NOT NULL REFERENCES painel_links(id), csrf TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE TABLE painel_audit(
  id INTEGER PRIMARY KEY, link_id INTEGER NOT NULL REFERENCES painel_links(id), acao TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE painel_hours(
  update_id INTEGER NOT NULL, hora TEXT NOT NULL, offered INTEGER NOT NULL, applied INTEGER NOT NULL,
  failed INTEGER NOT NULL, failures INTEGER NOT NULL, PRIMARY KEY(update_id, hora));
CREATE TABLE painel_reads(message_id INTEGER PRIMARY KEY, installations INTEGER NOT NULL);
CREATE TABLE painel_seen_days(
  product_id INTEGER NOT NULL, dia TEXT NOT NULL, installations INTEGER NOT NULL, PRIMARY KEY(product_id, dia));
INSERT INTO products(id, tipo, created_at) VALUES(1, 'ETQ_ROTULANA', '2026-01-01 00:00:00');
INSERT INTO app_keys(id, product_id, key_hash, created_at, revoked_at)
  VALUES(1, 1, 'k1', '2026-01-01 00:00:00', NULL), (2, 1, 'k2', '2026-01-01 00:00:00', '2026-12-01 12:00:00');
INSERT INTO installations VALUES(1, '11', '2026-07-01 12:00:00', '2026-12-01 12:00:00', 3);
INSERT INTO updates(id, product_id, package, size, mensagem, for_all, created_at)
  VALUES(1, 1, '1-00000000000000000000000000000000.zip', 10, NULL, 1, '2026-07-01 11:00:00');
INSERT INTO offered VALUES(1, '11', '2026-07-01 12:00:00');
INSERT INTO applied VALUES(1, 1, '11', '2026-12-01 12:00:00');
INSERT INTO update_failures VALUES(1, 1, '12', 2, 20, 'x', '2026-12-01 12:00:00', 1);
INSERT INTO painel_hours VALUES(1, '2026-07-01 12', 1, 0, 0, 0);
INSERT INTO painel_seen_days VALUES(1, '2026-07-01', 1);
)sql";

} // namespace

TEST_P(PainelUnit, AVersion3DatabaseIsMigratedInPlaceToUtcSeconds)
{
    ZoneForTest zone(kNewYork);
    // Its own database, as version 3 made it.
    std::string v3 = dir + "/v3.db", ddl = kVersion3;
    auto exec = [&](const std::string& sql) {
        if (pg)
            return pg->Exec(sql, "v3");
        sqlite3* h = nullptr;
        sqlite3_open(v3.c_str(), &h);
        char* err = nullptr;
        const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
        std::string out = rc == SQLITE_OK ? "" : (err ? err : "error");
        sqlite3_free(err);
        sqlite3_close(h);
        return out;
    };
    auto value = [&](const std::string& sql) {
        if (pg)
            return pg->Value(sql, "v3");
        sqlite3* h = nullptr;
        sqlite3_open(v3.c_str(), &h);
        sqlite3_stmt* q = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW
            && sqlite3_column_text(q, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        sqlite3_finalize(q);
        sqlite3_close(h);
        return out;
    };
    if (pg) {
        std::string err;
        ASSERT_TRUE(pg->CreateDatabase("v3", err)) << err;
        v3 = pg->Uri("v3");
        auto replace = [&](const std::string& from, const std::string& to) {
            for (auto at = ddl.find(from); at != std::string::npos; at = ddl.find(from, at + to.size()))
                ddl.replace(at, from.size(), to);
        };
        replace("INTEGER PRIMARY KEY AUTOINCREMENT", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
        replace("INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
        replace("INTEGER", "BIGINT");
        // Version 3's trigger on last seen, which the column cannot be dropped under.
        ddl += "CREATE FUNCTION painel_count() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
               "CREATE TRIGGER painel_seen AFTER INSERT OR UPDATE OF last_seen ON installations "
               "FOR EACH ROW EXECUTE FUNCTION painel_count();"
               "CREATE TABLE schema_version(version BIGINT NOT NULL); INSERT INTO schema_version VALUES(3);";
    } else {
        ddl += "CREATE TRIGGER painel_seen_again AFTER UPDATE OF last_seen ON installations "
               "WHEN substr(NEW.last_seen, 1, 10) <> substr(OLD.last_seen, 1, 10) BEGIN "
               "INSERT INTO painel_seen_days(product_id, dia, installations) VALUES(NEW.product_id, "
               "substr(NEW.last_seen, 1, 10), 1) ON CONFLICT(product_id, dia) DO UPDATE SET installations = installations + 1; "
               "END; PRAGMA user_version = 3;";
    }
    ASSERT_EQ(exec(ddl), "");

    StoreOptions options;
    options.packageDir = dir + "/v3-pacotes";
    std::optional<Store> migrated;
    ASSERT_NO_THROW(migrated.emplace(v3, false, options));
    EXPECT_EQ(value(pg ? "SELECT version FROM schema_version" : "PRAGMA user_version"), "5");
    // 12:00 in July is daylight time (UTC-4), in December standard time (UTC-5).
    const std::string july = "1782921600", july11 = "1782918000", december = "1796144400", newYear = "1767243600";
    struct Case {
        const char* sql;
        std::string utc;
    } cases[] = {
        {"SELECT created_at FROM products", newYear},
        {"SELECT revoked_at FROM app_keys WHERE id = 2", december},
        {"SELECT COUNT(*) FROM app_keys WHERE revoked_at IS NULL", "1"},
        {"SELECT first_seen FROM installations", july},
        {"SELECT last_seen FROM installations", december},
        {"SELECT created_at FROM updates", july11},
        {"SELECT first_at FROM offered", july},
        {"SELECT applied_at FROM applied", december},
        {"SELECT last_at FROM update_failures", december},
        // The summaries counted again, by UTC hour and day.
        {"SELECT offered FROM painel_hours WHERE update_id = 1 AND hora = '2026-07-01 16'", "1"},
        {"SELECT applied FROM painel_hours WHERE update_id = 1 AND hora = '2026-12-01 17'", "1"},
        {"SELECT COUNT(*) FROM painel_hours WHERE hora = '2026-07-01 12'", "0"},
        {"SELECT installations FROM painel_seen_days WHERE dia = '2026-12-01'", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(value(c.sql), c.utc);
    }
    // Shown in the vendor's zone; and new rows are written as UTC seconds.
    const std::string status = migrated->StatusReport(true);
    EXPECT_NE(status.find("2026-12-01 12:00:00"), std::string::npos) << status;
    EXPECT_NE(status.find("2026-07-01 11:00:00"), std::string::npos) << status;
    const std::int64_t message = migrated->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    const std::int64_t written = std::stoll(value("SELECT created_at FROM messages WHERE id = " + std::to_string(message)));
    EXPECT_LE(std::abs(written - static_cast<std::int64_t>(std::time(nullptr))), 60);
    migrated.reset();
    ASSERT_NO_THROW(Store(v3, false, options)) << "opened again: nothing left to migrate";
}

INSTANTIATE_TEST_SUITE_P(Backends, PainelUnit, ::testing::Values(Db::Sqlite, Db::Postgres),
                         [](const ::testing::TestParamInfo<Db>& info) {
                             return std::string(info.param == Db::Sqlite ? "SQLite" : "PostgreSQL");
                         });

TEST(PainelEscaping, EveryDatabaseTextIsEscaped)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"texto simples, ação", "texto simples, ação"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
        {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
        {"&amp; já escapado", "&amp;amp; já escapado"},
        {"linha\nforjada\x1b[2J", "linha\\x0aforjada\\x1b[2J"},
        {std::string("nulo\0fim", 8), "nulo\\x00fim"},
        {"\xff\xfe<", "\\xff\\xfe&lt;"},
        {"invertido \xe2\x80\xae<b>", "invertido \\xe2\\x80\\xae&lt;b&gt;"},
        {"]]></svg><svg onload=alert(1)>", "]]&gt;&lt;/svg&gt;&lt;svg onload=alert(1)&gt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EscapeHtml(c.in), c.out);
    }

    // The whole page: every text the database hands it, in every place it shows one.
    PainelSnapshot s;
    const std::string evil = "<i>x</i>\"'&";
    const std::string safe = EscapeHtml(evil);
    s.updates.push_back({7, evil, evil, "2026-01-02 03:04:05", 500000, 3, 2, 1});
    s.hours.push_back({7, "2026-01-02 03", 3, 2, 1});
    s.failures.push_back({7, 4, 1, 21, evil, evil});
    s.installations = 3;
    s.seenDays.push_back({evil, evil, 3});
    s.messages.push_back({1, evil, evil, evil + "\x01", evil, 2});
    s.audit.push_back({1, 1, evil, evil});
    // The token's three places (a paused update's forms), and none from the database's text.
    EXPECT_EQ(RenderPainelParts(s).size(), 4u);
    const std::string page = RenderPainel(s, "c0ffee");
    EXPECT_NE(page.find(safe + "\\x01"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find(evil), std::string::npos);
    std::size_t shown = 0;
    for (std::size_t at = page.find(safe); at != std::string::npos; at = page.find(safe, at + 1))
        ++shown;
    EXPECT_GE(shown, 12u) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find(" src="), std::string::npos) << "nothing loaded from anywhere";
    EXPECT_EQ(page.find(" href="), std::string::npos);
}

TEST_P(PainelUnit, TheSummariesFollowTheReportsAsTheyComeIn)
{
    const std::int64_t product = 1;
    for (const char* codigo : {"11", "22", "33", "44"}) {
        store->SeeInstallation(product, codigo);
        ASSERT_TRUE(store->OfferFor(product, codigo)) << codigo;
    }
    store->FlushSeen();
    store->SeeInstallation(product, "11"); // seen again the same day: counted once
    store->FlushSeen();
    ASSERT_TRUE(store->MarkApplied(product, "11", update));
    ASSERT_TRUE(store->MarkApplied(product, "11", update)) << "reported twice, applied once";
    ASSERT_TRUE(store->MarkApplied(product, "22", update));
    ASSERT_TRUE(store->ReportFailure(product, "33", update, 20, "primeira"));
    ASSERT_TRUE(store->ReportFailure(product, "33", update, 21, "segunda"));
    ASSERT_TRUE(store->ReportFailure(product, "44", update, 22, "<última>"));
    const std::int64_t message = store->PostMessage("ETQ_ROTULANA", std::nullopt, "Olá");
    EXPECT_EQ(store->MarkRead(product, "11", {message}), 1);
    EXPECT_EQ(store->MarkRead(product, "11", {message}), 1) << "read again: one installation still";
    EXPECT_EQ(store->MarkRead(product, "22", {message}), 1);

    const PainelSnapshot s = painel->Snapshot("0000-00-00");
    ASSERT_EQ(s.updates.size(), 1u);
    EXPECT_EQ(s.updates[0].offered, 4);
    EXPECT_EQ(s.updates[0].applied, 2);
    EXPECT_EQ(s.updates[0].failed, 2) << "installations that failed";
    ASSERT_EQ(s.failures.size(), 1u);
    EXPECT_EQ(s.failures[0].failures, 3);
    EXPECT_EQ(s.failures[0].installations, 2);
    EXPECT_EQ(s.failures[0].lastExitCode, 22);
    EXPECT_EQ(s.failures[0].lastError, "<última>");
    EXPECT_EQ(s.installations, 4);
    ASSERT_EQ(s.seenDays.size(), 1u);
    EXPECT_EQ(s.seenDays[0].installations, 4);
    EXPECT_EQ(s.seenDays[0].tipo, "ETQ_ROTULANA");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].reads, 2);

    // The chart: one line per count, each ending at its total at the top or below it.
    const std::string chart = UpdateChart(s.updates[0].created, s.hours);
    EXPECT_NE(chart.find("<svg"), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-ofertada\""), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-aplicada\""), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-falhou\""), std::string::npos);
    EXPECT_NE(chart.find(">4</text>"), std::string::npos) << "the scale's top is the most offered: " << chart;
}
