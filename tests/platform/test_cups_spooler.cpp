// The print path against a real, private CUPS scheduler and a listener standing in
// for the printer.
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"
#include "app/form/raw_print.h"
#include "platform/spooler.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

class CupsSpoolerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cups = new testsupport::PrivateCups;
        printer = new testsupport::RawListener;
        std::string err;
        ASSERT_TRUE(cups->Start(err)) << err;
        ASSERT_TRUE(printer->Start(err)) << err;
        ASSERT_TRUE(cups->AddRawQueue("Zebra_Demo", printer->Port(), err)) << err;
    }
    static void TearDownTestSuite()
    {
        delete printer;
        delete cups;
    }

    static testsupport::PrivateCups* cups;
    static testsupport::RawListener* printer;
    std::unique_ptr<platform::Spooler> spooler = platform::CreateSystemSpooler();
};

testsupport::PrivateCups* CupsSpoolerTest::cups = nullptr;
testsupport::RawListener* CupsSpoolerTest::printer = nullptr;

platform::ByteBuffer EveryByteWithCrLf()
{
    platform::ByteBuffer data;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b)
            data.push_back(static_cast<std::uint8_t>(b));
        data.push_back('\r');
        data.push_back('\n');
    }
    return data;
}

cups_job_t FindJob(int count, cups_job_t* jobs, const std::string& dest)
{
    cups_job_t last{};
    for (int i = 0; i < count; ++i)
        if (dest == jobs[i].dest && jobs[i].id > last.id)
            last = jobs[i];
    return last;
}

} // namespace

TEST_F(CupsSpoolerTest, ListsQueuesInCupsOrder)
{
    std::string err;
    ASSERT_TRUE(cups->AddRawQueue("alpha_Label", printer->Port(), err)) << err;
    ASSERT_TRUE(cups->AddRawQueue("Beta_Label", printer->Port(), err)) << err;
    std::vector<std::string> names;
    std::string listErr = "old";
    ASSERT_TRUE(spooler->EnumPrinters(names, listErr)) << listErr;
    EXPECT_EQ(listErr, "");
    // CUPS orders queues alphabetically without regard to case.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha_Label", "Beta_Label", "Zebra_Demo"}));
    ASSERT_TRUE(cups->Run({"lpadmin", "-x", "alpha_Label"}, err)) << err;
    ASSERT_TRUE(cups->Run({"lpadmin", "-x", "Beta_Label"}, err)) << err;
}

TEST_F(CupsSpoolerTest, DeliversExactBytesAsNamedRawJob)
{
    const std::size_t before = printer->JobSizes().size();
    const platform::ByteBuffer data = EveryByteWithCrLf();
    std::string status;
    ASSERT_TRUE(rotulana::SendRawJob(*spooler, "Zebra_Demo", data, status)) << status;
    EXPECT_EQ(status, "Impresso com sucesso! " + std::to_string(data.size()) + " bytes enviados.");

    ASSERT_TRUE(printer->WaitForJobs(before + 1, 30s));
    const std::string got = printer->Jobs()[before];
    EXPECT_EQ(got, std::string(data.begin(), data.end()));

    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Zebra_Demo", 0, CUPS_WHICHJOBS_ALL);
    cups_job_t job = FindJob(count, jobs, "Zebra_Demo");
    EXPECT_STREQ(job.title, "Etiqueta Zebra Shopee");
    EXPECT_STREQ(job.format, CUPS_FORMAT_RAW);
    cupsFreeJobs(count, jobs);
}

TEST_F(CupsSpoolerTest, RefusingQueueAndUnknownPrinterReportCupsText)
{
    std::string err;
    ASSERT_TRUE(cups->AddRawQueue("Zebra_Refusing", printer->Port(), err)) << err;
    ASSERT_TRUE(cups->Run({"cupsreject", "-r", "sem papel", "Zebra_Refusing"}, err)) << err;

    const platform::ByteBuffer data{'^', 'X', 'A', '^', 'X', 'Z'};
    struct Case {
        const char* printer;
        const char* status;
    } cases[] = {
        {"Zebra_Refusing", "Erro StartDocPrinter: Destination \"Zebra_Refusing\" is not accepting jobs."},
        {"Impressora_Inexistente", "Erro ao abrir impressora: The printer or class does not exist."},
        {"", "Erro ao abrir impressora: The printer or class does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printer);
        std::string status;
        EXPECT_FALSE(rotulana::SendRawJob(*spooler, c.printer, data, status));
        EXPECT_EQ(status, c.status);
    }

    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Zebra_Refusing", 0, CUPS_WHICHJOBS_ALL);
    EXPECT_EQ(count, 0) << "a refused job leaves nothing in the queue";
    cupsFreeJobs(count, jobs);
}

// CUPS takes the data and only refuses the job when the document is closed: that is a
// failed write, and the half-made job must not stay in the queue.
TEST(CupsSpoolerRefusal, JobRefusedAtFinishIsAFailedWrite)
{
    testsupport::PrivateCups cups;
    testsupport::RawListener printer;
    std::string err;
    ASSERT_TRUE(cups.Start(err, "LimitRequestBody 1024")) << err;
    ASSERT_TRUE(printer.Start(err)) << err;
    ASSERT_TRUE(cups.AddRawQueue("Zebra_Small", printer.Port(), err)) << err;

    auto spooler = platform::CreateSystemSpooler();
    const platform::ByteBuffer data(64 * 1024, 'Z');
    std::string status;
    EXPECT_FALSE(rotulana::SendRawJob(*spooler, "Zebra_Small", data, status));
    EXPECT_EQ(status.rfind("Erro WritePrinter: ", 0), 0u) << status;
    EXPECT_GT(status.size(), std::string("Erro WritePrinter: ").size()) << status;

    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "Zebra_Small", 0, CUPS_WHICHJOBS_ACTIVE);
    EXPECT_EQ(count, 0) << "the refused job was left in the queue";
    cupsFreeJobs(count, jobs);
    EXPECT_FALSE(printer.WaitForJobs(1, 500ms)) << "nothing reaches the printer";
}

// A scheduler that cannot be reached: the listing fails with CUPS's own text, which the
// window shows in its status line.
TEST(CupsSpoolerListing, UnreachableSchedulerGivesItsText)
{
    const char* saved = std::getenv("CUPS_SERVER");
    const std::string restore = saved ? saved : "";
    cupsSetServer("/nonexistent/velmora/cups.sock");
    auto spooler = platform::CreateSystemSpooler();
    std::vector<std::string> names{"old"};
    std::string err;
    const bool listed = spooler->EnumPrinters(names, err);
    cupsSetServer(restore.empty() ? nullptr : restore.c_str());
    EXPECT_FALSE(listed);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(err.empty());
}
