// DownloadFile and GetFileSizeBytes against a local HTTPS server.
#include "updater/download.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velmora::updater;

using namespace velmora::testsupport;
namespace fs = std::filesystem;
using Action = HttpResponseSpec::Action;

namespace {

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-dl.XXXXXX";
        dir = ::mkdtemp(tmpl);
        dest = dir + "/velmora_update_7.zip";
    }
    void TearDown() override { fs::remove_all(dir); }

    const TestCa& ca = TrustedTestCa();
    std::string dir, dest;
    velmora::net::RequestOptions fast{1000, 1000, 16};
};

HttpResponseSpec Body(const std::string& body, int status = 200)
{
    HttpResponseSpec r;
    r.status = status;
    r.body = body;
    return r;
}

HttpResponseSpec Redirect(const std::string& location)
{
    return HttpResponseSpec::Redirect(location, 302, "redirect body");
}

} // namespace

TEST_F(DownloadTest, StreamsTheFinalBodyAfterRedirects)
{
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    TestHttpsServer server(ca.server, [&](const HttpRequestRecord& r) {
        if (r.target == "/a")
            return Redirect("/b");
        if (r.target == "/b")
            return Redirect("https://127.0.0.1:" + r.Header("Host").substr(r.Header("Host").find(':') + 1) + "/c");
        if (r.target == "/c")
            return Redirect("/pacote.zip");
        return Body(big);
    });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    ASSERT_TRUE(DownloadFile(server.Url("/a"), dest, err, fast)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadFile(dest), big);
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.Header("User-Agent"), "VelmoraUpdater/1.0");
        EXPECT_EQ(r.Header("Accept"), "*/*"); // libcurl's own; the program adds none
    }
    std::int64_t size = -1;
    EXPECT_TRUE(GetFileSizeBytes(dest, size, err));
    EXPECT_EQ(size, static_cast<std::int64_t>(big.size()));
}

TEST_F(DownloadTest, FailuresLeaveWhatTheyLeave)
{
    int loops = 0;
    const int closed = ClosedPort();
    TestHttpsServer server(ca.server, [&](const HttpRequestRecord& r) {
        if (r.target == "/404")
            return Body("<html>não achei</html>", 404);
        if (r.target == "/to-http")
            return Redirect("http://127.0.0.1:" + std::to_string(closed) + "/x.zip");
        if (r.target.rfind("/loop", 0) == 0)
            return Redirect("/loop" + std::to_string(++loops));
        if (r.target == "/short") {
            HttpResponseSpec cut = Body("PK\x03\x04 a package cut short");
            cut.action = Action::CutShort;
            cut.stallAfter = 10;
            return cut;
        }
        HttpResponseSpec stall = Body("PK\x03\x04 partial content that never ends");
        stall.action = Action::StallInBody;
        stall.stallAfter = 10;
        return stall;
    });
    TestHttpsServer otherCa(ca.otherCa, [](const HttpRequestRecord&) { return Body("x"); });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    ASSERT_TRUE(otherCa.Start(err)) << err;

    struct Case {
        const char* name;
        std::string url;
        std::string err; // prefix
        const char* left; // file content afterwards; nullptr: no file at all
    } cases[] = {
        {"plain http", "http://127.0.0.1/x.zip", "URL scheme \"http\" refused", nullptr},
        {"not found", server.Url("/404"), "Unexpected response status code: 404", ""},
        {"redirect to http", server.Url("/to-http"), "URL scheme \"http\" refused", ""},
        {"17 redirects", server.Url("/loop"), "Maximum allowed redirects reached : 16", ""},
        {"refused port", "https://127.0.0.1:" + std::to_string(closed) + "/x.zip",
         "Connect to 127.0.0.1:" + std::to_string(closed) + " failed.", ""},
        {"stall mid-body", server.Url("/stall"), "Error reading data from socket", "PK\x03\x04 parti"},
        {"cut short, closed cleanly", server.Url("/short"), "Error reading data from socket", "PK\x03\x04 a pac"},
        {"https that is no URL", "https://[::1/x.zip", "URL inválida: \"https://[::1/x.zip\"", ""},
        {"other CA", otherCa.Url("/x.zip"), "SSL certificate problem", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        EXPECT_FALSE(DownloadFile(c.url, dest, err, fast));
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
        if (c.left)
            EXPECT_EQ(ReadFile(dest), c.left);
        else
            EXPECT_FALSE(fs::exists(dest));
    }
}

// A body that keeps the connection busy but never ends is cut off by the whole-download
// deadline, not only by the silence limit.
TEST_F(DownloadTest, ABodyThatNeverEndsMeetsTheDeadline)
{
    TestHttpsServer server(ca.server, [](const HttpRequestRecord&) {
        HttpResponseSpec r = Body(std::string(1000, 'x'));
        r.action = HttpResponseSpec::Action::StallInBody;
        r.stallAfter = 10;
        return r;
    });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    velmora::net::RequestOptions options{1000, 30000, 16, 700};
    EXPECT_FALSE(DownloadFile(server.Url("/p.zip"), dest, err, options));
    EXPECT_EQ(err, "Tempo total esgotado: 700 ms");
}

TEST_F(DownloadTest, DestinationIsCreatedNewNeverThroughALink)
{
    TestHttpsServer server(ca.server, [](const HttpRequestRecord&) { return Body("conteúdo"); });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    const std::string victim = dir + "/victim.txt";
    WriteFile(victim, "precious");
    fs::create_symlink(victim, dest);
    EXPECT_FALSE(DownloadFile(server.Url("/p.zip"), dest, err, fast));
    EXPECT_EQ(err, "Unable to create file \"" + dest + "\": File exists");
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(server.Requests().empty()) << "no request before the file exists";
}

TEST_F(DownloadTest, SizeOfMissingFolderAndEmptyFiles)
{
    std::int64_t size = -1;
    std::string err;
    EXPECT_FALSE(GetFileSizeBytes(dir + "/none.zip", size, err));
    EXPECT_EQ(err, "Arquivo não existe: " + dir + "/none.zip");
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(GetFileSizeBytes(dir, size, err));
    EXPECT_EQ(err, "Arquivo não existe: " + dir);
    WriteFile(dest, "");
    EXPECT_TRUE(GetFileSizeBytes(dest, size, err));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(err, "");
}
