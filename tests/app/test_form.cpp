// TFormMain without a toolkit: the print checks in their order, the spooler's failure
// table with its clean-ups, the busy cursor, the file choice, the key table and the
// printer list, against a view and a spooler that record every call.
#include "drawing.h"
#include "form_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

using namespace rotulana::form;
using velmora::platform::PrinterHandle;
namespace fs = std::filesystem;

namespace {

class RecordingSpooler : public velmora::platform::Spooler {
public:
    RecordingSpooler(std::vector<std::string>& log, const bool& busy) : m_log(log), m_busy(busy) {}
    std::vector<std::string> printers{"Zebra_GK420t", "Zebra_ZD220"};
    bool enumOk = true;
    std::string failAt;                    // the step that fails, with "falhou" as its text
    std::optional<std::uint32_t> written;  // what the write reports as taken
    std::vector<bool> busyAtCall;          // hourglass shown at each job call
    std::string openedName;
    std::string data;

    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names = enumOk ? printers : std::vector<std::string>{"half"};
        err = enumOk ? "" : "falhou";
        return enumOk;
    }
    bool OpenPrinter(const std::string& name, PrinterHandle& h, std::string& err) override
    {
        openedName = name;
        h = 42;
        return Step("OpenPrinter", err);
    }
    std::uint32_t StartDocPrinter(PrinterHandle h, const std::string& doc, const std::string& type,
                                  std::string& err) override
    {
        return h == 42 && doc == "Etiqueta Zebra Shopee" && type == "RAW" && Step("StartDocPrinter", err) ? 7 : 0;
    }
    bool StartPagePrinter(PrinterHandle, std::string& err) override { return Step("StartPagePrinter", err); }
    bool WritePrinter(PrinterHandle, const std::uint8_t* p, std::uint32_t size, std::uint32_t& done,
                      std::string& err) override
    {
        data.assign(reinterpret_cast<const char*>(p), size);
        done = written.value_or(size);
        return Step("WritePrinter", err);
    }
    void EndPagePrinter(PrinterHandle) override { Record("EndPagePrinter"); }
    void EndDocPrinter(PrinterHandle) override { Record("EndDocPrinter"); }
    void AbortPrinter(PrinterHandle) override { Record("AbortPrinter"); }
    void ClosePrinter(PrinterHandle) override { Record("ClosePrinter"); }

private:
    void Record(const std::string& call)
    {
        m_log.push_back(call);
        busyAtCall.push_back(m_busy);
    }
    bool Step(const std::string& call, std::string& err)
    {
        Record(call);
        if (failAt != call)
            return true;
        err = "falhou";
        return false;
    }
    std::vector<std::string>& m_log;
    const bool& m_busy;
};

// A view that keeps the controls' state and logs what the form asks of it.
class RecordingView : public TFormView {
public:
    std::vector<std::string> log;
    std::string file, status = "Pronto.", printerText;
    std::vector<std::string> printers;
    int printerIndex = -1;
    bool busy = false, printEnabled = true, selectEnabled = true;
    std::optional<std::string> dialogAnswer;
    struct Box {
        std::string title, text;
        int flags;
    };
    std::vector<Box> boxes;

    std::string FileText() const override { return file; }
    void SetFileText(const std::string& t) override { file = t; }
    void SetStatusText(const std::string& t) override { status = t; }
    void SetPrinters(const std::vector<std::string>& names) override
    {
        printers = names;
        printerIndex = names.empty() ? -1 : 0;
        printerText = names.empty() ? "" : names[0];
    }
    int PrinterIndex() const override { return printerIndex; }
    std::string PrinterText() const override { return printerText; }
    bool ButtonEnabled(TControlId b) const override
    {
        return b == TControlId::btnPrint ? printEnabled : selectEnabled;
    }
    void FocusNextControl() override { log.push_back("FocusNext"); }
    std::optional<std::string> RunOpenDialog() override
    {
        log.push_back("Dialog");
        return dialogAnswer;
    }
    void SetBusyCursor(bool b) override
    {
        busy = b;
        log.push_back(b ? "Busy" : "Idle");
    }
    void ShowMessageBox(const std::string& t, const std::string& x, int f) override { boxes.push_back({t, x, f}); }
    void Terminate() override { log.push_back("Terminate"); }
};

class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velmora-form-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Make();
    }
    void TearDown() override { fs::remove_all(dir); }

    void Make(std::function<void(RecordingSpooler&)> setup = {})
    {
        view = std::make_unique<RecordingView>();
        auto s = std::make_unique<RecordingSpooler>(view->log, view->busy);
        if (setup)
            setup(*s);
        spooler = s.get();
        form = std::make_unique<TFormMain>(*view, std::move(s), TFormOptions{dir.string(), {}});
        form->FormCreate();
    }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    std::vector<std::string> JobCalls() const
    {
        std::vector<std::string> out;
        for (const auto& c : view->log)
            if (c != "Busy" && c != "Idle")
                out.push_back(c);
        return out;
    }

    fs::path dir;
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

TEST_F(FormTest, SpoolerFailuresCleanUpInOrderUnderTheHourglass)
{
    std::string bytes;
    for (int i = 0; i < 1234; ++i)
        bytes.push_back(static_cast<char>(i % 256));
    const std::vector<std::string> open{"OpenPrinter"}, doc{"OpenPrinter", "StartDocPrinter"},
        page{"OpenPrinter", "StartDocPrinter", "StartPagePrinter"},
        write{"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string failAt, status;
        std::vector<std::string> calls;
    } cases[] = {
        {"OpenPrinter", "Erro ao abrir impressora: falhou", open},
        {"StartDocPrinter", "Erro StartDocPrinter: falhou", with(doc, {"ClosePrinter"})},
        {"StartPagePrinter", "Erro StartPagePrinter: falhou", with(page, {"EndDocPrinter", "ClosePrinter"})},
        {"WritePrinter", "Erro WritePrinter: falhou", with(write, {"EndDocPrinter", "ClosePrinter"})},
        {"partial", "Erro WritePrinter: o spooler aceitou apenas 1000 de 1234 bytes.",
         with(write, {"AbortPrinter", "ClosePrinter"})}, // a cut label never reaches the printer
        {"", "Impresso com sucesso! 1234 bytes enviados.",
         with(write, {"EndPagePrinter", "EndDocPrinter", "ClosePrinter"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        Make([&](RecordingSpooler& s) {
            s.failAt = c.failAt;
            if (c.failAt == "partial")
                s.written = 1000;
        });
        view->file = Write("pedido 123.zpl", bytes);
        form->btnPrintClick();
        EXPECT_EQ(view->status, c.status);
        EXPECT_EQ(JobCalls(), c.calls);
        // The hourglass covers the whole job and only the job.
        EXPECT_EQ(view->log.front(), "Busy");
        EXPECT_EQ(view->log.back(), "Idle");
        EXPECT_EQ(std::count(spooler->busyAtCall.begin(), spooler->busyAtCall.end(), false), 0);
        EXPECT_EQ(spooler->openedName, "Zebra_GK420t");
        if (std::find(c.calls.begin(), c.calls.end(), "WritePrinter") != c.calls.end()) {
            EXPECT_EQ(spooler->data, bytes);
        }
    }
}

TEST_F(FormTest, PrintsTheTypedNameAndEachPressIsAJob)
{
    view->file = Write("a.zpl", "^XA^FDolá^FS^XZ\r\n");
    view->printerText = "Zebra_Typed"; // typed over the list's text; the selection stays
    form->btnPrintClick();
    EXPECT_EQ(spooler->openedName, "Zebra_Typed");
    form->btnPrintClick();
    EXPECT_EQ(std::count(view->log.begin(), view->log.end(), "OpenPrinter"), 2);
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
        {kVkF7, true, true, 0,
         {"Busy", "OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter",
          "EndDocPrinter", "ClosePrinter", "Idle"}},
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

TEST(FormPieces, MessageBoxFlagsByKind)
{
    const std::pair<int, int> table[] = {{0, 0x40}, {1, 0x30}, {2, 0x10}, {3, 0x20}, {7, 0x40}, {-1, 0x40}};
    for (auto [kind, flags] : table)
        EXPECT_EQ(MessageBoxFlagsFor(kind), flags) << kind;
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
