// Package rules shared by the updater and the service, and the signature check with the
// published Ed25519 vectors; built for Linux (OpenSSL) and Windows (the portable verifier).
#include "package/package_crypto.h"
#include "package/package_rules.h"
#include "package/update_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora::package;

namespace {

std::vector<unsigned char> Hex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

ZipEntry File(const std::string& name, std::uint32_t unixMode = 0100644)
{
    ZipEntry e;
    e.name = name;
    e.method = 8;
    e.versionMadeBy = 3 << 8;
    e.externalAttributes = unixMode << 16;
    return e;
}

} // namespace

TEST(Ed25519Vectors, PublishedVectorsVerifyAndDamagedOnesDoNot)
{
    struct Vector {
        const char* name;
        std::string publicKey, message, signature;
        bool valid;
    } vectors[] = {
        {"empty message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
         true},
        {"one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
         true},
        {"two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
         true},
        {"another message", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "73",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
         false},
        {"another key", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
         false},
        {"R damaged", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "93a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
         false},
        // The same signature with S + L: a second encoding that must not verify.
        {"S not reduced", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69daf52db7415978abc61b2c2eb6aeebfca0387b2eaeb4302aeeb00d291612bb0c10",
         false},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto message = Hex(v.message);
        EXPECT_EQ(VerifyEd25519(Hex(v.publicKey), std::string(message.begin(), message.end()), Hex(v.signature)),
                  v.valid);
    }
}

TEST(PackageRules, NamesThatCannotBeInstalled)
{
    const char* const refused[] = {
        "",       "/etc/passwd", "a/../b",    "..",       "./x",      "a//b",      "a/./b",     "pasta\\arquivo",
        "C:x",    "linha\nforjada.txt", "esc\x1b[31m.txt", "c1\xc2\x9b.txt", "latin1\xe9.txt", "over\xc0\xaf.txt",
        "ads.txt:fluxo", "a?b",
    };
    for (const char* name : refused)
        EXPECT_NE(MemberNameRefusal(name), "") << name;
    for (const char* name : {"rotulana.exe", "modelos/", "modelos/padrão.zpl", "a..b.txt", ".config", "x.dat.old"})
        EXPECT_EQ(MemberNameRefusal(name), "") << name;
    for (const char* name : {"velmora-update.atual", "VELMORAUPDATER.LOG", "velmora-update.falhas",
                             "velmora-update.registro", "Velmora-Update.Trava", "velmora-manifest.json"})
        EXPECT_TRUE(IsReservedName(name)) << name;
    EXPECT_FALSE(IsReservedName("velmora-update.pub")) << "keys may rotate";
    EXPECT_FALSE(IsReservedName("VelmoraUpdater.exe")) << "the updater may update itself";
}

TEST(PackageRules, DirectoriesThatCannotBePackages)
{
    ZipEntry encrypted = File("a.txt");
    encrypted.flags = 1;
    ZipEntry method = File("a.txt");
    method.method = 12;
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string refusal; // start of the text; "" accepted
    } cases[] = {
        {"plain", {File("modelos/"), File("modelos/a.zpl"), File("rotulana.exe", 0100755)}, ""},
        {"the package's own members", {File("velmora-manifest.json"), File("velmora-manifest.sig")}, ""},
        {"a name twice", {File("a.txt"), File("a.txt")}, "item repetido no pacote"},
        {"a name twice in other letters", {File("Leia.txt"), File("leia.TXT")}, "item repetido no pacote"},
        {"a file and a folder", {File("x"), File("x/y.txt")}, "item é arquivo e pasta"},
        {"a symbolic link", {File("atalho", 0120777)}, "link simbólico no pacote"},
        {"the updater's state", {File("velmora-update.atual")}, "nome reservado"},
        {"the log in a folder", {File("sub/velmoraupdater.log")}, ""},
        {"encrypted", {encrypted}, "Cannot unzip item \"a.txt\" : encryption is not supported."},
        {"unknown method", {method}, "Unsupported compression format 12"},
        {"a backslash name", {File("pasta\\a.txt")}, "nome de item com caractere proibido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal = DirectoryRefusal(c.entries);
        if (c.refusal.empty())
            EXPECT_EQ(refusal, "");
        else
            EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
    }
}

// The state files hold their numbers as stream extraction reads them: blanks
// and a sign allowed, anything that is no number or does not fit counts as nothing.
TEST(UpdateState, StateFilesReadTheirNumbersOrNothing)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path()
                         / ("velmora-state-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const std::string appDir = dir.string() + "/";
    auto put = [&](const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; };

    EXPECT_EQ(InstalledUpdate(appDir), 0); // no file
    for (const auto& [text, id] : {std::pair<std::string, std::int64_t>{"42\n", 42}, {" \t\r\n+42x", 42},
                                   {"-7", -7}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
                                   {"+", 0}, {"+-1", 0}, {"x42", 0}, {"", 0}}) {
        put(kInstalledFile, text);
        EXPECT_EQ(InstalledUpdate(appDir), id) << text;
    }
    for (const auto& [text, runs] : {std::pair<std::string, int>{"42 2\n", 2}, {"42\n\n 3", 3}, {"+42 +1", 1},
                                     {"41 2", 0}, {"42 -1", 0}, {"42", 0}, {"42x 2", 0}, {"42 2147483648", 0}}) {
        put(kFailuresFile, text);
        EXPECT_EQ(FailedRuns(appDir, 42), runs) << text;
    }
    std::string err;
    ASSERT_TRUE(RecordFailedRun(appDir, 42, false, err)) << err;
    EXPECT_EQ(FailedRuns(appDir, 42), 1); // the damaged count above started over
    ASSERT_TRUE(RecordFailedRun(appDir, 42, false, err)) << err;
    EXPECT_EQ(FailedRuns(appDir, 42), 2);
    fs::remove_all(dir);
}

// A count of passing faults is forgotten a day after the last failed run; refused packages
// are not. Old readers still find "ID COUNT" first.
TEST(UpdateState, FailuresOfOneUpdateExpireAfterADayExceptRefusedPackages)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path()
                         / ("velmora-expiry-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const std::string appDir = dir.string() + "/";
    const fs::path file = dir / kFailuresFile;
    auto put = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t day = 24 * 60 * 60;
    auto at = [](std::int64_t when) { return std::to_string(when); };

    struct Case {
        const char* name;
        std::string text;
        int runs;
    } cases[] = {
        {"within the day", "42 3\n" + at(now - 60) + " 0\n", 3},
        {"just before a day", "42 3\n" + at(now - day + 120) + " 0\n", 3},
        {"a day later", "42 3\n" + at(now - day - 1) + " 0\n", 0},
        {"a day later, one refused package", "42 3\n" + at(now - day - 1) + " 1\n", 1},
        {"refused never above the count", "42 2\n" + at(now - day - 1) + " 9\n", 2},
        {"a negative refused count", "42 2\n" + at(now - day - 1) + " -4\n", 0},
        {"a clock set a week back since", "42 3\n" + at(now + 7 * day) + " 0\n", 0},
        {"another update", "41 3\n" + at(now - 60) + " 3\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.text);
        EXPECT_EQ(FailedRuns(appDir, 42), c.runs);
    }

    // A count an older updater wrote has no time line: the file's own time stands in.
    put("42 3\n");
    EXPECT_EQ(FailedRuns(appDir, 42), 3);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(FailedRuns(appDir, 42), 0);

    // Counting on after the expiry keeps only the refused runs.
    put("42 3\n" + at(now - day - 1) + " 1\n");
    std::string err;
    ASSERT_TRUE(RecordFailedRun(appDir, 42, false, err)) << err;
    EXPECT_EQ(FailedRuns(appDir, 42), 2);
    ASSERT_TRUE(RecordFailedRun(appDir, 42, true, err)) << err;
    EXPECT_EQ(FailedRuns(appDir, 42), 3);
    const std::string written = read();
    ASSERT_EQ(written.substr(0, 5), "42 3\n") << "the first line as old readers read it";
    std::int64_t last = 0;
    int refused = -1;
    std::istringstream(written.substr(5)) >> last >> refused;
    EXPECT_LE(std::abs(last - now), 60) << written;
    EXPECT_EQ(refused, 2) << written;
    // A day later the two refused packages still count.
    put("42 3\n" + at(now - day - 1) + " 2\n");
    EXPECT_EQ(FailedRuns(appDir, 42), 2);
    fs::remove_all(dir);
}
