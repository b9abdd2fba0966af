// The ZIP reader with archives built in the test, hostile ones included.
#include "tests/support/unprivileged.h"
#include "tests/support/zip_builder.h"
#include "package/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace velmora::package;
using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeSharedTempDir("velmora-zip");
        zip = dir + "/velmora_update_7.zip";
        out = dir + "/velmora_update_7/";
        fs::create_directory(out);
        ::chmod(out.c_str(), 0777);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::size_t FilesBelow(const std::string& path)
    {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(path))
            n += e.is_regular_file();
        return n;
    }

    std::string dir, zip, out;
};

std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7919) >> 3);
    return s;
}

} // namespace

TEST_F(ZipTest, UnpacksStoredDeflatedFoldersAndZip64)
{
    const std::string big = Pattern(700 * 1024); // more than one buffer
    const std::vector<ZipMember> members{
        {"rotulana", "\x7f" "ELF novo", 8, 0, false, 0100755},
        {"app/data/x.txt", "texto\r\n", 0},
        {"app/data/big.bin", big, 8},
        {"vazia/", "", 0},
        {"a..b.txt", "nome estranho mas seguro", 8},
    };
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "ZIP64" : "ZIP");
        fs::remove_all(out);
        fs::create_directory(out);
        WriteFile(out + "sobra.txt", "de uma execução anterior");
        ASSERT_TRUE(WriteFile(zip, BuildZip(members, {zip64})));
        std::string err = "old";
        ASSERT_TRUE(UnzipToDir(zip, out, err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(ReadFile(out + "rotulana"), "\x7f" "ELF novo");
        EXPECT_EQ(ReadFile(out + "app/data/x.txt"), "texto\r\n");
        EXPECT_EQ(ReadFile(out + "app/data/big.bin"), big);
        EXPECT_TRUE(fs::is_directory(out + "vazia"));
        EXPECT_EQ(ReadFile(out + "a..b.txt"), "nome estranho mas seguro");
        EXPECT_EQ(ReadFile(out + "sobra.txt"), "de uma execução anterior");
        EXPECT_TRUE((fs::status(out + "rotulana").permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_TRUE((fs::status(out + "app/data/x.txt").permissions() & fs::perms::owner_exec) == fs::perms::none);
    }
    ASSERT_TRUE(WriteFile(zip, BuildZip({})));
    std::string err;
    EXPECT_TRUE(UnzipToDir(zip, out, err)) << "an empty archive is success";
}

TEST_F(ZipTest, RefusalsAndDamage)
{
    std::string deflated = BuildZip({{"a.txt", Pattern(5000), 8}});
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
        std::string err;
        EXPECT_FALSE(UnzipToDir(zip, out, err));
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
    }
    EXPECT_LE(fs::file_size(out + "bomba.bin"), 100u) << "never more than announced";
    std::string err;
    EXPECT_FALSE(UnzipToDir(dir + "/none.zip", out, err));
    EXPECT_EQ(err, "Unable to open file \"" + dir + "/none.zip\": No such file or directory");
}

TEST_F(ZipTest, HostileNamesRefuseTheWholePackageBeforeWriting)
{
    const char* hostile[] = {"/etc/passwd", "\\windows\\x.dll", "C:evil.txt", "c:\\evil.txt", "../fora.txt",
                             "app/../../fora.txt", "app\\..\\..\\fora.txt", "..", "app/.."};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(IsUnsafeMemberName(name));
        ASSERT_TRUE(WriteFile(zip, BuildZip({{"primeiro.txt", "1", 0}, {name, "mal", 0}})));
        std::string err;
        EXPECT_FALSE(UnzipToDir(zip, out, err));
        EXPECT_NE(err.find(name), std::string::npos) << err;
        EXPECT_EQ(FilesBelow(out), 0u) << "nothing written";
    }
    for (const char* name : {"a..b.txt", "app/..x/y", "...", "app/.hidden"})
        EXPECT_FALSE(IsUnsafeMemberName(name)) << name;

    // A name that forges a log line, and a link (Unix mode 0120000) that would be written
    // as a text file holding its target.
    for (const ZipMember& m : {ZipMember{"nome\n2026-01-01 00:00:00.000  Finalizado com sucesso.", "x", 0},
                               ZipMember{"atalho", "/etc/passwd", 0, 0, false, 0120777}}) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(WriteFile(zip, BuildZip({{"primeiro.txt", "1", 0}, m})));
        std::string err;
        EXPECT_FALSE(UnzipToDir(zip, out, err));
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        EXPECT_EQ(FilesBelow(out), 0u) << "nothing written";
    }
}

TEST_F(ZipTest, ReadOnlyFileInTheWay)
{
    WriteFile(out + "b.txt", "antigo");
    ::chmod((out + "b.txt").c_str(), 0444);
    ASSERT_TRUE(WriteFile(zip, BuildZip({{"a.txt", "novo a", 8}, {"b.txt", "novo b", 8}})));
    std::string err;
    const int rc = RunUnprivileged(
        [&](std::string& text) {
            const bool ok = UnzipToDir(zip, out, text);
            return ok ? 1 : 0;
        },
        err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "Unable to create file \"" + out + "b.txt\": Permission denied");
    EXPECT_EQ(ReadFile(out + "a.txt"), "novo a") << "earlier members stay";
    EXPECT_EQ(ReadFile(out + "b.txt"), "antigo");
}
