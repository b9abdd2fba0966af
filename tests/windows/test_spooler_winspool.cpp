// The winspool seam against a real queue: Wine hands winspool's jobs to a private CUPS
// whose raw queue ends at a listener that keeps each job as a file.
#include "raw_print.h"
#include "spooler.h"
#include "win_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

// windows.h names these macros for their A/W forms; the seam's methods share the names.
#undef EnumPrinters
#undef OpenPrinter
#undef StartDocPrinter

using namespace velmora::platform;
using namespace velmora::wintest;

namespace {

constexpr const char* kQueue = "Zebra_Wine";
// The same printer under a name outside the ANSI code page (Ł and ź): the ANSI calls list
// it with "?" in their place, and no open call finds that name.
constexpr const char* kWideQueue = "Zebra_Łódź";

class WinSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* jobs = std::getenv("VELMORA_WINE_JOBS");
        if (!jobs || !*jobs)
            GTEST_SKIP() << "no test printer (VELMORA_WINE_JOBS)";
        jobsDir = jobs;
        spooler = CreateSystemSpooler();
    }

    std::size_t JobCount() const
    {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(P(jobsDir)))
            n += e.path().extension() == ".zpl";
        return n;
    }

    // The newest job's bytes once the listener has saved it.
    std::string WaitForJob(std::size_t before) const
    {
        if (!WaitFor([&] { return JobCount() > before; }))
            return "<no job arrived>";
        char name[32];
        std::snprintf(name, sizeof name, "\\job-%04zu.zpl", before + 1);
        return ReadAll(jobsDir + name);
    }

    std::string jobsDir;
    std::unique_ptr<Spooler> spooler;
};

std::string EveryByte()
{
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            bytes.push_back(static_cast<char>(b));
    return "^XA^FO50,50^FDRotulana^FS^XZ\r\n" + bytes + "\r\n\x1a";
}

} // namespace

TEST_F(WinSpoolerTest, ListsTheQueues)
{
    std::vector<std::string> names;
    std::string err = "old";
    ASSERT_TRUE(spooler->EnumPrinters(names, err)) << err;
    EXPECT_EQ(err, "");
    for (const char* queue : {kQueue, kWideQueue})
        EXPECT_NE(std::find(names.begin(), names.end(), queue), names.end()) << queue << " in "
                                                                             << ::testing::PrintToString(names);
}

// Each name as listed goes back to the open call and reaches the printer.
TEST_F(WinSpoolerTest, RawJobArrivesByteForByte)
{
    const std::string label = EveryByte();
    const ByteBuffer data(label.begin(), label.end());
    for (const char* queue : {kQueue, kWideQueue}) {
        SCOPED_TRACE(queue);
        const std::size_t before = JobCount();
        std::string status;
        EXPECT_TRUE(rotulana::SendRawJob(*spooler, queue, data, status)) << status;
        EXPECT_EQ(status, "Impresso com sucesso! " + std::to_string(label.size()) + " bytes enviados.");
        EXPECT_EQ(WaitForJob(before), label);
    }
}

TEST_F(WinSpoolerTest, MissingPrinterFailsAtOpenWithTheSystemText)
{
    PrinterHandle handle = 123;
    std::string err;
    EXPECT_FALSE(spooler->OpenPrinter("Impressora_Inexistente", handle, err));
    EXPECT_EQ(handle, 0u);
    // Compared through the code, whatever the system's wording.
    const std::string expected = SystemErrorText(ERROR_INVALID_PRINTER_NAME);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(err, expected);

    std::string status;
    const ByteBuffer data{'^', 'X', 'A'};
    EXPECT_FALSE(rotulana::SendRawJob(*spooler, "Impressora_Inexistente", data, status));
    EXPECT_EQ(status, "Erro ao abrir impressora: " + expected);
}
