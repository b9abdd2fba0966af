// Reading label files: every refusal with its text, and whole reads of any content.
#include "platform/label_file.h"
#include "platform/utf8_path.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora::platform;
namespace fs = std::filesystem;

namespace {

class LabelFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-label.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& bytes)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir;
};

} // namespace

TEST_F(LabelFileTest, ExistenceFollowsLinksAndIgnoresFolders)
{
    const std::string file = Write("a.zpl", "^XA^XZ");
    fs::create_symlink(file, dir + "/link.zpl");
    fs::create_symlink(dir + "/gone.zpl", dir + "/dangling.zpl");
    EXPECT_TRUE(ExistsNotFolder(file));
    EXPECT_TRUE(ExistsNotFolder(dir + "/link.zpl"));
    EXPECT_FALSE(ExistsNotFolder(dir + "/dangling.zpl"));
    EXPECT_FALSE(ExistsNotFolder(dir));
    EXPECT_FALSE(ExistsNotFolder(dir + "/missing.zpl"));
    EXPECT_FALSE(ExistsNotFolder(""));
}

TEST_F(LabelFileTest, ReadsWholeFileUnchanged)
{
    std::string bytes;
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7 % 256));
    bytes += "\r\n\0\r\n";
    ByteBuffer buffer;
    std::string err;
    ASSERT_EQ(ReadLabelFile(Write("big.bin", bytes), buffer, err), ReadResult::Ok) << err;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes);
}

TEST_F(LabelFileTest, RefusalsCarryTheirText)
{
    const std::string empty = Write("empty.zpl", "");
    const std::string sparse = dir + "/huge.zpl";
    {
        std::ofstream(sparse, std::ios::binary).put('x');
        fs::resize_file(sparse, std::uintmax_t{2} << 30); // 2 GiB, sparse
    }
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    struct Case {
        std::string path;
        ReadResult result;
        std::string errStart;
    } cases[] = {
        {empty, ReadResult::Empty, ""},
        {fifo, ReadResult::Empty, ""}, // nothing to size: must not block the window
        {dir + "/missing.zpl", ReadResult::Error,
         "Unable to open file \"" + dir + "/missing.zpl\": No such file or directory"},
        {sparse, ReadResult::Error, "File of 2147483648 bytes is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ByteBuffer buffer;
        std::string err;
        EXPECT_EQ(ReadLabelFile(c.path, buffer, err), c.result);
        EXPECT_EQ(err.substr(0, c.errStart.size()), c.errStart);
        EXPECT_TRUE(buffer.empty());
    }
}

// Others may read a label file while it is read, none may be writing it: a file another
// program holds open for writing is refused at open, and read again once it is closed. A
// reader that cannot keep writers out (the file is another user's) still reads it.
TEST_F(LabelFileTest, FileOpenForWritingIsRefused)
{
    const std::string path = Write("pedido.zpl", "^XA^FDum^FS^XZ");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ByteBuffer buffer;
    std::string err;
    {
        std::ofstream writer(path, std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        std::ifstream reader(path, std::ios::binary); // a reader is no obstacle
        EXPECT_EQ(ReadLabelFile(path, buffer, err), ReadResult::Error);
        EXPECT_EQ(err, "Unable to open file \"" + path + "\": Resource temporarily unavailable");
        EXPECT_TRUE(buffer.empty());
    }
    {
        std::ifstream reader(path, std::ios::binary);
        ASSERT_EQ(ReadLabelFile(path, buffer, err), ReadResult::Ok) << err;
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "^XA^FDum^FS^XZ");
    }
    std::string got;
    const int rc = velmora::testsupport::RunUnprivileged(
        [&](std::string& text) {
            ByteBuffer own;
            const ReadResult r = ReadLabelFile(path, own, text);
            if (r == ReadResult::Ok)
                text = std::string(own.begin(), own.end());
            return r == ReadResult::Ok ? 0 : 1;
        },
        got);
    EXPECT_EQ(rc, 0) << got;
    EXPECT_EQ(got, "^XA^FDum^FS^XZ");
}

// Permissions only bite for an unprivileged user: as root the check runs in a child
// that has dropped to nobody.
TEST_F(LabelFileTest, UnreadableFileGivesOpenError)
{
    const std::string path = Write("secret.zpl", "^XA^XZ");
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    const std::string expected = "Unable to open file \"" + path + "\": Permission denied";

    std::string err;
    const int rc = velmora::testsupport::RunUnprivileged(
        [&](std::string& text) {
            ByteBuffer buffer;
            ReadResult r = ReadLabelFile(path, buffer, text);
            return r == ReadResult::Error && ExistsNotFolder(path) ? 0 : 1;
        },
        err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, expected);
}
