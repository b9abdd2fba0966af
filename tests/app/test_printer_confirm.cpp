// Labels confirmed by the printer itself, through the form on a private CUPS: each test's
// queue is socket://127.0.0.1:PORT to a stand-in Zebra printer in the state the test sets.
// Also the verdict of the two answers, as a table.
#include "app/form/form_main.h"
#include "app/form/printer_check.h"
#include "tests/app/recording_view.h"
#include "tests/support/private_cups.h"
#include "tests/support/standin_printer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace rotulana::form;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::platform::ExtendedStatus;
using velmora::platform::HostStatus;
using velmora::testsupport::PrivateCups;
using velmora::testsupport::StandInPrinter;

namespace {

std::string Formats(int n)
{
    std::string zpl;
    for (int i = 1; i <= n; ++i)
        zpl += "^XA^FO20,20^FDetiqueta " + std::to_string(i) + "^FS^XZ\r\n";
    return zpl;
}

class PrinterConfirmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cups = new PrivateCups;
        std::string err;
        ASSERT_TRUE(cups->Start(err)) << err;
    }
    static void TearDownTestSuite() { delete cups; }

    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(printer.Start(err)) << err;
        queue = std::string("Zebra_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(cups->AddRawQueue(queue, printer.Port(), err)) << err;
        dir = fs::temp_directory_path() / ("velmora-confirma-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        form = std::make_unique<TFormMain>(view, velmora::platform::CreateSystemSpooler(),
                                           TFormOptions{dir.string(), {}, {}});
        form->FormCreate();
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(dir);
    }

    void Print(const std::string& name, const std::string& zpl)
    {
        std::ofstream(dir / name, std::ios::binary) << zpl;
        view.file = (dir / name).string();
        view.printerText = queue;
        form->btnPrintClick();
        ASSERT_EQ(view.status, "Impresso com sucesso! " + std::to_string(zpl.size()) + " bytes enviados.");
    }
    std::string StatusBecomes(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        return WaitForStatus(view, *form, text, timeout);
    }
    // Delivers reports until the form follows nothing more; true when that happened in time.
    bool FollowingEnds(std::chrono::milliseconds timeout = 30s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (form->FollowedJobs() > 0 && std::chrono::steady_clock::now() < until)
            StatusBecomes("", 50ms);
        return form->FollowedJobs() == 0;
    }
    template <class Pred>
    static bool Eventually(Pred pred, std::chrono::milliseconds timeout = 30s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!pred() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return pred();
    }

    static PrivateCups* cups;
    StandInPrinter printer{100ms};
    std::string queue;
    fs::path dir;
    RecordingView view;
    std::unique_ptr<TFormMain> form;
};

PrivateCups* PrinterConfirmTest::cups = nullptr;

} // namespace

TEST_F(PrinterConfirmTest, ReadyPrinterConfirmsTheLabel)
{
    Print("pronta.zpl", Formats(2));
    const std::string printed = PrintedText("pronta.zpl", queue);
    ASSERT_EQ(StatusBecomes(printed), printed);
    const auto seen = std::chrono::steady_clock::now();
    // Confirmed only once both labels came out, and soon after the last one.
    EXPECT_EQ(printer.Printed(), 2u);
    EXPECT_LE(seen - printer.LastPrintedAt(), 2s);
    EXPECT_TRUE(FollowingEnds());
    EXPECT_EQ(printer.Jobs().size(), 1u);
    EXPECT_EQ(printer.Jobs()[0], Formats(2));
}

// Each trouble set at send: its text while it lasts, the printed text once it clears.
TEST_F(PrinterConfirmTest, TroubleAtSendIsToldThenThePrintedText)
{
    struct Case {
        const char* name;
        std::function<void(StandInPrinter&, bool)> set;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"paper out", [](StandInPrinter& p, bool on) { p.SetPaperOut(on); }, PaperOutText(queue)},
        {"head open", [](StandInPrinter& p, bool on) { p.SetHeadOpen(on); }, HeadOpenText(queue)},
        {"paused on the panel", [](StandInPrinter& p, bool on) { p.SetPaused(on); }, PrinterPausedText(queue)},
        {"cutter fault", [](StandInPrinter& p, bool on) { p.SetErrorFlags(on ? 0x8 : 0); },
         PrinterErrorText(queue, "Cutter Fault")},
        {"ribbon out, older firmware (~HS alone)",
         [](StandInPrinter& p, bool on) {
             p.SetFirmware(StandInPrinter::Firmware::Older);
             p.SetRibbonOut(on);
         },
         RibbonOutText(queue)},
    };
    std::size_t printed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        c.set(printer, true);
        const std::string file = "problema" + std::to_string(i) + ".zpl";
        Print(file, Formats(1));
        EXPECT_EQ(StatusBecomes(c.text), c.text);
        EXPECT_EQ(printer.Printed(), printed);
        c.set(printer, false);
        const std::string done = PrintedText(file, queue);
        EXPECT_EQ(StatusBecomes(done), done);
        EXPECT_EQ(printer.Printed(), ++printed);
        EXPECT_TRUE(FollowingEnds());
    }
}

TEST_F(PrinterConfirmTest, RunsOutAfterLabelThreeOfFive)
{
    printer.RunOutAfter(3);
    Print("cinco.zpl", Formats(5));
    const std::string out = PaperOutText(queue);
    EXPECT_EQ(StatusBecomes(out), out);
    EXPECT_EQ(printer.Printed(), 3u);
    EXPECT_EQ(form->FollowedJobs(), 1u);

    printer.SetPaperOut(false);
    const std::string printed = PrintedText("cinco.zpl", queue);
    EXPECT_EQ(StatusBecomes(printed), printed);
    EXPECT_EQ(printer.Printed(), 5u);
    EXPECT_EQ(printer.Formats(), 5u);
}

// The spooler's word comes first: a paused queue is told as before and the printer is not
// asked while the job waits there; once delivered, the printer's own trouble follows.
TEST_F(PrinterConfirmTest, PausedQueueOutranksThePrinter)
{
    std::string err;
    ASSERT_TRUE(cups->Run({"cupsdisable", queue}, err)) << err;
    printer.SetPaperOut(true);
    Print("fila.zpl", Formats(1));
    const std::string paused = PausedText(queue);
    EXPECT_EQ(StatusBecomes(paused), paused);
    EXPECT_EQ(printer.Queries(), 0u);

    ASSERT_TRUE(cups->Run({"cupsenable", queue}, err)) << err;
    const std::string out = PaperOutText(queue);
    EXPECT_EQ(StatusBecomes(out), out);
    printer.SetPaperOut(false);
    const std::string printed = PrintedText("fila.zpl", queue);
    EXPECT_EQ(StatusBecomes(printed), printed);
}

// A printer that answers nothing, or only after the deadline, keeps today's texts and is
// asked once while the program runs.
TEST_F(PrinterConfirmTest, SilentOrSlowPrinterIsAskedOnce)
{
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow" : "silent");
        StandInPrinter other(100ms);
        std::string err;
        ASSERT_TRUE(other.Start(err)) << err;
        const std::string otherQueue = queue + (slow ? "_Lenta" : "_Muda");
        ASSERT_TRUE(cups->AddRawQueue(otherQueue, other.Port(), err)) << err;
        if (slow)
            other.SetAnswerDelay(2500ms);
        else
            other.SetSilent(true);
        view.printerText = otherQueue;
        for (int label = 1; label <= 2; ++label) {
            const std::string name = "muda" + std::to_string(label) + ".zpl";
            std::ofstream(dir / name, std::ios::binary) << Formats(1);
            view.file = (dir / name).string();
            form->btnPrintClick();
            const std::string sent = view.status;
            ASSERT_EQ(sent, "Impresso com sucesso! " + std::to_string(Formats(1).size()) + " bytes enviados.");
            ASSERT_TRUE(other.WaitForPrinted(static_cast<std::size_t>(label), 30s));
            ASSERT_TRUE(FollowingEnds());
            EXPECT_EQ(view.status, sent);
        }
        EXPECT_TRUE(Eventually([&] { return other.StatusConnections() >= 1; }));
        EXPECT_EQ(other.StatusConnections(), 1u);
        EXPECT_EQ(other.Jobs().size(), 2u);
    }
}

TEST(PrinterVerdict, AnswersJudgedAsATable)
{
    HostStatus ready;
    auto host = [&](auto change) {
        HostStatus h = ready;
        change(h);
        return std::optional<HostStatus>(h);
    };
    auto ext = [](std::uint64_t errors) { return std::optional<ExtendedStatus>(ExtendedStatus{errors, 0}); };
    const std::nullopt_t none = std::nullopt;
    struct Case {
        const char* name;
        std::optional<HostStatus> host;
        std::optional<ExtendedStatus> extended;
        TPrinterVerdict verdict;
    };
    const Case cases[] = {
        {"nothing answered", none, none, {PrinterReport::Silent, ""}},
        {"ready, both", ready, ext(0), {PrinterReport::Printed, ""}},
        {"ready, ~HS alone", ready, none, {PrinterReport::Printed, ""}},
        {"~HQES alone cannot count labels", none, ext(0), {PrinterReport::Printing, ""}},
        {"format in the buffer",
         host([](HostStatus& h) { h.formatsInBuffer = 1; }),
         ext(0),
         {PrinterReport::Printing, ""}},
        {"labels left in the batch",
         host([](HostStatus& h) { h.labelsRemaining = 2; }),
         ext(0),
         {PrinterReport::Printing, ""}},
        {"format still arriving",
         host([](HostStatus& h) { h.partialFormat = true; }),
         none,
         {PrinterReport::Printing, ""}},
        {"~HS paper out", host([](HostStatus& h) { h.paperOut = true; }), none, {PrinterReport::PaperOut, ""}},
        {"~HQES media out, ~HS silent", none, ext(0x1), {PrinterReport::PaperOut, ""}},
        {"~HS head up", host([](HostStatus& h) { h.headUp = true; }), none, {PrinterReport::HeadOpen, ""}},
        {"~HQES head open", none, ext(0x4), {PrinterReport::HeadOpen, ""}},
        {"~HS ribbon out", host([](HostStatus& h) { h.ribbonOut = true; }), none, {PrinterReport::RibbonOut, ""}},
        {"~HQES ribbon out", none, ext(0x2), {PrinterReport::RibbonOut, ""}},
        {"~HS pause", host([](HostStatus& h) { h.paused = true; }), ext(0), {PrinterReport::Paused, ""}},
        {"~HQES paused", ready, ext(0x10000), {PrinterReport::Paused, ""}},
        {"media out and head open: paper first", none, ext(0x5), {PrinterReport::PaperOut, ""}},
        {"other errors named",
         ready,
         ext(0x8 | 0x10),
         {PrinterReport::Error, "Cutter Fault, Printhead Over Temperature"}},
        {"an unnamed group 2 flag", ready, ext(std::uint64_t{1} << 32), {PrinterReport::Error, "00000001 00000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TPrinterVerdict v = JudgePrinter(c.host, c.extended);
        EXPECT_EQ(static_cast<int>(v.says), static_cast<int>(c.verdict.says));
        EXPECT_EQ(v.errors, c.verdict.errors);
    }
}

// The texts byte for byte, and each told once while it lasts.
TEST(PrinterVerdict, TextsToldOnceEach)
{
    EXPECT_EQ(PaperOutText("Z"), "Impressora Z sem etiquetas: a etiqueta sai quando o rolo for trocado.");
    EXPECT_EQ(HeadOpenText("Z"), "Impressora Z com a cabeça aberta: a etiqueta sai quando a tampa for fechada.");
    EXPECT_EQ(RibbonOutText("Z"), "Impressora Z sem ribbon: a etiqueta sai quando o ribbon for trocado.");
    EXPECT_EQ(PrinterPausedText("Z"), "Impressora Z pausada no painel: a etiqueta sai quando ela for despausada.");
    EXPECT_EQ(PrinterErrorText("Z", "Cutter Fault"), "Impressora Z com erro: Cutter Fault.");
    EXPECT_EQ(PrintedText("a.zpl", "Z"), "Etiqueta a.zpl impressa pela impressora Z.");

    TPrinterFollow follow("Z", "a.zpl");
    EXPECT_EQ(follow.Read({PrinterReport::Printing, ""}), std::nullopt);
    EXPECT_EQ(follow.Read({PrinterReport::PaperOut, ""}), PaperOutText("Z"));
    EXPECT_EQ(follow.Read({PrinterReport::PaperOut, ""}), std::nullopt);
    EXPECT_EQ(follow.Read({PrinterReport::HeadOpen, ""}), HeadOpenText("Z"));
    EXPECT_EQ(follow.Read({PrinterReport::Printing, ""}), std::nullopt);
    EXPECT_EQ(follow.Read({PrinterReport::HeadOpen, ""}), HeadOpenText("Z")) << "a trouble that comes back";
    EXPECT_FALSE(follow.Done());
    EXPECT_EQ(follow.Read({PrinterReport::Printed, ""}), PrintedText("a.zpl", "Z"));
    EXPECT_TRUE(follow.Done());
    EXPECT_EQ(follow.Read({PrinterReport::PaperOut, ""}), std::nullopt);

    TPrinterFollow silent("Z", "b.zpl");
    EXPECT_EQ(silent.Read({PrinterReport::Silent, ""}), std::nullopt);
    EXPECT_TRUE(silent.Done());
}
