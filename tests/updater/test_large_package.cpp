// Packages past 2 and 4 GiB, on Linux and on Windows (under Wine): the members after a large
// one lie past what a 32-bit file offset holds. The large member is a hole in a sparse
// file, so the disk pays nothing for it.
#include "updater/download.h"
#include "package/package_rules.h"
#include "platform/utf8_path.h"
#include "tests/support/zip_builder.h"
#include "package/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmora::package;
using velmora::testsupport::WriteZipFile;
using velmora::testsupport::ZipOptions;
using velmora::testsupport::ZipMember;
namespace fs = std::filesystem;

TEST(LargePackage, MembersPastTwoAndFourGiBAreFoundAndRead)
{
    const fs::path dir = fs::temp_directory_path() / velmora::platform::PathFromUtf8("velmora pacote grande ção");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string zip = velmora::platform::Utf8FromPath(dir / "velmora_update_7.zip");
    const std::string program = "MZ programa novo " + std::string(5000, 'p');
    const std::string text = "^XA^FDdepois do grande^FS^XZ";

    for (const std::uint64_t large : {(std::uint64_t{1} << 31) + 1000, (std::uint64_t{1} << 32) + 1000}) {
        SCOPED_TRACE(large);
        ZipMember big{"dados/grande.bin", "", 0};
        big.zeros = large;
        const std::vector<ZipMember> members{big, {"rotulana.exe", program, 8}, {"modelos/padrão.zpl", text, 0}};
        ZipOptions zip64;
        zip64.zip64 = true;
        ASSERT_TRUE(WriteZipFile(dir / "velmora_update_7.zip", members, zip64));

        std::int64_t size = 0;
        std::string err;
        ASSERT_TRUE(velmora::updater::GetFileSizeBytes(zip, size, err)) << err;
        EXPECT_EQ(static_cast<std::uint64_t>(size), fs::file_size(dir / "velmora_update_7.zip"));
        EXPECT_GT(static_cast<std::uint64_t>(size), large);

        std::vector<ZipEntry> entries;
        ASSERT_TRUE(ReadZipDirectory(zip, entries, err)) << err;
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].size, large);
        EXPECT_GT(entries[1].localHeaderOffset, large);
        EXPECT_EQ(DirectoryRefusal(entries), "");

        // Each member after the large one, as stored and as its content.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].name);
            std::string content, raw;
            const auto into = [](std::string& s) {
                return [&s](const unsigned char* d, std::size_t n, std::string&) {
                    s.append(reinterpret_cast<const char*>(d), n);
                    return true;
                };
            };
            ASSERT_TRUE(ReadZipMember(zip, entries[i], false, into(content), err)) << err;
            EXPECT_EQ(content, members[i].data);
            ASSERT_TRUE(ReadZipMember(zip, entries[i], true, into(raw), err)) << err;
            EXPECT_EQ(raw.size(), entries[i].compressedSize);
        }
    }
    fs::remove_all(dir);
}
