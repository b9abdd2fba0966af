// F8 and the preview's model: the chosen file's labels go to the preview window, checked as
// the print command checks the file, and nothing reaches the spooler; the caption, counter
// and keys of the preview; the resolution setting.
#include "app/form/form_main.h"
#include "app/form/label_preview.h"
#include "tests/app/recording_view.h"
#include "tests/support/recording_spooler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace rotulana::form;
using velmora::testsupport::RecordingSpooler;
namespace fs = std::filesystem;

namespace {

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velmora-preview-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        view = std::make_unique<RecordingView>();
        auto s = std::make_unique<RecordingSpooler>();
        spooler = s.get();
        form = std::make_unique<TFormMain>(*view, std::move(s), TFormOptions{dir.string(), {}, {}});
        form->FormCreate();
        view->log.clear();
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(dir);
        unsetenv("ROTULANA_PREVIEW_DPMM");
    }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    fs::path dir;
    std::unique_ptr<RecordingView> view;
    RecordingSpooler* spooler = nullptr;
    std::unique_ptr<TFormMain> form;
};

} // namespace

TEST_F(PreviewTest, F8ShowsTheChosenFileAndSendsNothing)
{
    const std::string bytes = "^XA^FO10,10^GB50,50,50^FS^XZ\r\n^XA^FO10,10^A0N,30,30^FDdois^FS^XZ";
    view->file = Write("etiquetas.zpl", bytes);
    view->status = "antes";
    std::uint16_t key = kVkF8;
    form->FormKeyDown(key);
    EXPECT_EQ(key, 0);
    ASSERT_EQ(view->previews.size(), 1u);
    ASSERT_EQ(view->previews[0].size(), 1u);
    EXPECT_EQ(view->previews[0][0].name, "etiquetas.zpl");
    EXPECT_EQ(view->previews[0][0].bytes, bytes);
    EXPECT_EQ(view->previewDotsPerMm, 8);
    EXPECT_EQ(view->status, "antes");
    EXPECT_TRUE(spooler->Sent().empty());
    EXPECT_EQ(view->log, std::vector<std::string>{"Preview"});
    // held down: one preview, not one per repeat
    EXPECT_TRUE(form->PreviewKey(kVkF8, true));
    EXPECT_EQ(view->previews.size(), 1u);
}

TEST_F(PreviewTest, F8ShowsADroppedBatchInItsPrintOrder)
{
    const std::string first = Write("b.zpl", "^XA^FDb^FS^XZ");
    const std::string second = Write("a.txt", "^XA^FDa^FS^XZ^XA^FDa2^FS^XZ");
    Write("nota.pdf", "%PDF-1.4");
    form->FilesDropped({first, (dir / "nota.pdf").string(), second});
    form->PreviewLabels();
    ASSERT_EQ(view->previews.size(), 1u);
    ASSERT_EQ(view->previews[0].size(), 2u);
    EXPECT_EQ(view->previews[0][0].name, "b.zpl");
    EXPECT_EQ(view->previews[0][0].bytes, "^XA^FDb^FS^XZ");
    EXPECT_EQ(view->previews[0][1].name, "a.txt");
    EXPECT_EQ(view->previews[0][1].bytes, "^XA^FDa^FS^XZ^XA^FDa2^FS^XZ");
    EXPECT_TRUE(spooler->Sent().empty());
}

TEST_F(PreviewTest, F8ChecksTheFileAsPrintingDoes)
{
    Write("empty.zpl", "");
    struct Case {
        std::string file;
        const char* status;
    } cases[] = {
        {"", "Selecione um arquivo primeiro."},
        {(dir / "missing.zpl").string(), "Arquivo não encontrado."},
        {dir.string(), "Arquivo não encontrado."},
        {(dir / "empty.zpl").string(), "Arquivo vazio."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        view->file = c.file;
        form->PreviewLabels();
        EXPECT_EQ(view->status, c.status);
        EXPECT_TRUE(view->previews.empty());
    }
}

TEST_F(PreviewTest, ResolutionFromTheSettingOrTheEnvironment)
{
    EXPECT_EQ(PreviewDotsPerMm(dir.string()), 8);
    Write("rotulana.ini", "[api]\nbase_url=https://x\n[preview]\ndots_per_mm = 12\n");
    EXPECT_EQ(PreviewDotsPerMm(dir.string()), 12);
    setenv("ROTULANA_PREVIEW_DPMM", "24", 1);
    EXPECT_EQ(PreviewDotsPerMm(dir.string()), 24);
    setenv("ROTULANA_PREVIEW_DPMM", "7", 1);  // no such printer: the setting stands
    EXPECT_EQ(PreviewDotsPerMm(dir.string()), 12);
    Write("rotulana.ini", "[preview]\ndots_per_mm=300\n");
    EXPECT_EQ(PreviewDotsPerMm(dir.string()), 8);
    view->file = Write("a.zpl", "^XA^XZ");
    Write("rotulana.ini", "[preview]\ndots_per_mm=24\n");
    unsetenv("ROTULANA_PREVIEW_DPMM");
    form->PreviewLabels();
    EXPECT_EQ(view->previewDotsPerMm, 24);
}

TEST(LabelPreview, CaptionCounterAndKeys)
{
    TLabelPreview one({{"pedido.zpl", "^XA^PW400^XZ^XA^PW500^XZ"}}, 8);
    EXPECT_EQ(one.Caption(), "Visualizar etiquetas - pedido.zpl");

    TLabelPreview batch({{"a.zpl", "^XA^PW400^XZ^XA^PW500^XZ"}, {"b.txt", "^XA^PW600^XZ"}, {"c.txt", ""}}, 8);
    EXPECT_EQ(batch.Caption(), "Visualizar etiquetas - a.zpl e mais 2 arquivos");
    ASSERT_EQ(batch.Count(), 3);
    EXPECT_EQ(batch.CounterText(), "Etiqueta 1 de 3");
    EXPECT_EQ(batch.Current().image.width, 400);
    struct Step {
        std::uint16_t key;
        TLabelPreview::KeyResult result;
        int index;
        int width;
    } steps[] = {
        {kVkLeft, TLabelPreview::KeyResult::Moved, 0, 400},  // stays at the first
        {kVkRight, TLabelPreview::KeyResult::Moved, 1, 500},
        {kVkNext, TLabelPreview::KeyResult::Moved, 2, 600},
        {kVkDown, TLabelPreview::KeyResult::Moved, 2, 600},  // stays at the last
        {kVkPrior, TLabelPreview::KeyResult::Moved, 1, 500},
        {kVkUp, TLabelPreview::KeyResult::Moved, 0, 400},
        {kVkEnd, TLabelPreview::KeyResult::Moved, 2, 600},
        {kVkHome, TLabelPreview::KeyResult::Moved, 0, 400},
        {'A', TLabelPreview::KeyResult::Ignored, 0, 400},
        {kVkEscape, TLabelPreview::KeyResult::Close, 0, 400},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(batch.Key(s.key), s.result);
        EXPECT_EQ(batch.Index(), s.index);
        EXPECT_EQ(batch.Current().image.width, s.width);
        EXPECT_EQ(batch.CounterText(), "Etiqueta " + std::to_string(s.index + 1) + " de 3");
    }

    TLabelPreview none({{"texto.txt", "sem etiquetas"}}, 8);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(none.CounterText(), "Etiqueta 0 de 0");
    EXPECT_EQ(none.Current().image.width, 0);

    TLabelPreview fine({{"a.zpl", "^XA^XZ"}}, 12);
    EXPECT_EQ(fine.Current().image.width, 1219);  // 4 in at 12 dots/mm
}
