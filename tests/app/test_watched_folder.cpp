// The watched folder through the form: files that arrive after the window opened print
// once, whole, once they are stable and no one writes them; temporary download names wait
// for their rename; the journal in the user's data folder keeps the same bytes from
// printing twice, across a restart; a folder that is missing is said once and watched
// when it appears.
#include "tests/app/batch_support.h"
#include "tests/support/recording_spooler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace rotulana::form;
using namespace rotulana::form::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testsupport::RecordingSpooler;
using velmora::testsupport::WriteFile;
using velmora::testsupport::ZipMember;

namespace {

// Records what the form asks the window to watch.
struct WatchingView : RecordingView {
    std::vector<std::string> watches;
    void WatchFolder(const std::string& path) override { watches.push_back(path); }
};

class WatchedFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path()
               / ("velmora-pasta-" + std::to_string(::getpid()) + "-"
                  + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "app");
        fs::create_directories(root / "dados");
        watched = root / "Downloads";
        fs::create_directories(watched);
        ::setenv("XDG_DATA_HOME", (root / "dados").c_str(), 1);
        WriteFile((root / "app" / "rotulana.ini").string(),
                  "[api]\r\nbase_url=\r\n[etiquetas]\r\npasta_monitorada=" + watched.string() + "\r\n");
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(root);
    }

    // Opens the window's form anew (a restart of the program).
    void Open()
    {
        form.reset();
        view = std::make_unique<WatchingView>();
        auto owned = std::make_unique<RecordingSpooler>();
        spooler = owned.get();
        form = std::make_unique<TFormMain>(*view, std::move(owned), TFormOptions{(root / "app").string(), {}, {}});
        form->FormCreate();
        ASSERT_EQ(form->WatchedFolder(), watched.string());
        if (!fs::exists(watched))
            return;
        // The window watches once the form has taken its first look: what arrives from
        // then on is new.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (view->watches.empty() && std::chrono::steady_clock::now() < until)
            WaitUntil(*view, *form, Is("-"), 20ms);
        ASSERT_EQ(view->watches, std::vector<std::string>{watched.string()});
    }
    std::string StatusBecomes(const std::function<bool(const std::string&)>& pred)
    {
        return WaitUntil(*view, *form, pred, 30s);
    }
    std::string Journal() const
    {
        return velmora::testsupport::ReadFile((root / "dados" / "rotulana" / "etiquetas-impressas.txt").string());
    }

    fs::path root, watched;
    std::unique_ptr<WatchingView> view;
    RecordingSpooler* spooler = nullptr;
    std::unique_ptr<TFormMain> form;
};

} // namespace

TEST_F(WatchedFolderTest, FileWrittenInChunksPrintsOnceWholeAndNotTheOneAlreadyThere)
{
    ASSERT_TRUE(WriteFile((watched / "antiga.zpl").string(), Format("antiga")));
    Open();
    const std::string label = Formats("lento", 10);
    {
        // Ten chunks over three seconds, the file open for writing all along.
        std::ofstream out(watched / "lento.txt", std::ios::binary);
        const std::size_t chunk = label.size() / 10 + 1;
        for (std::size_t at = 0; at < label.size(); at += chunk) {
            out.write(label.data() + at, static_cast<std::streamsize>(std::min(chunk, label.size() - at)));
            out.flush();
            std::this_thread::sleep_for(300ms); // the writer's pace, not a wait for the program
        }
    }
    const std::string printed = "Pasta monitorada: lento.txt impressa (10 etiquetas).";
    EXPECT_EQ(StatusBecomes(Is(printed)), printed);
    const auto sent = spooler->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, label);
    EXPECT_EQ(sent[0].docName, "lento.txt");
    EXPECT_EQ(sent[0].printer, "Zebra_GK420t");
    // The journal keeps the digest, the name and the time; never the label.
    EXPECT_NE(Journal().find(" lento.txt\n"), std::string::npos);
    EXPECT_EQ(Journal().find("lento-1"), std::string::npos);
}

TEST_F(WatchedFolderTest, DownloadRenamedFromItsTemporaryNamePrintsOnce)
{
    Open();
    const std::vector<ZipMember> members = ShopeeMembers();
    ASSERT_TRUE(velmora::testsupport::WriteZipFile(watched / "lote.zip.crdownload", members));
    ASSERT_TRUE(WriteFile((watched / "~$rascunho.txt").string(), Format("rascunho")));
    ASSERT_TRUE(WriteFile((watched / "x.part").string(), Format("parcial")));
    fs::rename(watched / "lote.zip.crdownload", watched / "lote.zip");
    const std::string printed = "Pasta monitorada: lote.zip impressa (20 etiquetas).";
    EXPECT_EQ(StatusBecomes(Is(printed)), printed);
    const auto sent = spooler->Sent();
    ASSERT_EQ(sent.size(), members.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].data, members[i].data);

    // A later file prints by itself: the temporary names were never taken.
    ASSERT_TRUE(WriteFile((watched / "depois.zpl").string(), Format("depois")));
    EXPECT_EQ(StatusBecomes(Is("Pasta monitorada: depois.zpl impressa (1 etiquetas).")),
              "Pasta monitorada: depois.zpl impressa (1 etiquetas).");
    EXPECT_EQ(spooler->Sent().size(), members.size() + 1);
}

TEST_F(WatchedFolderTest, SameBytesAgainAreNotPrintedNotEvenAfterARestart)
{
    Open();
    ASSERT_TRUE(WriteFile((watched / "pedido.zpl").string(), Format("uma vez")));
    EXPECT_EQ(StatusBecomes(Is("Pasta monitorada: pedido.zpl impressa (1 etiquetas).")),
              "Pasta monitorada: pedido.zpl impressa (1 etiquetas).");
    const auto again = [](const std::string& name) { return StartsWith(name + " já foi impressa em "); };
    // Saved again under another name, and over itself.
    for (const char* name : {"pedido (1).zpl", "pedido.zpl"}) {
        SCOPED_TRACE(name);
        fs::remove(watched / name);
        ASSERT_TRUE(WriteFile((watched / name).string(), Format("uma vez")));
        const std::string said = StatusBecomes(again(name));
        EXPECT_TRUE(again(name)(said)) << said;
        const std::string tail = ": F6 e F7 imprimem de novo.";
        EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << said;
    }
    EXPECT_EQ(spooler->Sent().size(), 1u);

    Open(); // a restart
    ASSERT_TRUE(WriteFile((watched / "pedido (2).zpl").string(), Format("uma vez")));
    EXPECT_TRUE(again("pedido (2).zpl")(StatusBecomes(again("pedido (2).zpl"))));
    // A ZIP prints only the label files not printed before, and counts the others.
    ASSERT_TRUE(velmora::testsupport::WriteZipFile(watched / "lote.zip",
                                                   {{"velha.zpl", Format("uma vez")}, {"nova.zpl", Format("nova")}}));
    const std::string printed
        = "Pasta monitorada: lote.zip impressa (1 etiquetas). 1 arquivos já impressos antes não foram repetidos.";
    EXPECT_EQ(StatusBecomes(Is(printed)), printed);
    ASSERT_EQ(spooler->Sent().size(), 1u);
    EXPECT_EQ(spooler->Sent()[0].data, Format("nova"));
}

TEST_F(WatchedFolderTest, JournalIsOnDiskBeforeTheJobAndARefusedJobPrintsAgainLater)
{
    Open();
    std::string journalAtSend;
    spooler->onSend = [&] { journalAtSend = Journal(); };
    spooler->failAt = velmora::platform::PrintStep::StartDocPrinter;
    ASSERT_TRUE(WriteFile((watched / "recusada.zpl").string(), Format("recusada")));
    const std::string failed = "Erro no trabalho 1 de 1 (recusada.zpl): Erro StartDocPrinter: falhou. 0 trabalhos já "
                               "enviados.";
    EXPECT_EQ(StatusBecomes(Is(failed)), failed);
    EXPECT_EQ(journalAtSend.rfind("P ", 0), 0u) << journalAtSend;
    EXPECT_NE(journalAtSend.find(" recusada.zpl\n"), std::string::npos);

    spooler->failAt = velmora::platform::PrintStep::None;
    fs::remove(watched / "recusada.zpl");
    ASSERT_TRUE(WriteFile((watched / "recusada.zpl").string(), Format("recusada")));
    EXPECT_EQ(StatusBecomes(Is("Pasta monitorada: recusada.zpl impressa (1 etiquetas).")),
              "Pasta monitorada: recusada.zpl impressa (1 etiquetas).");
}

TEST_F(WatchedFolderTest, MissingFolderIsSaidOnceAndWatchedWhenItAppears)
{
    fs::remove_all(watched);
    Open();
    const std::string missing = "Pasta monitorada indisponível: " + watched.string();
    EXPECT_TRUE(StartsWith(missing)(StatusBecomes(StartsWith(missing)))) << view->status;
    view->status = "outro texto";
    fs::create_directories(watched);
    const std::string back = "Pasta monitorada disponível de novo: " + watched.string();
    EXPECT_EQ(StatusBecomes(Is(back)), back);
    EXPECT_EQ(view->watches, std::vector<std::string>{watched.string()});
    ASSERT_TRUE(WriteFile((watched / "chegou.zpl").string(), Format("chegou")));
    EXPECT_EQ(StatusBecomes(Is("Pasta monitorada: chegou.zpl impressa (1 etiquetas).")),
              "Pasta monitorada: chegou.zpl impressa (1 etiquetas).");
    EXPECT_EQ(spooler->Sent().size(), 1u);
}

TEST(WatchedFolderRules, SettingAndNames)
{
    EXPECT_EQ(WatchedFolderSetting("\xEF\xBB\xBF[api]\npasta_monitorada=/nao\n[Etiquetas]\r\n; comentário\r\n"
                                   " Pasta_Monitorada = C:\\Users\\João\\Downloads ; e isto \r\n"),
              "C:\\Users\\João\\Downloads ; e isto");
    EXPECT_EQ(WatchedFolderSetting("[etiquetas]\npasta_monitorada=\"/tmp/com espaço\"\n"), "/tmp/com espaço");
    EXPECT_EQ(WatchedFolderSetting("[api]\nbase_url=x\n"), "");
    for (const char* name : {"a.zpl", "B.TXT", "lote.Zip"})
        EXPECT_TRUE(IsWatchedName(name)) << name;
    for (const char* name : {"lote.zip.crdownload", "a.txt.part", "a.tmp", "~$a.txt", "a.pdf", ".zip"})
        EXPECT_FALSE(IsWatchedName(name)) << name;
}
