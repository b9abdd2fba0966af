// TFormMain without a toolkit: the print checks in their order, the spooler's failure
// table, the busy cursor, the file choice, the key table, the printer list and the
// following of printed labels, against a view and a spooler that record every call.
#include "app/form/drawing.h"
#include "app/form/form_main.h"
#include "tests/support/vendor_answers.h"
#include "tests/support/recording_spooler.h"
#include "tests/support/test_ca.h"
#include "tests/app/recording_view.h"
#include "platform/winspool_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

using namespace rotulana::form;
using velmora::platform::JobPhase;
using velmora::platform::JobState;
using velmora::platform::PrintStep;
using velmora::testsupport::RecordingSpooler;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velmora-form-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Make();
    }
    void TearDown() override { fs::remove_all(dir); }

    void Make(std::function<void(RecordingSpooler&)> setup = {}, TFollowTimes follow = kQuick)
    {
        form.reset();
        view = std::make_unique<RecordingView>();
        auto s = std::make_unique<RecordingSpooler>();
        // Each send is logged between the cursor changes, with the cursor it met.
        s->onSend = [this] {
            view->log.push_back("SendRawJob");
            busyAtSend.push_back(view->busy);
        };
        if (setup)
            setup(*s);
        spooler = s.get();
        form = std::make_unique<TFormMain>(*view, std::move(s), TFormOptions{dir.string(), {}, follow});
        form->FormCreate();
    }

    // Delivers reports as the window's loop would, until the status line shows text or the
    // time is up; the status line's text.
    std::string StatusBecomes(const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        return WaitForStatus(*view, *form, text, timeout);
    }
    // Lets the watch read the followed jobs a few more times (while there are any),
    // delivering what it tells.
    void LetTheWatchRun(std::size_t reads)
    {
        const std::size_t until = spooler->Reads() + reads;
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             spooler->Reads() < until && form->FollowedJobs() > 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        form->DeliverJobReports();
    }
    // Prints the file to the selected printer; the job's number.
    std::uint32_t Print(const std::string& name)
    {
        view->file = Write(name, "^XA^FDfollow^FS^XZ");
        form->btnPrintClick();
        EXPECT_EQ(view->status, "Impresso com sucesso! 18 bytes enviados.");
        return spooler->Sent().back().jobId;
    }

    static constexpr TFollowTimes kQuick{5ms, 100ms};
    std::string Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    fs::path dir;
    std::vector<bool> busyAtSend;
    std::unique_ptr<RecordingView> view;
    RecordingSpooler* spooler = nullptr;
    std::unique_ptr<TFormMain> form;
};

} // namespace

TEST_F(FormTest, PrintChecksRunInOrderAndStopBeforeTheSpooler)
{
    Write("label.zpl", "^XA^XZ");
    Write("empty.zpl", "");
    fs::resize_file(Write("huge.zpl", "x"), std::uintmax_t{2} << 30);
    struct Case {
        const char* file;
        bool printers;
        const char* status;
    } cases[] = {
        {"", false, "Selecione um arquivo primeiro."},
        {"missing.zpl", true, "Arquivo não encontrado."},
        {".", true, "Arquivo não encontrado."},
        {"label.zpl", false, "Selecione uma impressora."},
        {"empty.zpl", true, "Arquivo vazio."},
        {"huge.zpl", true, "Erro ao ler arquivo: File of 2147483648 bytes is too large: the limit is 2147483647 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Make([&](RecordingSpooler& s) {
            if (!c.printers)
                s.printers.clear();
        });
        if (*c.file)
            view->file = std::string(c.file) == "." ? dir.string() : (dir / c.file).string();
        form->btnPrintClick();
        EXPECT_EQ(view->status, c.status);
        EXPECT_TRUE(view->log.empty()) << view->log.front(); // no spooler call, no cursor change
        EXPECT_EQ(view->printers.size(), c.printers ? 2u : 0u);
    }
}

TEST_F(FormTest, SpoolerFailuresGiveTheirStepsTextUnderTheHourglass)
{
    std::string bytes;
    for (int i = 0; i < 1234; ++i)
        bytes.push_back(static_cast<char>(i % 256));
    struct Case {
        PrintStep failAt;
        std::optional<std::uint32_t> written;
        std::string status;
        bool followed;
    } cases[] = {
        {PrintStep::OpenPrinter, {}, "Erro ao abrir impressora: falhou", false},
        {PrintStep::StartDocPrinter, {}, "Erro StartDocPrinter: falhou", false},
        {PrintStep::StartPagePrinter, {}, "Erro StartPagePrinter: falhou", false},
        {PrintStep::WritePrinter, {}, "Erro WritePrinter: falhou", false},
        {PrintStep::None, 1000, "Erro WritePrinter: o spooler aceitou apenas 1000 de 1234 bytes.", false},
        {PrintStep::None, {}, "Impresso com sucesso! 1234 bytes enviados.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Make([&](RecordingSpooler& s) {
            s.failAt = c.failAt;
            s.written = c.written;
        });
        busyAtSend.clear();
        view->file = Write("pedido 123.zpl", bytes);
        form->btnPrintClick();
        EXPECT_EQ(view->status, c.status);
        // One job, under the hourglass, and the hourglass only around it.
        EXPECT_EQ(view->log, (std::vector<std::string>{"Busy", "SendRawJob", "Idle"}));
        EXPECT_EQ(busyAtSend, std::vector<bool>{true});
        const auto sent = spooler->Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].printer, "Zebra_GK420t");
        EXPECT_EQ(sent[0].docName, "Etiqueta Zebra Shopee");
        EXPECT_EQ(sent[0].data, bytes);
        // Only a job the spooler took is followed.
        EXPECT_EQ(form->FollowedJobs(), c.followed ? 1u : 0u);
    }
}

TEST_F(FormTest, PrintsTheTypedNameAndEachPressIsAJob)
{
    view->file = Write("a.zpl", "^XA^FDolá^FS^XZ\r\n");
    view->printerText = "Zebra_Typed"; // typed over the list's text; the selection stays
    form->btnPrintClick();
    EXPECT_EQ(spooler->Sent().back().printer, "Zebra_Typed");
    form->btnPrintClick();
    EXPECT_EQ(spooler->Sent().size(), 2u);
    EXPECT_EQ(view->status, "Impresso com sucesso! 18 bytes enviados.");
}

TEST_F(FormTest, PrinterListKeepsTheSpoolerOrderOrStaysEmpty)
{
    EXPECT_EQ(view->printers, (std::vector<std::string>{"Zebra_GK420t", "Zebra_ZD220"}));
    EXPECT_EQ(view->printerIndex, 0);
    Make([](RecordingSpooler& s) { s.enumOk = false; }); // a failed enumeration lists nothing
    EXPECT_TRUE(view->printers.empty());
    EXPECT_EQ(view->printerIndex, -1);
    EXPECT_EQ(view->status, "Erro ao listar impressoras: falhou");
}

TEST_F(FormTest, ChoosingAFileShowsItsNameAndCancelChangesNothing)
{
    struct Case {
        std::optional<std::string> answer;
        std::string file, status;
    } cases[] = {
        {"C:\\Etiquetas\\pedido 123.zpl", "C:\\Etiquetas\\pedido 123.zpl", "Arquivo selecionado: pedido 123.zpl"},
        {"/srv/etiquetas/ção.txt", "/srv/etiquetas/ção.txt", "Arquivo selecionado: ção.txt"},
        {"C:sem barra.zpl", "C:sem barra.zpl", "Arquivo selecionado: sem barra.zpl"},
        {std::nullopt, "C:sem barra.zpl", "Arquivo selecionado: sem barra.zpl"},
    };
    for (const Case& c : cases) {
        view->dialogAnswer = c.answer;
        form->btnSelectFileClick();
        EXPECT_EQ(view->file, c.file);
        EXPECT_EQ(view->status, c.status);
    }
}

TEST_F(FormTest, KeyTable)
{
    view->file = Write("a.zpl", "^XA^XZ");
    struct Case {
        std::uint16_t key;
        bool printEnabled, selectEnabled;
        std::uint16_t keyAfter;
        std::vector<std::string> log;
    } cases[] = {
        {kVkReturn, true, true, 0, {"FocusNext"}},
        {kVkF6, true, true, 0, {"Dialog"}},
        {kVkF7, true, true, 0, {"Busy", "SendRawJob", "Idle"}},
        {kVkF6, true, false, kVkF6, {}}, // a disabled button lets its key through
        {kVkF7, false, true, kVkF7, {}},
        {kVkReturn, false, false, 0, {"FocusNext"}},
        {65, true, true, 65, {}}, // other keys go on to the control
        {116, true, true, 116, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        view->log.clear();
        view->printEnabled = c.printEnabled;
        view->selectEnabled = c.selectEnabled;
        std::uint16_t key = c.key;
        form->FormKeyDown(key);
        EXPECT_EQ(key, c.keyAfter);
        EXPECT_EQ(view->log, c.log);
    }
}

// What either window does with a key press before its focused control sees it.
TEST_F(FormTest, HeldKeysActOnceAndGoOnWhenTheirButtonIsDisabled)
{
    view->file = Write("a.zpl", "^XA^XZ");
    struct Case {
        std::uint16_t key;
        bool repeat, buttonEnabled;
        bool kept;
        std::vector<std::string> log;
    } cases[] = {
        {kVkF6, false, true, true, {"Dialog"}},
        {kVkF6, true, true, true, {}}, // held: kept from the control, no second dialog
        {kVkF6, true, false, false, {}}, // its button disabled: the control has it
        {kVkF7, false, true, true, {"Busy", "SendRawJob", "Idle"}},
        {kVkF7, true, true, true, {}}, // held: no second print
        {kVkF7, true, false, false, {}},
        {kVkReturn, true, true, true, {"FocusNext"}}, // a held Enter moves on at each repeat
        {65, true, true, false, {}},
        {65, false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << (c.repeat ? " held" : " pressed")
                                        << (c.buttonEnabled ? "" : ", button disabled"));
        view->log.clear();
        view->printEnabled = view->selectEnabled = c.buttonEnabled;
        EXPECT_EQ(form->PreviewKey(c.key, c.repeat), c.kept);
        EXPECT_EQ(view->log, c.log);
    }
}

// The start-up sequence's boxes reach the window with the flags a Windows message box takes:
// the offer and the vendor's messages as information, a failed hand-over to the updater as
// an error.
TEST_F(FormTest, MessageBoxFlagsByKind)
{
    using namespace velmora::testsupport;
    const std::string update = "{\"tem_atualizacao\":true,\"update_id\":3,\"zip_url\":\"https://cdn.example/p.zip\"}";
    const std::string messages = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
    TestHttpsServer server(TrustedTestCa().server, StartupVendorAnswers(update, messages));
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::ofstream(dir / "rotulana.ini") << "[api]\r\nbase_url=" << server.Url("/v1") << "\r\napp_key="
                                        << std::string(64, 'a') << "\r\n";
    Make();
    form->FormShow();
    std::vector<std::pair<std::string, int>> seen;
    for (const RecordingView::Box& b : view->boxes)
        seen.emplace_back(b.title, b.flags);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                        {"\xF0\x9F\x93\xA9 Mensagens", 0x40}, {"Erro!", 0x10}, {"\xF0\x9F\x93\xA9 Mensagens", 0x40}}));
}

TEST(FormPieces, LayoutDescribesEveryControlOnce)
{
    const TFormLayout& l = FormLayout();
    std::vector<std::string> names;
    for (const TControlSpec& c : l.controls)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"JvGradient1", "lblFile", "edFile", "lblPrinter", "cbPrinters",
                                               "lblStatus", "btnPrint", "btnSelectFile", "dlgOpen"}));
    // Only the edit and the list are tab stops, in that order.
    EXPECT_EQ(Control(TControlId::edFile).tabOrder, 0);
    EXPECT_EQ(Control(TControlId::cbPrinters).tabOrder, 1);
    EXPECT_EQ(Control(TControlId::btnPrint).anchors, unsigned(akLeft | akBottom));
}

TEST(FormPieces, ControlsAnchoredToTheBottomKeepTheirDistanceFromIt)
{
    const int designHeight = FormLayout().clientHeight;
    TControlSpec spec = Control(TControlId::btnPrint);
    struct Case {
        unsigned anchors;
        int clientHeight, top;
    } cases[] = {
        {akLeft | akBottom, designHeight, spec.top},
        {akLeft | akBottom, designHeight + 150, spec.top + 150},
        {akLeft | akBottom, designHeight - 40, spec.top - 40},
        {akLeft | akTop, designHeight + 150, spec.top},
        {akLeft | akTop | akBottom, designHeight + 150, spec.top}, // stretches instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "anchors " << c.anchors << ", height " << c.clientHeight);
        spec.anchors = c.anchors;
        EXPECT_EQ(AnchoredTop(spec, c.clientHeight), c.top);
    }
    // Both buttons of the window move with the bottom edge.
    EXPECT_EQ(AnchoredTop(Control(TControlId::btnSelectFile), designHeight + 150), Control(TControlId::btnSelectFile).top + 150);
}

TEST(FormPieces, GradientBandsRunFromWhiteToTealInHundredSteps)
{
    EXPECT_EQ(GradientColorAt(0, 663), (TRgb{255, 255, 255}));
    EXPECT_EQ(GradientColorAt(662, 663), (TRgb{0, 128, 128}));
    EXPECT_EQ(GradientColorAt(5000, 663), (TRgb{0, 128, 128}));
    std::set<std::tuple<int, int, int>> bands;
    for (int x = 0; x < 663; ++x) {
        const TRgb c = GradientColorAt(x, 663);
        bands.insert({c.r, c.g, c.b});
        if (x > 0) { // never lighter to the right
            EXPECT_LE(c.r, GradientColorAt(x - 1, 663).r);
        }
    }
    EXPECT_EQ(bands.size(), 100u);
}

TEST(FormPieces, ButtonFacesAreRoundedAndDifferByState)
{
    const TPixels normal = PaintButtonFace(288, 39, TButtonState::Normal);
    EXPECT_EQ(normal.at(0, 0) >> 24, 0u); // the window shows through the corners
    EXPECT_EQ(normal.at(287, 38) >> 24, 0u);
    EXPECT_LT(normal.at(144, 2) & 0xFF, normal.at(144, 20) & 0xFF); // the upper gradient lightens downwards
    const TPixels hover = PaintButtonFace(288, 39, TButtonState::Hover);
    const TPixels pressed = PaintButtonFace(288, 39, TButtonState::Pressed);
    // Radial centres at the middle of the bottom edge, give or take the half pixel.
    auto near = [](std::uint32_t a, std::uint32_t b) {
        for (int shift = 0; shift < 32; shift += 8)
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 2)
                return false;
        return true;
    };
    EXPECT_TRUE(near(normal.at(144, 38), Opaque({64, 64, 128})));
    EXPECT_TRUE(near(hover.at(144, 38), Opaque({0, 128, 255})));
    EXPECT_TRUE(near(pressed.at(144, 38), Opaque({0, 64, 128})));
    EXPECT_NE(hover.argb, normal.argb);
}

TEST(FormPieces, BoxBlurSpreadsOverItsSpanAndRepeatsTheEdges)
{
    TPixels p(12, 9);
    p.at(6, 4) = 0xFF0000FFu; // opaque blue in the middle
    p.at(0, 0) = 0xFF00FF00u; // opaque green in a corner
    BoxBlur(p, 2);
    // The middle pixel: 255 / 5 along the row, then / 5 down the column, over a 5 x 5 square.
    for (int y = 0; y < 9; ++y)
        for (int x = 4; x < 12; ++x) {
            const bool inside = x >= 4 && x <= 8 && y >= 2 && y <= 6;
            EXPECT_EQ(p.at(x, y), inside ? 0x0A00000Au : 0u) << x << "," << y;
        }
    // The corner repeats itself past the edge: three of the five samples at the corner.
    EXPECT_EQ(p.at(0, 0), ((255 * 3 / 5) * 3 / 5) * 0x01000100u);
    EXPECT_EQ(p.at(2, 2), ((255 / 5) / 5) * 0x01000100u);
    EXPECT_EQ(p.at(3, 0), 0u);
}

namespace {

JobState Waiting(std::string reason = "", bool paused = false)
{
    return {JobPhase::Waiting, paused, std::move(reason)};
}

} // namespace

// Each case: the states the spooler gives one after the other, and the status line after the
// watch has read each. Reasons count at once ("at once": the time limit is 0) or never (an hour).
TEST_F(FormTest, FollowingTellsOnlyWhatTheSellerMustKnow)
{
    const std::string ok = "Impresso com sucesso! 18 bytes enviados.";
    const std::string paused = "Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t.";
    const std::string late = "A etiqueta ainda não chegou à impressora Zebra_GK420t: The printer is in use..";
    const std::string delivered = "Etiqueta pedido 7.zpl entregue à impressora Zebra_GK420t.";
    const std::string cancelled =
        "A etiqueta foi cancelada na fila de Zebra_GK420t: job-canceled-by-user.";
    const JobState done{JobPhase::Completed, false, ""}, gone{JobPhase::Gone, false, ""},
        printing{JobPhase::Printing, false, ""}, cancel{JobPhase::Cancelled, false, "job-canceled-by-user"};
    struct Step {
        JobState state;
        std::string status;
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds lateAfter;
        std::vector<Step> steps;
    } cases[] = {
        {"delivered without trouble", 0ms, {{Waiting(), ok}, {printing, ok}, {done, ok}}},
        {"waiting with no reason given", 0ms, {{Waiting(), ok}, {gone, ok}}},
        {"a reason before the time limit", 1h, {{Waiting("The printer is in use."), ok}, {done, ok}}},
        {"paused, then delivered", 1h, {{Waiting("", true), paused}, {printing, paused}, {done, delivered}}},
        {"paused outranks a late job", 0ms, {{Waiting("The printer is in use.", true), paused}}},
        {"late, then delivered", 0ms,
         {{Waiting("The printer is in use."), late}, {Waiting("The printer is in use."), late}, {done, delivered}}},
        {"late, then left the queue", 0ms, {{Waiting("The printer is in use."), late}, {gone, delivered}}},
        {"cancelled", 0ms, {{cancel, cancelled}}},
        {"paused, then cancelled", 0ms, {{Waiting("", true), paused}, {cancel, cancelled}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make({}, {5ms, c.lateAfter});
        spooler->SetJobState(101, c.steps.front().state);
        view->file = Write("pedido 7.zpl", "^XA^FDfollow^FS^XZ");
        form->btnPrintClick();
        ASSERT_EQ(spooler->Sent().back().jobId, 101u);
        for (const Step& step : c.steps) {
            spooler->SetJobState(101, step.state);
            LetTheWatchRun(3);
            EXPECT_EQ(StatusBecomes(step.status), step.status);
        }
        // An ended job is no longer read; one still waiting is.
        const bool ended = c.steps.back().state.phase != JobPhase::Waiting;
        EXPECT_EQ(form->FollowedJobs(), ended ? 0u : 1u);
    }
}

// A text is told once; the status line the seller changed meanwhile keeps its text until
// something new happens to the job.
TEST_F(FormTest, EachTroubleIsToldOnceAndAgainWhenItComesBack)
{
    Make({}, {5ms, 0ms});
    const std::uint32_t job = Print("a.zpl");
    spooler->SetJobState(job, Waiting("", true));
    EXPECT_EQ(StatusBecomes("Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t."),
              "Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t.");
    view->status = "Arquivo selecionado: b.zpl";
    LetTheWatchRun(5);
    EXPECT_EQ(view->status, "Arquivo selecionado: b.zpl");
    spooler->SetJobState(job, Waiting());
    LetTheWatchRun(3);
    EXPECT_EQ(view->status, "Arquivo selecionado: b.zpl");
    spooler->SetJobState(job, Waiting("", true));
    EXPECT_EQ(StatusBecomes("Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t."),
              "Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t.");
}

// Several jobs are followed at once, each with its file and printer; a spooler that cannot be
// asked for a while loses no job.
TEST_F(FormTest, SeveralJobsAreFollowedAtOnce)
{
    Make({}, {5ms, 0ms});
    const std::uint32_t first = Print("primeira.zpl");
    view->printerText = "Zebra_ZD220";
    const std::uint32_t second = Print("segunda.zpl");
    ASSERT_NE(first, second);
    EXPECT_EQ(form->FollowedJobs(), 2u);

    spooler->SetReadsFail(true);
    spooler->SetJobState(first, Waiting("offline"));
    spooler->SetJobState(second, Waiting("", true));
    LetTheWatchRun(6);
    EXPECT_EQ(view->status, "Impresso com sucesso! 18 bytes enviados.");
    EXPECT_EQ(form->FollowedJobs(), 2u);
    spooler->SetReadsFail(false);
    EXPECT_EQ(StatusBecomes("Impressora pausada: a etiqueta aguarda na fila de Zebra_ZD220."),
              "Impressora pausada: a etiqueta aguarda na fila de Zebra_ZD220.")
        << "both texts came, the second job's last";

    spooler->SetJobState(first, {JobPhase::Completed, false, ""});
    EXPECT_EQ(StatusBecomes("Etiqueta primeira.zpl entregue à impressora Zebra_GK420t."),
              "Etiqueta primeira.zpl entregue à impressora Zebra_GK420t.");
    EXPECT_EQ(form->FollowedJobs(), 1u);
    spooler->SetJobState(second, {JobPhase::Cancelled, true, "job-canceled-by-user"});
    EXPECT_EQ(StatusBecomes("A etiqueta foi cancelada na fila de Zebra_ZD220: job-canceled-by-user."),
              "A etiqueta foi cancelada na fila de Zebra_ZD220: job-canceled-by-user.");
    EXPECT_EQ(form->FollowedJobs(), 0u);
}

// Closing the window while jobs are followed ends the watch at once, even when the spooler
// is never asked again.
TEST_F(FormTest, ClosingEndsTheWatch)
{
    Make({}, {1h, 0ms});
    Print("a.zpl");
    const auto start = std::chrono::steady_clock::now();
    form.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Winspool's job and printer bits, read as a job state and followed by the form: what the
// status line says for each.
TEST_F(FormTest, WindowsStatesAsTheStatusLineTellsThem)
{
    namespace ws = velmora::platform::winspool;
    const std::string ok = "Impresso com sucesso! 18 bytes enviados.";
    auto late = [](const std::string& reason) {
        return "A etiqueta ainda não chegou à impressora Zebra_GK420t: " + reason + ".";
    };
    struct Row {
        const char* name;
        ws::Reading reading;
        JobState state;
        std::string status;
    } rows[] = {
        {"spooling", {true, ws::kJobSpooling, "", 0}, {JobPhase::Waiting, false, ""}, ok},
        {"printing", {true, ws::kJobPrinting, "", 0}, {JobPhase::Printing, false, ""}, ok},
        {"queue paused", {true, 0, "", ws::kPrinterPaused},
         {JobPhase::Waiting, true, ""}, "Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t."},
        {"job offline", {true, ws::kJobOffline | ws::kJobError, "", 0},
         {JobPhase::Waiting, false, "offline, error"}, late("offline, error")},
        {"port monitor's own text", {true, ws::kJobPaperOut, "Sem etiquetas", ws::kPrinterPaperOut},
         {JobPhase::Waiting, false, "Sem etiquetas"}, late("Sem etiquetas")},
        {"printer door open", {true, ws::kJobPrinting, "", ws::kPrinterDoorOpen | ws::kPrinterError},
         {JobPhase::Printing, false, "door-open, error"}, late("door-open, error")},
        {"printer unreachable", {true, 0, "", ws::kPrinterNotAvailable | ws::kPrinterServerUnknown},
         {JobPhase::Waiting, false, "not-available, server-unknown"}, late("not-available, server-unknown")},
        {"offline twice said once", {true, ws::kJobOffline, "", ws::kPrinterOffline | ws::kPrinterPaperJam},
         {JobPhase::Waiting, false, "offline, paper-jam"}, late("offline, paper-jam")},
        {"job held", {true, ws::kJobPaused, "", 0}, {JobPhase::Waiting, false, "paused"}, late("paused")},
        {"deleted in the queue", {true, ws::kJobDeleting, "", 0}, {JobPhase::Cancelled, false, "deleting"},
         "A etiqueta foi cancelada na fila de Zebra_GK420t: deleting."},
        {"printed, then deleted", {true, ws::kJobPrinted | ws::kJobDeleting, "", 0},
         {JobPhase::Completed, false, ""}, ok},
        {"complete", {true, ws::kJobComplete, "", ws::kPrinterPaused}, {JobPhase::Completed, true, ""}, ok},
        {"left the queue", {false, 0, "", 0}, {JobPhase::Gone, false, ""}, ok},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const JobState state = ws::JobStateOf(r.reading);
        EXPECT_EQ(state.phase, r.state.phase);
        EXPECT_EQ(state.queuePaused, r.state.queuePaused);
        EXPECT_EQ(state.reason, r.state.reason);

        Make({}, {5ms, 0ms});
        spooler->SetJobState(101, state);
        Print("pedido.zpl");
        LetTheWatchRun(3);
        EXPECT_EQ(StatusBecomes(r.status), r.status);
    }
    // A job told as late that then leaves the queue was printed.
    Make({}, {5ms, 0ms});
    spooler->SetJobState(101, ws::JobStateOf({true, ws::kJobOffline, "", 0}));
    Print("pedido.zpl");
    EXPECT_EQ(StatusBecomes(late("offline")), late("offline"));
    spooler->SetJobState(101, ws::JobStateOf({false, 0, "", 0}));
    EXPECT_EQ(StatusBecomes("Etiqueta pedido.zpl entregue à impressora Zebra_GK420t."),
              "Etiqueta pedido.zpl entregue à impressora Zebra_GK420t.");
}
