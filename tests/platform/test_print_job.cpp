// The winspool side of a job: for each step that fails, the clean-up calls the failure table
// pins, in their order, and a write the spooler took only in part aborted, never ended.
#include "platform/print_job.h"

#include <gtest/gtest.h>

using namespace velmora::platform;

namespace {

// Winspool's calls as the job makes them.
class RecordingWinspool : public WinspoolCalls {
public:
    std::string failAt;                  // the step that fails, with "falhou" as its text
    std::uint32_t taken = 0xFFFFFFFF;    // what the write reports as taken; all when unset
    std::vector<std::string> calls;

    bool OpenPrinter(const std::string&, PrinterHandle& handle, std::string& err) override
    {
        handle = 7;
        return Step("OpenPrinter", err);
    }
    std::uint32_t StartDocPrinter(PrinterHandle handle, const std::string&, const std::string&, std::string& err) override
    {
        return handle == 7 && Step("StartDocPrinter", err) ? 3 : 0;
    }
    bool StartPagePrinter(PrinterHandle, std::string& err) override { return Step("StartPagePrinter", err); }
    bool WritePrinter(PrinterHandle, const std::uint8_t*, std::uint32_t size, std::uint32_t& written,
                      std::string& err) override
    {
        written = taken == 0xFFFFFFFF ? size : taken;
        return Step("WritePrinter", err);
    }
    void EndPagePrinter(PrinterHandle) override { calls.push_back("EndPagePrinter"); }
    void EndDocPrinter(PrinterHandle) override { calls.push_back("EndDocPrinter"); }
    void AbortPrinter(PrinterHandle) override { calls.push_back("AbortPrinter"); }
    void ClosePrinter(PrinterHandle handle) override { calls.push_back("ClosePrinter " + std::to_string(handle)); }

private:
    bool Step(const std::string& call, std::string& err)
    {
        calls.push_back(call);
        if (call != failAt)
            return true;
        err = "falhou";
        return false;
    }
};

// One whole job; the failing step and its text.
RawJobResult RunJob(WinspoolCalls& calls)
{
    const std::uint8_t data[1234] = {};
    return RunRawJob(calls, "Zebra", "Etiqueta Zebra Shopee", data, sizeof data);
}

} // namespace

TEST(PrintJob, CleanUpsFollowTheFailureTable)
{
    using Calls = std::vector<std::string>;
    struct Case {
        const char* failAt;
        std::uint32_t taken;
        PrintStep step;
        std::string err;
        std::uint32_t written, jobId;
        Calls calls;
    } cases[] = {
        {"OpenPrinter", 0xFFFFFFFF, PrintStep::OpenPrinter, "falhou", 0, 0, {"OpenPrinter"}},
        {"StartDocPrinter", 0xFFFFFFFF, PrintStep::StartDocPrinter, "falhou", 0, 0,
         {"OpenPrinter", "StartDocPrinter", "ClosePrinter 7"}},
        {"StartPagePrinter", 0xFFFFFFFF, PrintStep::StartPagePrinter, "falhou", 0, 0,
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "EndDocPrinter", "ClosePrinter 7"}},
        {"WritePrinter", 0xFFFFFFFF, PrintStep::WritePrinter, "falhou", 1234, 0,
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndDocPrinter", "ClosePrinter 7"}},
        // A cut label is deleted from the queue: ending the document would print it.
        {"", 1000, PrintStep::WriteCut, "", 1000, 0,
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "AbortPrinter", "ClosePrinter 7"}},
        // The job number is StartDocPrinter's, kept for following the job.
        {"", 0xFFFFFFFF, PrintStep::None, "", 1234, 3,
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
          "ClosePrinter 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failAt) + " " + std::to_string(c.taken));
        RecordingWinspool calls;
        calls.failAt = c.failAt;
        calls.taken = c.taken;
        const RawJobResult r = RunJob(calls);
        EXPECT_EQ(r.failedAt, c.step);
        EXPECT_EQ(r.systemText, c.err);
        EXPECT_EQ(r.written, c.written);
        EXPECT_EQ(r.jobId, c.jobId);
        EXPECT_EQ(calls.calls, c.calls);
    }
}

TEST(PrintJob, FinishRunsTheCleanUpsOnce)
{
    RecordingWinspool calls;
    {
        PrintJob job(calls);
        std::string err;
        ASSERT_TRUE(job.Open("Zebra", err));
        job.Finish();
        job.Finish();
    }
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"OpenPrinter", "ClosePrinter 7"}));
}
