// The updater's pure pieces and its log: command line, update number, executable table,
// paths, log lines.
#include "updater/command_line.h"
#include "updater/install.h"
#include "updater/log.h"
#include "updater/report.h"
#include "platform/utf8_path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace velmora::updater;

using velmora::platform::Utf8FromPath;
using Args = std::vector<std::string>;

TEST(CommandLine, SplitsAsTheWindowsShellPassesIt)
{
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {"C:\\App\\VelmoraUpdater.exe --api=\"https://a.b/v1\" --update_id=7",
         {"--api=https://a.b/v1", "--update_id=7"}},
        {"\"C:\\Program Files\\App\\VelmoraUpdater.exe\" --url=\"https://x/a b.zip\"", {"--url=https://x/a b.zip"}},
        {"u.exe --codigo=\"\" --tipo=\"ETQ\"", {"--codigo=", "--tipo=ETQ"}},
        {"u.exe --a=\"x\"\"y\" --b=\"\"\"\"", {"--a=xy", "--b="}},
        {"u.exe   a\tb\x01" "c  ", {"a", "b", "c"}},
        {"u.exe \"\"", {""}},
        {"u.exe back\\slash\\\"q\"", {"back\\slash\\q"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitCommandLine(c.line), c.args);
    }
}

TEST(CommandLine, GetArgValueTakesTheFirstExactMatch)
{
    const Args args{"--URL=https://caps", "--url", "--url=https://a/b?x=1&y=2", "--url=https://second",
                    "--key= spaced ", "--tipo="};
    EXPECT_EQ(GetArgValue(args, "--url"), "https://a/b?x=1&y=2");
    EXPECT_EQ(GetArgValue(args, "--key"), " spaced ");
    EXPECT_EQ(GetArgValue(args, "--tipo"), "");
    EXPECT_EQ(GetArgValue(args, "--api"), "");
    EXPECT_EQ(GetArgValue(args, "--ur"), "");
}

TEST(CommandLine, UpdateNumbers)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"7", 7}, {"007", 7}, {"2147483647", 2147483647}, {"0", 0}, {"-5", -5},
        {"abc", 0}, {"2147483648", 0}, {"99999999999", 0}, {"7a", 0}, {" 7", 0}, {"", 0},
    };
    for (auto [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseUpdateId(text), value);
    }
}

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

TEST(ExecutableTable, ExactCodesOnly)
{
    EXPECT_EQ(GetExeByTipo("ETQ_ROTULANA"), std::string("rotulana") + kExe);
    EXPECT_EQ(GetExeByTipo("etq_rotulana"), "");
    EXPECT_EQ(GetExeByTipo("ETQ_ROTULANA "), "");
    EXPECT_EQ(GetExeByTipo(""), "");

    const std::string dir = Utf8FromPath(std::filesystem::temp_directory_path() / u8"velmora-exes-ção/");
    std::filesystem::create_directories(velmora::platform::PathFromUtf8(dir));
    std::ofstream(velmora::platform::PathFromUtf8(dir + "VelmoraUpdater.produtos")) << "NF_EMISSOR=emissor\r\nNF=curto\n";
    EXPECT_EQ(GetExeByTipo("NF_EMISSOR", dir), "emissor");
    EXPECT_EQ(GetExeByTipo("NF", dir), "curto");
    EXPECT_EQ(GetExeByTipo("NF_", dir), "");
    std::filesystem::remove_all(velmora::platform::PathFromUtf8(dir));
}

TEST(Paths, NormalizeTurnsSlashesIntoTheSeparator)
{
#ifdef _WIN32
    EXPECT_EQ(NormalizePath("C:/App//sub\\x/rotulana.exe"), "C:\\App\\\\sub\\x\\rotulana.exe");
#else
    EXPECT_EQ(NormalizePath("/opt/app//sub\\x/rotulana"), "/opt/app//sub\\x/rotulana");
#endif
    EXPECT_EQ(ReportBody("ETQ_ROTULANA", "12345", 7), "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"12345\",\"update_id\":7}");
    EXPECT_EQ(ReportBody("A\"B", "1\\2", 1), "{\"tipo\":\"A\\\"B\",\"codigo\":\"1\\\\2\",\"update_id\":1}");
}

// The service keeps at most kMaxErroBytes of a failure's error and refuses a longer one
// whole; the cut never splits a character, and what is not UTF-8 is replaced first.
TEST(FailureReport, ErrorCutToTheServiceLimitOnACharacterBoundary)
{
    std::string twoByte = "x";
    for (int i = 0; i < 3000; ++i)
        twoByte += "ã"; // lead bytes at odd offsets: byte 4096 continues a character
    const std::string fourByte = std::string(4094, 'y') + "\xF0\x9F\x98\x80z";
    struct Case {
        const char* name;
        std::string error;
        std::string sent;
    } cases[] = {
        {"short", "ERRO download: falhou", "ERRO download: falhou"},
        {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
        {"one byte over", std::string(4097, 'a'), std::string(4096, 'a')},
        {"two-byte characters", twoByte, twoByte.substr(0, 4095)},
        {"a four-byte character across the limit", fourByte, std::string(4094, 'y')},
        {"bytes that are not UTF-8", std::string(2000, '\xFF'), [] {
             std::string r;
             for (int i = 0; i < 1365; ++i)
                 r += "\xEF\xBF\xBD";
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = nlohmann::json::parse(FailureBody("ETQ_ROTULANA", "1", 7, 10, c.error));
        const std::string erro = body["erro"];
        EXPECT_LE(erro.size(), kMaxErroBytes);
        EXPECT_EQ(erro.size(), c.sent.size());
        EXPECT_TRUE(erro == c.sent); // not printed: thousands of bytes
    }
}

TEST(FailureReport, OnlyAnOkAnswerTakesTheReport)
{
    struct Case {
        long status;
        const char* resp;
        bool accepted;
    } cases[] = {
        {200, "{\"ok\":true}", true},
        {201, " {\"ok\": true, \"x\": 1}\n", true},
        {400, "{\"ok\":false,\"erro\":\"CAMPO_GRANDE_DEMAIS:erro\"}", false},
        {200, "{\"ok\":false,\"erro\":\"X\"}", false},
        {200, "{\"ok\":\"true\"}", false},
        {200, "{}", false},
        {200, "<html>ok</html>", false},
        {200, "", false},
        {500, "{\"ok\":true}", false},
        {302, "{\"ok\":true}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportAccepted(c.status, c.resp), c.accepted) << c.status << " " << c.resp;
}

TEST(Log, AppendsTimestampedCrLfLinesAndMakesItsFolder)
{
    const std::string dir = Utf8FromPath(std::filesystem::temp_directory_path() / u8"velmora-log-test-ção");
    std::filesystem::remove_all(velmora::platform::PathFromUtf8(dir));
    const TLog first(dir + "/sub/velmoraupdater.log");
    first.Write("--- VelmoraUpdater iniciado ---");
    first.Write("linha\ncom quebra");
    TLog(dir + "/sub/velmoraupdater.log").Write("segunda execução");

    std::string text;
    {
        std::ifstream in(velmora::platform::PathFromUtf8(dir + "/sub/velmoraupdater.log"), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::regex pattern("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  --- VelmoraUpdater iniciado ---\r\n"
                             "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  linha\ncom quebra\r\n"
                             "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  segunda execução\r\n");
    EXPECT_TRUE(std::regex_match(text, pattern)) << text;
    std::filesystem::remove_all(velmora::platform::PathFromUtf8(dir));
}
