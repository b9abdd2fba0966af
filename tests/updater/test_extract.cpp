// The updater's unpacking of a package VerifyPackage accepted: the listed members with
// their folders and modes, into a folder of the run's own, where whatever already stands
// is neither written over nor followed.
#include "updater/extract.h"
#include "package/package_crypto.h"
#include "tests/support/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace velmora::package;
using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = (fs::temp_directory_path()
               / ("velmora-extract-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                  .string();
        zip = dir + "/velmora_update_7.zip";
        out = dir + "/velmora_update_7/";
        fs::create_directories(out);
        std::vector<unsigned char> key;
        ASSERT_TRUE(Base64Decode(signer.PublicKeyLine(), key));
        keys.push_back(key);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The package check, then the unpacking, as the updater runs them.
    bool Unpack(std::string& err, bool& mismatch)
    {
        VerifiedPackage verified;
        if (!VerifyPackage(zip, keys, "ETQ_ROTULANA", 7, verified, err))
            return false;
        return velmora::updater::ExtractVerified(zip, verified, out, err, mismatch);
    }

    TestSigner signer;
    std::vector<PublicKey> keys;
    std::string dir, zip, out;
};

} // namespace

TEST_F(ExtractTest, WritesTheListedMembersWithTheirFoldersAndModes)
{
    const std::vector<ZipMember> members = SamplePackageMembers();
    const std::string& big = members[2].data;
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "ZIP64" : "ZIP");
        fs::remove_all(out);
        fs::create_directory(out);
        ASSERT_TRUE(zip64 ? WriteSignedZip(zip, members, "ETQ_ROTULANA", 7, signer)
                          : WriteFile(zip, SignedZip(members, "ETQ_ROTULANA", 7, signer)));
        std::string err = "old";
        bool mismatch = true;
        ASSERT_TRUE(Unpack(err, mismatch)) << err;
        EXPECT_EQ(err, "");
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(ReadFile(out + "rotulana"), "\x7f" "ELF novo");
        EXPECT_EQ(ReadFile(out + "app/data/x.txt"), "texto\r\n");
        EXPECT_EQ(ReadFile(out + "app/data/big.bin"), big);
        EXPECT_TRUE(fs::is_directory(out + "vazia"));
        EXPECT_EQ(ReadFile(out + "a..b.txt"), "nome estranho mas seguro");
        EXPECT_FALSE(fs::exists(out + kManifestName)) << "the package's own members stay in the archive";
        EXPECT_TRUE((fs::status(out + "rotulana").permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_TRUE((fs::status(out + "app/data/x.txt").permissions() & fs::perms::owner_exec) == fs::perms::none);
    }
}

// A file or a link standing where a member goes (planted, or left by a run that died) ends
// the unpacking with the reason; the file keeps its content and the link's target is untouched.
TEST_F(ExtractTest, WhatStandsInTheFolderIsNeitherWrittenOverNorFollowed)
{
    ASSERT_TRUE(WriteFile(zip, SignedZip({{"a.txt", "novo a", 8}, {"b.txt", "novo b", 8}}, "ETQ_ROTULANA", 7, signer)));
    const std::string outside = dir + "/fora.txt";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "read-only file");
        fs::remove_all(out);
        fs::create_directory(out);
        ASSERT_TRUE(WriteFile(outside, "antigo"));
        if (link) {
            fs::create_symlink(outside, out + "b.txt");
        } else {
            ASSERT_TRUE(WriteFile(out + "b.txt", "antigo"));
            fs::permissions(out + "b.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        std::string err;
        bool mismatch = true;
        EXPECT_FALSE(Unpack(err, mismatch));
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(err, "Unable to create file \"" + out + "b.txt\": File exists");
        EXPECT_EQ(ReadFile(out + "b.txt"), "antigo");
        EXPECT_EQ(ReadFile(outside), "antigo");
    }
}
