// Hostile and damaged ZIPs dropped on the form are refused whole: nothing of them is
// selected, and nothing reaches the spooler. Label detection and counting.
#include "tests/app/batch_support.h"
#include "tests/support/recording_spooler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace rotulana::form;
using namespace rotulana::form::test;
namespace fs = std::filesystem;
using velmora::testsupport::BuildZip;
using velmora::testsupport::RecordingSpooler;
using velmora::testsupport::WriteFile;
using velmora::testsupport::ZipMember;

namespace {

class BatchZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("velmora-zip-hostil-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto owned = std::make_unique<RecordingSpooler>();
        spooler = owned.get();
        form = std::make_unique<TFormMain>(view, std::move(owned), TFormOptions{dir.string(), {}, {}});
        form->FormCreate();
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(dir);
    }

    RecordingView view;
    RecordingSpooler* spooler = nullptr;
    std::unique_ptr<TFormMain> form;
    fs::path dir;
};

// A valid archive whose central directory is then broken in place.
std::string DamagedDirectory()
{
    std::string zip = BuildZip({{"a.txt", Format("A")}, {"b.txt", Format("B")}});
    const std::size_t cd = zip.rfind(std::string("PK\x01\x02", 4));
    zip[cd + 28] = '\xFF'; // the second entry's name length runs past the directory
    return zip;
}

std::string ManyMembers(std::size_t count)
{
    std::vector<ZipMember> members;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        members.push_back({std::to_string(i) + ".txt", "^XA^XZ", 0});
    // ZIP64: the classic end record counts 65535 members at most.
    return BuildZip(members, {true});
}

} // namespace

TEST_F(BatchZipTest, HostileZipIsRefusedWholeAndNothingIsSent)
{
    ZipMember bomb{"bomba.txt", std::string(16u << 20, '\0')};
    ZipMember lying{"mente.txt", std::string(4u << 20, '^'), 8};
    lying.declaredSize = 100; // the directory announces far less than the data holds
    ZipMember badCrc{"b.txt", Format("B")};
    badCrc.badCrc = true;
    const struct Case {
        const char* what;
        std::string zip;
        std::string reason; // what follows "Arquivo ZIP recusado: hostil.zip: "
    } cases[] = {
        {"dot-dot", BuildZip({{"ok.txt", Format("ok")}, {"../../fora.txt", Format("fora")}}),
         "nome de item recusado no pacote (fora da pasta ou ambíguo): \"../../fora.txt\""},
        {"absolute", BuildZip({{"/etc/etiqueta.txt", Format("abs")}}),
         "nome de item absoluto no pacote: \"/etc/etiqueta.txt\""},
        {"bomb", BuildZip({{"ok.txt", Format("ok")}, bomb}), "taxa de compressão suspeita (bomba ZIP): \"bomba.txt\""},
        {"lying size", BuildZip({{"ok.txt", Format("ok")}, lying}), "Invalid CRC checksum while unzipping mente.txt."},
        {"100,000 members", ManyMembers(100000), "itens demais no arquivo (100000; no máximo 10000)"},
        {"damaged directory", DamagedDirectory(), "Corrupt ZIP file " + (dir / "hostil.zip").string() + "."},
        {"bad CRC after a good label", BuildZip({{"a.txt", Format("A")}, badCrc}),
         "Invalid CRC checksum while unzipping b.txt."},
    };
    ASSERT_TRUE(WriteFile((dir / "bom.zpl").string(), Format("bom")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good batch selected first: the refused drop replaces it with nothing.
        form->FilesDropped({(dir / "bom.zpl").string()});
        ASSERT_EQ(form->BatchFiles().size(), 1u);
        ASSERT_TRUE(WriteFile((dir / "hostil.zip").string(), c.zip));
        form->FilesDropped({(dir / "bom.zpl").string(), (dir / "hostil.zip").string()});
        EXPECT_EQ(view.status, "Arquivo ZIP recusado: hostil.zip: " + c.reason);
        EXPECT_TRUE(form->BatchFiles().empty());
        EXPECT_EQ(view.file, "");
        form->btnPrintClick();
        EXPECT_EQ(view.status, "Selecione um arquivo primeiro.");
    }
    EXPECT_TRUE(spooler->Sent().empty());
}

TEST_F(BatchZipTest, WhatIsALabelAndHowManyFormatsItHolds)
{
    const struct Case {
        const char* name;
        std::string bytes;
        bool label;
        int formats;
    } cases[] = {
        {"a.zpl", "qualquer coisa", true, 0},
        {"B.TXT", "^XA^FDum^FS^XZ^XA^FDdois^FS^XZ", true, 2},
        {"sem-nome", " \t\r\n^xa^fdminúsculas^fs^xz", true, 1},
        {"til", "~DGR:LOGO.GRF,4,1,FF00FF00\r\n^XA^XGR:LOGO.GRF^FS^XZ", true, 1},
        {"bom.dat", "\xEF\xBB\xBF^XA^XZ", true, 1},
        {"aberto.dat", "^XA^FDsem fim", true, 0},
        {"foto.png", "\x89PNG\r\n\x1A\n", false, 0},
        {"interno.zip", BuildZip({{"dentro.txt", Format("dentro")}}), false, 0},
    };
    std::vector<ZipMember> members;
    for (const Case& c : cases)
        members.push_back({c.name, c.bytes});
    ASSERT_TRUE(velmora::testsupport::WriteZipFile(dir / "tipos.zip", members));
    form->FilesDropped({(dir / "tipos.zip").string()});
    const auto& files = form->BatchFiles();
    std::size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsLabelName(c.name)
                      || LooksLikeZpl(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.label && std::string(c.name) != "interno.zip");
        if (!c.label)
            continue;
        ASSERT_LT(next, files.size());
        EXPECT_EQ(files[next].name, c.name);
        EXPECT_EQ(std::string(files[next].bytes.begin(), files[next].bytes.end()), c.bytes);
        EXPECT_EQ(files[next].labels, c.formats);
        ++next;
    }
    EXPECT_EQ(next, files.size());
    // A ZIP inside the ZIP is skipped and named, as is the picture.
    EXPECT_EQ(view.status, "5 etiquetas em 6 arquivos prontas para imprimir (F7). 2 arquivos ignorados (não são "
                           "etiquetas ZPL): foto.png, interno.zip");
}

TEST_F(BatchZipTest, DropWithoutLabelsOrUnreadableSelectsNothing)
{
    ASSERT_TRUE(WriteFile((dir / "nota.pdf").string(), "%PDF-1.4"));
    form->FilesDropped({(dir / "nota.pdf").string()});
    EXPECT_EQ(view.status, "1 arquivos ignorados (não são etiquetas ZPL): nota.pdf");
    EXPECT_TRUE(form->BatchFiles().empty());
    // An unrelated archive: its names are not all listed on the status line.
    std::vector<ZipMember> photos;
    for (int i = 1; i <= 12; ++i)
        photos.push_back({"foto" + std::to_string(i) + ".jpg", "\xFF\xD8\xFF"});
    ASSERT_TRUE(velmora::testsupport::WriteZipFile(dir / "fotos.zip", photos));
    form->FilesDropped({(dir / "fotos.zip").string()});
    EXPECT_EQ(view.status, "12 arquivos ignorados (não são etiquetas ZPL): foto1.jpg, foto2.jpg, foto3.jpg, foto4.jpg, "
                           "foto5.jpg, foto6.jpg, foto7.jpg, foto8.jpg, foto9.jpg, foto10.jpg, ...");
    form->FilesDropped({(dir / "sumiu.zpl").string()});
    EXPECT_EQ(view.status.rfind("Erro ao ler arquivo: Unable to open file \"", 0), 0u) << view.status;
    form->btnPrintClick();
    EXPECT_EQ(view.status, "Selecione um arquivo primeiro.");
    EXPECT_TRUE(spooler->Sent().empty());
}

TEST_F(BatchZipTest, EveryJobOfABatchIsFollowedAsASinglePrintIs)
{
    ASSERT_TRUE(WriteFile((dir / "a.zpl").string(), Format("A")));
    ASSERT_TRUE(
        velmora::testsupport::WriteZipFile(dir / "b.zip", {{"b1.txt", Format("B1")}, {"b2.txt", Format("B2")}}));
    form->FilesDropped({(dir / "a.zpl").string(), (dir / "b.zip").string()});
    form->btnPrintClick();
    const std::uint64_t bytes = Format("A").size() + Format("B1").size() + Format("B2").size();
    const std::string done
        = "Impresso com sucesso! 3 etiquetas em 3 trabalhos, " + std::to_string(bytes) + " bytes enviados.";
    EXPECT_EQ(WaitUntil(view, *form, Is(done), std::chrono::seconds(30)), done);
    // The recording spooler's jobs wait in its queue: each is still being followed.
    EXPECT_EQ(form->FollowedJobs(), 3u);
    const auto sent = spooler->Sent();
    ASSERT_EQ(sent.size(), 3u);
    spooler->SetJobState(sent[1].jobId, {velmora::platform::JobPhase::Waiting, true, ""});
    const std::string paused = "Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t.";
    EXPECT_EQ(WaitUntil(view, *form, Is(paused), std::chrono::seconds(30)), paused);
    spooler->SetJobState(sent[1].jobId, {velmora::platform::JobPhase::Completed, false, ""});
    const std::string delivered = "Etiqueta b1.txt entregue à impressora Zebra_GK420t.";
    EXPECT_EQ(WaitUntil(view, *form, Is(delivered), std::chrono::seconds(30)), delivered);
}
