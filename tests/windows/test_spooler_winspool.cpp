// The winspool seam against a real queue: Wine hands winspool's jobs to a private CUPS
// whose raw queue ends at a listener that keeps each job as a file.
#include "app/form/raw_print.h"
#include "platform/spooler.h"
#include "tests/windows/win_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
// The same printer behind a paused queue.
constexpr const char* kPausedQueue = "Zebra_Pausada";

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
    const std::uint8_t bytes[] = {'^', 'X', 'A'};
    const RawJobResult r = spooler->SendRawJob("Impressora_Inexistente", "Etiqueta Zebra Shopee", bytes, 3);
    EXPECT_EQ(r.failedAt, PrintStep::OpenPrinter);
    EXPECT_EQ(r.jobId, 0u);
    // Compared through the code, whatever the system's wording.
    const std::string expected = SystemErrorText(ERROR_INVALID_PRINTER_NAME);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(r.systemText, expected);

    std::string status;
    const ByteBuffer data{'^', 'X', 'A'};
    EXPECT_FALSE(rotulana::SendRawJob(*spooler, "Impressora_Inexistente", data, status));
    EXPECT_EQ(status, "Erro ao abrir impressora: " + expected);
}

namespace {

std::string PhaseName(JobPhase p)
{
    switch (p) {
    case JobPhase::Waiting: return "waiting";
    case JobPhase::Printing: return "printing";
    case JobPhase::Completed: return "completed";
    case JobPhase::Cancelled: return "cancelled";
    case JobPhase::Gone: return "gone";
    }
    return "?";
}

std::string Described(const JobState& s)
{
    return PhaseName(s.phase) + (s.queuePaused ? " paused" : "") + (s.reason.empty() ? "" : " (" + s.reason + ")");
}

} // namespace

// What winspool tells about a job it took, on a working queue and on a paused one. Wine
// hands each job to CUPS at EndDocPrinter and keeps nothing of it: GetJob fails for every
// job without an error code, read as a job that left the queue, and GetPrinter gives a
// status of 0 even for a paused CUPS queue. So under Wine a label is never told as paused,
// late or cancelled, its success text stays, and its following ends at the first reading.
TEST_F(WinSpoolerTest, JobStateAfterTheSpoolerTookIt)
{
    const std::string label = "^XA^FDestado^FS^XZ\r\n";
    for (const char* queue : {kQueue, kPausedQueue}) {
        SCOPED_TRACE(queue);
        const RawJobResult r = spooler->SendRawJob(queue, "Etiqueta Zebra Shopee",
                                                   reinterpret_cast<const std::uint8_t*>(label.data()),
                                                   static_cast<std::uint32_t>(label.size()));
        ASSERT_TRUE(r.Ok()) << r.systemText;
        EXPECT_NE(r.jobId, 0u);
        JobState state;
        std::string err;
        const bool read = spooler->ReadJobState(queue, r.jobId, state, err);
        RecordProperty(std::string("job_state_") + queue, read ? Described(state) : "error: " + err);

        // The printer's own status, as GetPrinter gives it.
        HANDLE h = nullptr;
        std::wstring wide = velmora::platform::Utf8ToWide(queue);
        ASSERT_TRUE(OpenPrinterW(wide.data(), &h, nullptr));
        DWORD needed = 0;
        GetPrinterW(h, 2, nullptr, 0, &needed);
        std::vector<BYTE> info(needed ? needed : 1);
        const BOOL got = GetPrinterW(h, 2, info.data(), needed, &needed);
        const DWORD status = got ? reinterpret_cast<PRINTER_INFO_2W*>(info.data())->Status : 0xFFFFFFFF;
        ClosePrinter(h);
        RecordProperty(std::string("printer_status_") + queue, std::to_string(status));

        // GetJob itself, on the printer's own handle.
        ASSERT_TRUE(OpenPrinterW(wide.data(), &h, nullptr));
        needed = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL job = GetJobW(h, r.jobId, 1, nullptr, 0, &needed);
        const DWORD jobError = job ? 0 : GetLastError();
        ClosePrinter(h);

        if (RunningUnderWine()) {
            EXPECT_FALSE(job);
            EXPECT_EQ(jobError, static_cast<DWORD>(ERROR_SUCCESS)) << "Wine's GetJob now gives a code";
            ASSERT_TRUE(read) << err;
            EXPECT_EQ(Described(state), "gone");
            EXPECT_TRUE(got);
            EXPECT_EQ(status, 0u) << "Wine now reports the CUPS queue's state: follow it";
        } else {
            ASSERT_TRUE(read) << err;
            EXPECT_EQ(state.queuePaused, std::string(queue) == kPausedQueue);
        }
    }
}

// The queue's port as the Standard TCP/IP port monitor describes it. Wine's spooler has no
// such monitor (its queues sit on CUPS ports, and its XcvData knows only the local port
// monitor's commands): a Wine queue is no raw socket queue, so its labels keep the spooler's
// following and the printer is never asked.
TEST_F(WinSpoolerTest, RawSocketOfTheQueuesPort)
{
    RawSocket where;
    const bool found = spooler->RawSocketOf(kQueue, where);
    RecordProperty("raw_socket", found ? where.Text() : "none");
    if (RunningUnderWine())
        EXPECT_FALSE(found) << where.Text() << ": Wine now has a Standard TCP/IP port monitor";
    RawSocket none;
    EXPECT_FALSE(spooler->RawSocketOf("Zebra_Inexistente", none));
}
