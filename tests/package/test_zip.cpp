// The update package's ZIP reader and the directory rules, as the updater and the service
// take an archive: the directory read and judged before any member is read, each member
// streamed (inflated or as stored), with archives built in the test, hostile ones included.
#include "package/package_rules.h"
#include "package/zip_reader.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace velmora::package;
using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = (fs::temp_directory_path()
               / ("velmora-zip-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                  .string();
        fs::create_directories(dir);
        zip = dir + "/velmora_update_7.zip";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The directory, refused or not, as the updater reads it before anything else.
    std::vector<ZipEntry> Directory(std::string& err)
    {
        std::vector<ZipEntry> entries;
        if (ReadZipDirectory(zip, entries, err))
            err = DirectoryRefusal(entries);
        return entries;
    }

    // A member's bytes, inflated or as stored; "" with err when the read fails.
    std::string Member(const ZipEntry& e, bool raw, std::string& err)
    {
        std::string bytes;
        const bool ok = ReadZipMember(zip, e, raw,
                                      [&](const unsigned char* d, std::size_t n, std::string&) {
                                          bytes.append(reinterpret_cast<const char*>(d), n);
                                          return true;
                                      },
                                      err);
        return ok ? bytes : "";
    }

    std::string dir, zip;
};

} // namespace

TEST_F(ZipTest, UnpacksStoredDeflatedFoldersAndZip64)
{
    const std::vector<ZipMember> members = SamplePackageMembers();
    const std::string& big = members[2].data;
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "ZIP64" : "ZIP");
        ASSERT_TRUE(WriteFile(zip, BuildZip(members, {zip64})));
        std::string err = "old";
        const std::vector<ZipEntry> entries = Directory(err);
        ASSERT_EQ(err, "");
        ASSERT_EQ(entries.size(), members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            SCOPED_TRACE(members[i].name);
            EXPECT_EQ(entries[i].name, members[i].name);
            EXPECT_EQ(entries[i].IsFolder(), members[i].name.back() == '/');
            EXPECT_EQ(entries[i].size, members[i].data.size());
            EXPECT_EQ(Member(entries[i], false, err), members[i].data) << err;
            EXPECT_EQ(Member(entries[i], true, err).size(), entries[i].compressedSize) << err;
        }
        EXPECT_TRUE(entries[0].Executable());
        EXPECT_FALSE(entries[1].Executable());
        EXPECT_LT(entries[2].compressedSize, big.size()) << "deflated";
    }
    ASSERT_TRUE(WriteFile(zip, BuildZip({})));
    std::string err;
    EXPECT_TRUE(Directory(err).empty());
    EXPECT_EQ(err, "") << "an empty archive is a directory";
}

TEST_F(ZipTest, RefusalsAndDamage)
{
    std::string deflated = BuildZip({{"a.txt", PatternBytes(5000), 8}});
    std::string damaged = deflated;
    damaged[40] = static_cast<char>(damaged[40] ^ 0x55); // inside the deflate data
    damaged[41] = static_cast<char>(damaged[41] ^ 0x55);
    struct Case {
        const char* name;
        std::string bytes;
        std::string err; // prefix
    } cases[] = {
        {"text file", "isto não é um zip, é um texto qualquer com mais de vinte e dois bytes",
         "Corrupt ZIP file " + zip + "."},
        {"truncated", deflated.substr(0, deflated.size() - 10), "Corrupt ZIP file " + zip + "."},
        {"tiny", "PK", "Corrupt ZIP file " + zip + "."},
        {"bad CRC", BuildZip({{"ok.txt", "fine", 8}, {"crc.txt", "conteúdo", 8, 0, true}}),
         "Invalid CRC checksum while unzipping crc.txt."},
        {"encrypted", BuildZip({{"e.bin", "x", 0, 0x0001}}), "Cannot unzip item \"e.bin\" : encryption is not supported."},
        {"patch set", BuildZip({{"p.bin", "x", 0, 0x0020}}), "Cannot unzip item \"p.bin\" : Patch sets are not supported."},
        {"method 12", BuildZip({{"b.bin", "x", 12}}), "Unsupported compression format 12"},
        {"method 14", BuildZip({{"l.bin", "x", 14}}), "Unsupported compression format 14"},
        {"damaged deflate", damaged, "zlib: "},
        {"more than announced", BuildZip({{"bomba.bin", std::string(1 << 20, 'z'), 8, 0, false, 0, 100}}),
         "Invalid CRC checksum while unzipping bomba.bin."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(zip, c.bytes));
        // The first failure on the updater's way: the directory, its rules, then each member.
        std::string err;
        std::vector<ZipEntry> entries = Directory(err);
        for (const ZipEntry& e : entries) {
            if (!err.empty())
                break;
            // A sink that takes everything: the reader itself must stop at the announced size.
            std::uint64_t given = 0;
            ReadZipMember(
                zip, e, false,
                [&](const unsigned char*, std::size_t n, std::string&) {
                    given += n;
                    return true;
                },
                err);
            EXPECT_LE(given, e.size) << e.name << ": never more than announced";
        }
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
    }
    std::string err;
    std::vector<ZipEntry> entries;
    EXPECT_FALSE(ReadZipDirectory(dir + "/none.zip", entries, err));
    EXPECT_EQ(err, "Unable to open file \"" + dir + "/none.zip\": No such file or directory");
}

// Names are judged on the whole directory: one hostile name refuses the package before a
// single member is read.
TEST_F(ZipTest, HostileNamesRefuseTheWholePackageBeforeWriting)
{
    const char* hostile[] = {"/etc/passwd", "\\windows\\x.dll", "C:evil.txt", "c:\\evil.txt", "../fora.txt",
                             "app/../../fora.txt", "app\\..\\..\\fora.txt", "..", "app/.."};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WriteFile(zip, BuildZip({{"primeiro.txt", "1", 0}, {name, "mal", 0}})));
        std::string err;
        Directory(err);
        EXPECT_NE(err.find(name), std::string::npos) << err;
    }
    for (const char* name : {"a..b.txt", "app/..x/y", "...", "app/.hidden"}) {
        ASSERT_TRUE(WriteFile(zip, BuildZip({{"primeiro.txt", "1", 0}, {name, "bem", 0}})));
        std::string err;
        Directory(err);
        EXPECT_EQ(err, "") << name;
    }

    // A name that forges a log line, and a link (Unix mode 0120000) that would be written
    // as a text file holding its target.
    for (const ZipMember& m : {ZipMember{"nome\n2026-01-01 00:00:00.000  Finalizado com sucesso.", "x", 0},
                               ZipMember{"atalho", "/etc/passwd", 0, 0, false, 0120777}}) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(WriteFile(zip, BuildZip({{"primeiro.txt", "1", 0}, m})));
        std::string err;
        Directory(err);
        EXPECT_NE(err, "");
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}
