// The print-job guard: for each step that fails, the clean-up calls the failure table
// pins, in their order, and a write the spooler took only in part aborted, never ended.
#include "print_job.h"

#include <gtest/gtest.h>

using namespace velmora::platform;

namespace {

class RecordingSpooler : public Spooler {
public:
    std::string failAt;                  // the step that fails, with "falhou" as its text
    std::uint32_t taken = 0xFFFFFFFF;    // what the write reports as taken; all when unset
    std::vector<std::string> calls;

    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names.clear();
        return Step("EnumPrinters", err);
    }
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

// The steps of one job as the print command runs them; the failing step's text.
std::string RunJob(Spooler& spooler)
{
    PrintJob job(spooler);
    const std::uint8_t data[1234] = {};
    std::string err;
    std::uint32_t written = 0;
    if (!job.Open("Zebra", err) || !job.StartDoc("Etiqueta Zebra Shopee", "RAW", err) || !job.StartPage(err)
        || !job.Write(data, sizeof data, written, err))
        return err;
    return "";
}

} // namespace

TEST(PrintJob, CleanUpsFollowTheFailureTable)
{
    using Calls = std::vector<std::string>;
    struct Case {
        const char* failAt;
        std::uint32_t taken;
        std::string err;
        Calls calls;
    } cases[] = {
        {"OpenPrinter", 0xFFFFFFFF, "falhou", {"OpenPrinter"}},
        {"StartDocPrinter", 0xFFFFFFFF, "falhou", {"OpenPrinter", "StartDocPrinter", "ClosePrinter 7"}},
        {"StartPagePrinter", 0xFFFFFFFF, "falhou",
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "EndDocPrinter", "ClosePrinter 7"}},
        {"WritePrinter", 0xFFFFFFFF, "falhou",
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndDocPrinter", "ClosePrinter 7"}},
        // A cut label is deleted from the queue: ending the document would print it.
        {"", 1000, "o spooler aceitou apenas 1000 de 1234 bytes.",
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "AbortPrinter", "ClosePrinter 7"}},
        {"", 0xFFFFFFFF, "",
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
          "ClosePrinter 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failAt) + " " + std::to_string(c.taken));
        RecordingSpooler spooler;
        spooler.failAt = c.failAt;
        spooler.taken = c.taken;
        EXPECT_EQ(RunJob(spooler), c.err);
        EXPECT_EQ(spooler.calls, c.calls);
    }
}

TEST(PrintJob, FinishRunsTheCleanUpsOnce)
{
    RecordingSpooler spooler;
    {
        PrintJob job(spooler);
        std::string err;
        ASSERT_TRUE(job.Open("Zebra", err));
        job.Finish();
        job.Finish();
    }
    EXPECT_EQ(spooler.calls, (std::vector<std::string>{"OpenPrinter", "ClosePrinter 7"}));
}
