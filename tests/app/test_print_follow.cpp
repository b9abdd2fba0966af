// Printed labels followed on a private CUPS, through the form with its own timings: raw
// queues feed stand-in printers; one queue is paused, one sends to a port nobody listens
// on until the test starts a printer there.
#include "app/form/form_main.h"
#include "app/form/printer_check.h"
#include "tests/support/loopback.h"
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"
#include "tests/support/recording_spooler.h"
#include "tests/app/recording_view.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>

using namespace rotulana::form;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testsupport::PrivateCups;
using velmora::testsupport::RawListener;

namespace {

const std::string kLabel = "^XA^FO20,20^FDseguir^FS^XZ\r\n";

// What CUPS says about a printer now: its state message, else its reasons.
std::string PrinterSays(const std::string& queue)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     queue.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string says;
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT))
        says = ippGetString(a, 0, nullptr);
    if (says.empty())
        if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD))
            says = ippGetString(a, 0, nullptr);
    ippDelete(response);
    return says;
}

class PrintFollowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cups = new PrivateCups;
        printer = new RawListener;
        std::string err;
        ASSERT_TRUE(cups->Start(err)) << err;
        ASSERT_TRUE(printer->Start(err)) << err;
        for (const char* queue : {"Zebra_Ok", "Zebra_Pausada"})
            ASSERT_TRUE(cups->AddRawQueue(queue, printer->Port(), err)) << err;
        ASSERT_TRUE(cups->Run({"cupsdisable", "Zebra_Pausada"}, err)) << err;
        deafPort = velmora::testsupport::UnusedLoopbackPort();
        ASSERT_TRUE(cups->AddRawQueue("Zebra_Surda", deafPort, err)) << err;
        ASSERT_TRUE(cups->AddRawQueue("Zebra_Cancela", velmora::testsupport::UnusedLoopbackPort(), err)) << err;
    }
    static void TearDownTestSuite()
    {
        delete printer;
        delete cups;
    }

    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velmora-seguir-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        view = std::make_unique<RecordingView>();
        form = std::make_unique<TFormMain>(*view, velmora::platform::CreateSystemSpooler(),
                                           TFormOptions{dir.string(), {}, {}});
        form->FormCreate();
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(dir);
    }

    // Prints a label file of that name to the queue; the time it was sent.
    std::chrono::steady_clock::time_point Print(const std::string& queue, const std::string& name)
    {
        std::ofstream(dir / name, std::ios::binary) << kLabel;
        view->file = (dir / name).string();
        view->printerText = queue;
        form->btnPrintClick();
        EXPECT_EQ(view->status, "Impresso com sucesso! " + std::to_string(kLabel.size()) + " bytes enviados.");
        return std::chrono::steady_clock::now();
    }
    std::string StatusBecomes(const std::string& text, std::chrono::milliseconds timeout)
    {
        return WaitForStatus(*view, *form, text, timeout);
    }
    // The newest job of a queue.
    static int LastJob(const std::string& queue)
    {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
        int id = 0;
        for (int i = 0; i < count; ++i)
            id = std::max(id, jobs[i].id);
        cupsFreeJobs(count, jobs);
        return id;
    }

    static PrivateCups* cups;
    static RawListener* printer;
    static int deafPort;
    fs::path dir;
    std::unique_ptr<RecordingView> view;
    std::unique_ptr<TFormMain> form;
};

PrivateCups* PrintFollowTest::cups = nullptr;
RawListener* PrintFollowTest::printer = nullptr;
int PrintFollowTest::deafPort = 0;

} // namespace

TEST_F(PrintFollowTest, DeliveredWithoutTroubleKeepsTheSuccessText)
{
    const std::size_t before = printer->JobSizes().size();
    Print("Zebra_Ok", "ok.zpl");
    const std::string sent = view->status;
    ASSERT_TRUE(printer->WaitForJobs(before + 1, 60s));
    // Followed until CUPS ends the job, then no more.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         form->FollowedJobs() > 0 && std::chrono::steady_clock::now() < until;)
        StatusBecomes("", 100ms);
    EXPECT_EQ(form->FollowedJobs(), 0u);
    EXPECT_EQ(view->status, sent);
}

TEST_F(PrintFollowTest, PausedQueueIsToldAndTheDeliveryFollows)
{
    const std::size_t before = printer->JobSizes().size();
    const auto sent = Print("Zebra_Pausada", "pausa.zpl");
    const std::string paused = "Impressora pausada: a etiqueta aguarda na fila de Zebra_Pausada.";
    EXPECT_EQ(StatusBecomes(paused, 60s), paused);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);

    std::string err;
    ASSERT_TRUE(cups->Run({"cupsenable", "Zebra_Pausada"}, err)) << err;
    const std::string delivered = "Etiqueta pausa.zpl entregue à impressora Zebra_Pausada.";
    EXPECT_EQ(StatusBecomes(delivered, 60s), delivered);
    EXPECT_TRUE(printer->WaitForJobs(before + 1, 60s));
    ASSERT_TRUE(cups->Run({"cupsdisable", "Zebra_Pausada"}, err)) << err;
}

// The printer is not listening: the label is late, with CUPS's reason; a label to another
// queue goes through at once meanwhile; once a printer listens there, CUPS's own retry
// delivers the first one and the status line says so.
TEST_F(PrintFollowTest, UnreachablePrinterIsLateThenDelivered)
{
    const auto sent = Print("Zebra_Surda", "surda.zpl");
    const std::string prefix = "A etiqueta ainda não chegou à impressora Zebra_Surda: ";
    for (auto until = sent + 60s; view->status.rfind(prefix, 0) != 0 && std::chrono::steady_clock::now() < until;)
        StatusBecomes(prefix, 200ms);
    ASSERT_EQ(view->status.rfind(prefix, 0), 0u) << view->status;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 10s);
    const std::string reason = view->status.substr(prefix.size(), view->status.size() - prefix.size() - 1);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason, PrinterSays("Zebra_Surda"));
    RecordProperty("cups_reason", reason);

    const std::size_t before = printer->JobSizes().size();
    Print("Zebra_Ok", "outra.zpl");
    ASSERT_TRUE(printer->WaitForJobs(before + 1, 60s)) << "the second label waited behind the first";

    RawListener late;
    std::string err;
    ASSERT_TRUE(late.Start(err, deafPort)) << err;
    const std::string delivered = "Etiqueta surda.zpl entregue à impressora Zebra_Surda.";
    EXPECT_EQ(StatusBecomes(delivered, 60s), delivered);
    ASSERT_TRUE(late.WaitForJobs(1, 60s));
    EXPECT_EQ(late.Jobs()[0], kLabel);
    EXPECT_EQ(form->FollowedJobs(), 0u);
}

TEST_F(PrintFollowTest, JobCancelledInTheQueueIsTold)
{
    Print("Zebra_Cancela", "cancelada.zpl");
    const int job = LastJob("Zebra_Cancela");
    ASSERT_GT(job, 0);
    std::string err;
    ASSERT_TRUE(cups->Run({"cancel", std::to_string(job)}, err)) << err;
    const std::string cancelled = "A etiqueta foi cancelada na fila de Zebra_Cancela: job-canceled-by-user.";
    EXPECT_EQ(StatusBecomes(cancelled, 60s), cancelled);
    EXPECT_EQ(form->FollowedJobs(), 0u);
}

namespace {

// A spooler whose queue address takes as long as the test wants: a CUPS or a print server
// that is slow to answer.
class SlowAddressSpooler : public velmora::testsupport::RecordingSpooler {
public:
    RawSocketAnswer LookUpRawSocket(const std::string&, velmora::platform::RawSocket&) override
    {
        std::unique_lock lock(m_gate);
        m_asking = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return RawSocketAnswer::NotRawSocket;
    }
    bool Asking(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_gate);
        return m_changed.wait_for(lock, timeout, [&] { return m_asking; });
    }
    void Open()
    {
        std::lock_guard lock(m_gate);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_asking = false, m_open = false;
};

} // namespace

// The window takes reports and adds jobs while the worker waits for a queue's address.
TEST(JobWatchLock, SlowQueueAddressNeverHoldsTheWindow)
{
    SlowAddressSpooler spooler;
    // Delivered while the backend is still busy: the address is first asked when the job ends.
    velmora::platform::JobState delivered;
    delivered.phase = velmora::platform::JobPhase::Completed;
    delivered.queueBusy = true;
    spooler.SetJobState(7, delivered);
    TFollowTimes times;
    times.poll = 20ms;
    TJobWatch watch(spooler, times, nullptr);
    watch.Follow("Zebra_Lenta", "lenta.zpl", 7);
    ASSERT_TRUE(spooler.Asking(30s));
    auto window = std::async(std::launch::async, [&] {
        watch.TakeReports();
        watch.Follow("Zebra_Lenta", "outra.zpl", 8);
        return watch.Following();
    });
    const bool answered = window.wait_for(30s) == std::future_status::ready;
    spooler.Open();
    ASSERT_TRUE(answered) << "the window waited for the spooler";
    EXPECT_GE(window.get(), 1u);
}

namespace {

// A spooler that gives the queue's address answers the test lines up, counting the asks.
class ScriptedAddressSpooler : public velmora::testsupport::RecordingSpooler {
public:
    std::vector<RawSocketAnswer> answers;
    std::size_t asks = 0;
    RawSocketAnswer LookUpRawSocket(const std::string&, velmora::platform::RawSocket& where) override
    {
        const RawSocketAnswer a = asks < answers.size() ? answers[asks] : RawSocketAnswer::Unknown;
        ++asks;
        if (a == RawSocketAnswer::Found) {
            where.host = "127.0.0.1";
            where.port = 9;
        }
        return a;
    }
};

} // namespace

// Only an answer is kept for the program's life: a spooler that could not tell is asked again.
TEST(PrinterAsker, QueueAddressKeptOnlyWhenTheSpoolerTold)
{
    using Answer = velmora::platform::Spooler::RawSocketAnswer;
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<bool> askable; // per Askable call
        std::size_t asks;          // spooler lookups made by then
    };
    const Case cases[] = {
        {"could not tell, then a raw socket", {Answer::Unknown, Answer::Found}, {false, true, true}, 2},
        {"could not tell, then not one", {Answer::Unknown, Answer::NotRawSocket}, {false, false, false}, 2},
        {"not one at once", {Answer::NotRawSocket}, {false, false}, 1},
        {"a raw socket at once", {Answer::Found}, {true, true}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAddressSpooler spooler;
        spooler.answers = c.answers;
        TPrinterAsker asker(spooler, 100ms);
        for (std::size_t i = 0; i < c.askable.size(); ++i)
            EXPECT_EQ(asker.Askable("Zebra_Rede"), c.askable[i]) << "call " << i;
        EXPECT_EQ(spooler.asks, c.asks);
    }
}
