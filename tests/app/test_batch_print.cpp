// Batches printed through the form on a private CUPS: raw queues feed stand-in printers.
// Marketplace-shaped ZIPs arrive byte for byte, in order, one job per label file named
// after it; a queue that refuses the third job stops the batch there, and F7 goes on at
// the refused job without sending any job twice.
#include "tests/app/batch_support.h"
#include "tests/support/loopback.h"
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace rotulana::form;
using namespace rotulana::form::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testsupport::PrivateCups;
using velmora::testsupport::RawListener;
using velmora::testsupport::WriteFile;
using velmora::testsupport::WriteZipFile;

namespace {

// The titles of a queue's jobs, oldest first.
std::vector<std::string> JobTitles(const std::string& queue)
{
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::vector<std::pair<int, std::string>> byId;
    for (int i = 0; i < count; ++i)
        byId.emplace_back(jobs[i].id, jobs[i].title ? jobs[i].title : "");
    cupsFreeJobs(count, jobs);
    std::sort(byId.begin(), byId.end());
    std::vector<std::string> titles;
    for (auto& [id, title] : byId)
        titles.push_back(title);
    return titles;
}

class BatchCupsTest : public ::testing::Test {
protected:
    // extraConf: more cupsd.conf lines for this suite's scheduler.
    static void StartCups(const std::string& extraConf = "")
    {
        cups = new PrivateCups;
        std::string err;
        ASSERT_TRUE(cups->Start(err, extraConf)) << err;
    }
    static void TearDownTestSuite()
    {
        delete cups;
        cups = nullptr;
    }

    void SetUp() override
    {
        dir = fs::temp_directory_path()
              / ("velmora-lote-" + std::to_string(::getpid()) + "-"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string err;
        ASSERT_TRUE(printer.Start(err)) << err;
        queue = std::string("Zebra_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(cups->AddRawQueue(queue, printer.Port(), err)) << err;
        view = std::make_unique<RecordingView>();
        form = std::make_unique<TFormMain>(*view, velmora::platform::CreateSystemSpooler(),
                                           TFormOptions{dir.string(), {}, {}});
        form->FormCreate();
        const auto it = std::find(view->printers.begin(), view->printers.end(), queue);
        ASSERT_NE(it, view->printers.end());
        view->printerIndex = static_cast<int>(it - view->printers.begin());
        view->printerText = queue;
    }
    void TearDown() override
    {
        form.reset();
        fs::remove_all(dir);
    }

    std::string Path(const std::string& name) const { return (dir / name).string(); }

    static PrivateCups* cups;
    RawListener printer;
    std::string queue;
    fs::path dir;
    std::unique_ptr<RecordingView> view;
    std::unique_ptr<TFormMain> form;
};

PrivateCups* BatchCupsTest::cups = nullptr;

class BatchPrintTest : public BatchCupsTest {
protected:
    static void SetUpTestSuite() { StartCups(); }
};

// At most two active jobs per queue: a stopped queue then refuses the third.
class BatchRefusedJobTest : public BatchCupsTest {
protected:
    static void SetUpTestSuite() { StartCups("MaxJobsPerPrinter 2\n"); }
};

} // namespace

TEST_F(BatchPrintTest, MarketplaceZipsArriveWholeInOrderOneJobPerLabelFile)
{
    struct Case {
        const char* zip;
        std::vector<velmora::testsupport::ZipMember> members;
        std::string ready;
        std::vector<std::string> jobs; // names, in order
        int labels;
    };
    std::vector<std::string> shopeeNames;
    for (int i = 1; i <= 20; ++i)
        shopeeNames.push_back("pedido-" + std::to_string(100 + i) + ".txt");
    const Case cases[] = {
        {"Etiquetas Mercado Livre.zip",
         MercadoLivreMembers(),
         "50 etiquetas em 1 arquivos prontas para imprimir (F7). 1 arquivos ignorados (não são etiquetas ZPL): "
         "Etiquetas-ML.pdf",
         {"Etiquetas-ML.txt"},
         50},
        {"shopee-lote.zip", ShopeeMembers(), "20 etiquetas em 20 arquivos prontas para imprimir (F7).", shopeeNames,
         20},
    };
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        ASSERT_TRUE(WriteZipFile(dir / c.zip, c.members));
        form->FilesDropped({Path(c.zip)});
        EXPECT_EQ(view->status, c.ready);
        EXPECT_EQ(view->file, std::string(c.zip) + " (1 arquivo)");
        std::uint64_t bytes = 0;
        std::vector<std::string> expected;
        for (const auto& m : c.members)
            if (m.name.size() > 4 && m.name.compare(m.name.size() - 4, 4, ".txt") == 0) {
                expected.push_back(m.data);
                bytes += m.data.size();
            }
        ASSERT_EQ(form->BatchFiles().size(), expected.size());

        form->btnPrintClick();
        const std::string done = "Impresso com sucesso! " + std::to_string(c.labels) + " etiquetas em "
                                 + std::to_string(expected.size()) + " trabalhos, " + std::to_string(bytes)
                                 + " bytes enviados.";
        EXPECT_EQ(WaitUntil(*view, *form, Is(done), 60s), done);
        ASSERT_TRUE(printer.WaitForJobs(before + expected.size(), 60s));
        const std::vector<std::string> got = printer.Jobs();
        ASSERT_EQ(got.size(), before + expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(got[before + i], expected[i]) << "job " << i + 1;
        const std::vector<std::string> titles = JobTitles(queue);
        ASSERT_EQ(titles.size(), before + c.jobs.size());
        EXPECT_EQ(std::vector<std::string>(titles.begin() + before, titles.end()), c.jobs);
        before = got.size();
    }
}

TEST_F(BatchPrintTest, SeveralDroppedFilesPrintInDropOrderWhileTheWindowKeepsWorking)
{
    ASSERT_TRUE(WriteFile(Path("b.zpl"), Format("B")));
    ASSERT_TRUE(WriteZipFile(dir / "a.zip", {{"a1.zpl", Format("A1")}, {"foto.png", "\x89PNG\r\n"}}));
    ASSERT_TRUE(WriteFile(Path("sem-extensao"), "\r\n  ~JA^XA^FDsem^FS^XZ"));
    ASSERT_TRUE(WriteFile(Path("nota.pdf"), "%PDF-1.4"));
    form->FilesDropped({Path("b.zpl"), Path("a.zip"), Path("sem-extensao"), Path("nota.pdf")});
    EXPECT_EQ(view->status, "3 etiquetas em 3 arquivos prontas para imprimir (F7). 2 arquivos ignorados (não são "
                            "etiquetas ZPL): foto.png, nota.pdf");
    EXPECT_EQ(view->file, "b.zpl (4 arquivos)");

    form->btnPrintClick();
    // The print runs off the window's thread: F7 again meanwhile queues nothing more.
    form->btnPrintClick();
    const std::string progress = WaitUntil(*view, *form, StartsWith("Imprimindo "), 30s);
    EXPECT_TRUE(progress.rfind("Imprimindo ", 0) == 0 || progress.rfind("Impresso com sucesso!", 0) == 0) << progress;
    const std::uint64_t bytes = Format("B").size() + Format("A1").size() + 22;
    const std::string done
        = "Impresso com sucesso! 3 etiquetas em 3 trabalhos, " + std::to_string(bytes) + " bytes enviados.";
    EXPECT_EQ(WaitUntil(*view, *form, Is(done), 60s), done);
    ASSERT_TRUE(printer.WaitForJobs(3, 60s));
    EXPECT_EQ(printer.Jobs(), (std::vector<std::string>{Format("B"), Format("A1"), "\r\n  ~JA^XA^FDsem^FS^XZ"}));
    EXPECT_EQ(JobTitles(queue), (std::vector<std::string>{"b.zpl", "a1.zpl", "sem-extensao"}));
    // Every job is followed as a single print is, until CUPS ends it.
    for (int i = 0; i < 300 && form->FollowedJobs() > 0; ++i)
        WaitUntil(*view, *form, Is("-"), 100ms);
    EXPECT_EQ(form->FollowedJobs(), 0u);
    EXPECT_EQ(form->BatchesPrinting(), 0u);

    // F6 chooses one file again: F7 prints that file alone, as before.
    const std::string single = Path("b.zpl");
    view->dialogAnswer = single;
    form->btnSelectFileClick();
    EXPECT_TRUE(form->BatchFiles().empty());
    form->btnPrintClick();
    EXPECT_EQ(view->status, "Impresso com sucesso! " + std::to_string(Format("B").size()) + " bytes enviados.");
    ASSERT_TRUE(printer.WaitForJobs(4, 60s));
    EXPECT_EQ(JobTitles(queue).back(), "Etiqueta Zebra Shopee");
}

TEST_F(BatchRefusedJobTest, ThirdJobRefusedStopsTheBatchAndF7GoesOnWithoutRepeats)
{
    std::vector<std::string> paths, labels;
    for (int i = 1; i <= 4; ++i) {
        labels.push_back(Format("R" + std::to_string(i)));
        paths.push_back(Path("etiqueta-" + std::to_string(i) + ".zpl"));
        ASSERT_TRUE(WriteFile(paths.back(), labels.back()));
    }
    // The printer does not answer yet: jobs 1-2 stay active in the queue.
    std::string err;
    const int port = velmora::testsupport::UnusedLoopbackPort();
    const std::string deaf = queue + "_Surda";
    ASSERT_TRUE(cups->AddRawQueue(deaf, port, err)) << err;
    view->printers.push_back(deaf);
    view->printerIndex = static_cast<int>(view->printers.size() - 1);
    view->printerText = deaf;
    form->FilesDropped(paths);
    EXPECT_EQ(view->status, "4 etiquetas em 4 arquivos prontas para imprimir (F7).");
    form->btnPrintClick();
    const std::string failed
        = WaitUntil(*view, *form, StartsWith("Erro no trabalho 3 de 4 (etiqueta-3.zpl): Erro StartDocPrinter: "), 60s);
    EXPECT_TRUE(failed.rfind("Erro no trabalho 3 de 4 (etiqueta-3.zpl): Erro StartDocPrinter: ", 0) == 0) << failed;
    EXPECT_TRUE(failed.size() > 27 && failed.compare(failed.size() - 27, 27, ". 2 trabalhos já enviados.") == 0)
        << failed;
    for (int i = 0; i < 100 && form->BatchesPrinting() > 0; ++i)
        WaitUntil(*view, *form, Is("-"), 50ms);
    EXPECT_EQ(form->BatchesPrinting(), 0u);
    EXPECT_EQ(JobTitles(deaf), (std::vector<std::string>{"etiqueta-1.zpl", "etiqueta-2.zpl"}));

    RawListener late;
    ASSERT_TRUE(late.Start(err, port)) << err;
    ASSERT_TRUE(late.WaitForJobs(2, 90s));
    // The two sent jobs leave the queue before it takes more.
    for (int i = 0; i < 600; ++i) {
        cups_job_t* jobs = nullptr;
        const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, deaf.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(active, jobs);
        if (active == 0)
            break;
        WaitUntil(*view, *form, Is("-"), 100ms);
    }
    form->btnPrintClick();
    // Two jobs again: the queue's limit of active jobs is not what is tested here.
    const std::uint64_t rest = labels[2].size() + labels[3].size();
    const std::string done
        = "Impresso com sucesso! 2 etiquetas em 2 trabalhos, " + std::to_string(rest) + " bytes enviados.";
    EXPECT_EQ(WaitUntil(*view, *form, Is(done), 60s), done);
    ASSERT_TRUE(late.WaitForJobs(4, 90s));
    EXPECT_EQ(late.Jobs(), labels);
    EXPECT_EQ(JobTitles(deaf),
              (std::vector<std::string>{"etiqueta-1.zpl", "etiqueta-2.zpl", "etiqueta-3.zpl", "etiqueta-4.zpl"}));
}
