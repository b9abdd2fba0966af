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
    const std::string chart = UpdateChart(s.updates[0].createdAt, s.hours);
    EXPECT_NE(chart.find("<svg"), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-ofertada\""), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-aplicada\""), std::string::npos);
    EXPECT_NE(chart.find("class=\"serie-falhou\""), std::string::npos);
    EXPECT_NE(chart.find(">4</text>"), std::string::npos) << "the scale's top is the most offered: " << chart;
}
