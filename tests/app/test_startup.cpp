// The start-up sequence with the window offscreen, a local HTTPS vendor API, the boxes
// answered by the test and a stand-in updater beside the program.
#include "tests/support/vendor_answers.h"
#include "app/qt/message_box.h"
#include "tests/support/test_ca.h"
#include "app/qt/form_window.h"
#include "service/update_check.h"
#include "package/update_state.h"
#include "updater/journal.h"
#include "updater/report.h"

#include <QComboBox>
#include <QLabel>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace rotulana::qt;
using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

class NoPrinters : public velmora::platform::Spooler {
public:
    std::string listingError; // EnumPrinters fails with it when set
    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names.clear();
        err = listingError;
        return listingError.empty();
    }
    velmora::platform::RawJobResult SendRawJob(const std::string&, const std::string&, const std::uint8_t*,
                                               std::uint32_t) override
    {
        return {velmora::platform::PrintStep::OpenPrinter, "no printer", 0, 0};
    }
    bool ReadJobState(const std::string&, std::uint32_t, velmora::platform::JobState&, std::string&) override
    {
        return false;
    }
};

// What fn wrote to the standard error.
template <class Fn>
std::string StandardErrorOf(Fn fn)
{
    char name[] = "/tmp/velmora-stderr.XXXXXX";
    const int file = ::mkstemp(name);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(name);
    return text;
}

struct Box {
    QString title, text;
    int flags;
};

const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QString kTitle = QString::fromUtf8("\xF0\x9F\x93\xA9 Mensagens");

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

    std::string dir;
    TestCa ca;
    std::unique_ptr<TestHttpsServer> server;
    std::string updateReply, messagesReply;
    QList<Box> boxes;
    int terminated = 0;

    std::unique_ptr<TFormMainWindow> MakeForm(const std::string& listingError = "")
    {
        TFormOptions options;
        options.appDir = QString::fromStdString(dir + "/app");
        options.net = {1000, 1000, 16};
        options.terminate = [this] { ++terminated; };
        auto spooler = std::make_unique<NoPrinters>();
        spooler->listingError = listingError;
        return std::make_unique<TFormMainWindow>(std::move(spooler), options);
    }
    std::vector<HttpRequestRecord> Requests(const std::string& target)
    {
        std::vector<HttpRequestRecord> out;
        for (auto& r : server->Requests())
            if (r.target == "/v1" + target)
                out.push_back(r);
        return out;
    }
    void WriteUpdater()
    {
        const std::string path = dir + "/app/VelmoraUpdater";
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                               "mv \"$0.tmp\" \"$0.args\"\n";
        ::chmod(path.c_str(), 0755);
    }

private slots:
    void initTestCase()
    {
        char tmpl[] = "/tmp/velmora-start.XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string err;
        QVERIFY2(ca.Create(dir, err), err.c_str());
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(ca.caBundle));
        qputenv("ROTULANA_APP_KEY", kKey);
    }
    void cleanupTestCase()
    {
        server.reset();
        fs::remove_all(dir);
    }
    void init()
    {
        fs::remove_all(dir + "/app");
        fs::create_directories(dir + "/app");
        boxes.clear();
        terminated = 0;
        updateReply = "{\"tem_atualizacao\":false}";
        messagesReply = "{\"ok\":true}";
        SetMessageBoxHandler([this](const QString& t, const QString& x, int f) { boxes << Box{t, x, f}; });
        server = std::make_unique<TestHttpsServer>(ca.server, StartupVendorAnswers(updateReply, messagesReply));
        std::string err;
        QVERIFY2(server->Start(err), err.c_str());
        qputenv("ROTULANA_API_BASE", QByteArray::fromStdString(server->Url("/v1")));
    }
    void cleanup() { SetMessageBoxHandler({}); }

    void messagesShownInOneBoxThenMarkedRead()
    {
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":5,\"mensagem\":\"Olá\"},{\"mensagem\":\"\"},"
                        "{\"id\":9,\"mensagem\":\"Segunda linha\"}]}";
        auto form = MakeForm();
        form->show();
        // The sequence starts by itself once the window has been painted.
        QTRY_COMPARE(Requests("/mensagem_lida.php").size(), size_t(1));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, kTitle);
        QCOMPARE(boxes[0].text, QString::fromUtf8("- Olá\r\n- \r\n- Segunda linha\r\n"));
        QCOMPARE(boxes[0].flags, 0x40);
        QCOMPARE(Requests("/mensagem_lida.php")[0].body,
                 std::string("{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"") + form->Identity().Codigo
                     + "\",\"ids\":[5,0,9]}");
        QCOMPARE(form->Identity().AppKey, std::string(kKey));
        QCOMPARE(form->Identity().ApiBase, server->Url("/v1"));
        QTest::qWait(200);
        QCOMPARE(Requests("/atualizacao.php").size(), size_t(1)); // once per show
        QCOMPARE(terminated, 0);
        QCOMPARE(form->lblStatus->text(), QString("Pronto."));
    }

    void updateHandsOverAndEnds()
    {
        WriteUpdater();
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p 1.zip\","
                      "\"mensagem\":\"Vamos atualizar.\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":1,\"mensagem\":\"não deve aparecer\"}]}";
        auto form = MakeForm();
        form->FormShow(form.get());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, kTitle);
        QCOMPARE(boxes[0].text, QString("Vamos atualizar."));
        QCOMPARE(terminated, 1);
        QVERIFY(Requests("/mensagens.php").empty());

        const std::string args = dir + "/app/VelmoraUpdater.args";
        QTRY_VERIFY(fs::exists(args));
        std::ifstream in(args);
        QStringList got;
        for (std::string line; std::getline(in, line);)
            got << QString::fromStdString(line);
        QCOMPARE(got, (QStringList{"--api=" + QString::fromStdString(server->Url("/v1")), QString("--key=") + kKey,
                                   "--tipo=ETQ_ROTULANA",
                                   "--codigo=" + QString::fromStdString(form->Identity().Codigo),
                                   "--update_id=12", "--url=https://cdn.example/p 1.zip", "--exe=rotulana"}));
    }

    void missingUpdaterShowsErrorThenMessages()
    {
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":3,\"zip_url\":\"https://cdn.example/p.zip\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        auto form = MakeForm();
        form->FormShow(form.get());
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0].text, QString::fromUtf8("Atualização disponível. O sistema será fechado para atualizar."));
        QCOMPARE(boxes[1].title, QString("Erro!"));
        QCOMPARE(boxes[1].text,
                 QString::fromStdString("Falha ao iniciar updater: Updater não encontrado: " + dir + "/app/VelmoraUpdater"));
        QCOMPARE(boxes[1].flags, 0x10);
        QCOMPARE(boxes[2].text, QString("- Oi\r\n"));
        QCOMPARE(terminated, 0);
        QCOMPARE(Requests("/mensagem_lida.php").size(), size_t(1));
    }

    // After kMaxFailedRuns failed runs of the same update (counted by the updater in the
    // application folder) the program neither announces it nor hands over: the messages
    // follow. A newer update is offered again.
    void updateThatFailedThreeTimesIsNotOfferedAgain()
    {
        WriteUpdater();
        const std::string app = dir + "/app";
        std::string err;
        for (int i = 0; i < velmora::package::kMaxFailedRuns; ++i)
            QVERIFY2(velmora::package::RecordFailedRun(app, 12, false, err), err.c_str());
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p.zip\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        auto form = MakeForm();
        form->FormShow(form.get());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("- Oi\r\n"));
        QCOMPARE(terminated, 0);
        QVERIFY(!fs::exists(app + "/VelmoraUpdater.args"));
        QCOMPARE(Requests("/mensagem_lida.php").size(), size_t(1));

        boxes.clear();
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":13,\"zip_url\":\"https://cdn.example/p.zip\"}";
        form->FormShow(form.get());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString::fromUtf8(rotulana::service::kDefaultUpdateMessage));
        QCOMPARE(terminated, 1);
        QTRY_VERIFY(fs::exists(app + "/VelmoraUpdater.args"));
    }

    // The three failures stop the hand-over for a day only, unless the package itself was
    // refused: a flaky line gets the update the next day.
    void failuresOfPassingFaultsExpireADayLater_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<bool>("handedOver");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto dayAgo = QString::number(now - 24 * 60 * 60 - 1), minuteAgo = QString::number(now - 60);
        QTest::newRow("three within the day") << "12 3\n" + minuteAgo + " 0\n" << false;
        QTest::newRow("three a day ago") << "12 3\n" + dayAgo + " 0\n" << true;
        QTest::newRow("three refused packages a day ago") << "12 3\n" + dayAgo + " 3\n" << false;
    }
    void failuresOfPassingFaultsExpireADayLater()
    {
        QFETCH(QString, count);
        QFETCH(bool, handedOver);
        WriteUpdater();
        const std::string app = dir + "/app";
        std::ofstream(app + "/" + velmora::package::kFailuresFile, std::ios::binary) << count.toStdString();
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p.zip\"}";
        auto form = MakeForm();
        form->FormShow(form.get());
        QCOMPARE(terminated, handedOver ? 1 : 0);
        if (handedOver)
            QTRY_VERIFY(fs::exists(app + "/VelmoraUpdater.args"));
        else
            QVERIFY(!fs::exists(app + "/VelmoraUpdater.args"));
    }

    // Offers the updater would refuse, and ones not newer than the installed update, are no
    // update: no notice, no hand-over, the messages follow, and stderr says why. A newer
    // one over an installed update is handed over.
    void refusedOffersAreNoUpdate_data()
    {
        QTest::addColumn<int>("installed"); // 0: no installed update recorded
        QTest::addColumn<QString>("offer");
        QTest::addColumn<QString>("line"); // empty: handed over
        const QString url = ",\"zip_url\":\"https://cdn.example/p.zip\"";
        QTest::newRow("number 0") << 0 << "\"update_id\":0" + url << "Atualização ignorada: update_id 0 abaixo de 1";
        QTest::newRow("negative number") << 0 << "\"update_id\":-3" + url
                                         << "Atualização ignorada: update_id -3 abaixo de 1";
        QTest::newRow("empty URL") << 0 << "\"update_id\":5,\"zip_url\":\"\""
                                   << "Atualização ignorada: zip_url vazio (update_id 5)";
        QTest::newRow("http URL") << 0 << "\"update_id\":5,\"zip_url\":\"http://cdn.example/p.zip\""
                                  << "Atualização ignorada: zip_url não é https (update_id 5)";
        QTest::newRow("the installed one") << 12 << "\"update_id\":12" + url
                                           << "Atualização ignorada: update_id 12 não é mais novo que o instalado (12)";
        QTest::newRow("an older one") << 12 << "\"update_id\":11" + url
                                      << "Atualização ignorada: update_id 11 não é mais novo que o instalado (12)";
        QTest::newRow("a newer one") << 12 << "\"update_id\":13,\"zip_url\":\"HTTPS://cdn.example/p.zip\"" << "";
    }
    void refusedOffersAreNoUpdate()
    {
        QFETCH(int, installed);
        QFETCH(QString, offer);
        QFETCH(QString, line);
        WriteUpdater();
        const std::string app = dir + "/app";
        std::string err;
        if (installed)
            QVERIFY2(velmora::package::RecordInstalledUpdate(app, installed, err), err.c_str());
        updateReply = "{\"tem_atualizacao\":true," + offer.toStdString() + ",\"mensagem\":\"Vamos atualizar.\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        auto form = MakeForm();
        const QString printed = QString::fromUtf8(StandardErrorOf([&] { form->FormShow(form.get()); }));
        QCOMPARE(boxes.size(), 1);
        if (line.isEmpty()) {
            QCOMPARE(boxes[0].text, QString("Vamos atualizar."));
            QCOMPARE(terminated, 1);
            QTRY_VERIFY(fs::exists(app + "/VelmoraUpdater.args"));
            QVERIFY(!printed.contains("Atualização ignorada"));
            return;
        }
        QCOMPARE(boxes[0].text, QString("- Oi\r\n"));
        QCOMPARE(terminated, 0);
        QVERIFY(!fs::exists(app + "/VelmoraUpdater.args"));
        QCOMPARE(Requests("/mensagem_lida.php").size(), size_t(1));
        QVERIFY2(printed.split('\n').contains(line), qPrintable(printed));
    }

    // A spooler that cannot list its printers says why in the status line.
    void failedPrinterListingIsReported()
    {
        auto form = MakeForm("Bad file descriptor");
        QCOMPARE(form->cbPrinters->count(), 0);
        QCOMPARE(form->lblStatus->text(), QString("Erro ao listar impressoras: Bad file descriptor"));
    }

    void silentFailuresShowNothing_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("messages");
        const QString closed = "https://127.0.0.1:" + QString::number(ClosedPort()) + "/v1";
        QTest::newRow("service unreachable") << closed << "" << "";
        QTest::newRow("invalid update reply") << "" << "<html>" << "{\"ok\":true,\"mensagens\":[{\"id\":1}]}";
        QTest::newRow("messages refused") << "" << "{}" << "{\"ok\":false,\"erro\":\"CHAVE_INVALIDA\"}";
        QTest::newRow("message of wrong kind") << "" << "{}" << "{\"ok\":true,\"mensagens\":[{\"mensagem\":[1]}]}";
    }
    void silentFailuresShowNothing()
    {
        QFETCH(QString, base);
        QFETCH(QString, update);
        QFETCH(QString, messages);
        if (!base.isEmpty())
            qputenv("ROTULANA_API_BASE", base.toUtf8());
        updateReply = update.toStdString();
        messagesReply = messages.toStdString();
        auto form = MakeForm();
        form->FormShow(form.get());
        QVERIFY(boxes.isEmpty());
        QCOMPARE(terminated, 0);
        QVERIFY(Requests("/mensagem_lida.php").empty());
    }

    // While an installation record in the folder still installs (or watches the new
    // program of) the offered update, the offer is not handed over again: the relaunched
    // program is offered it until the updater's applied report arrives. A record of another
    // update, or one left listing only files set aside, does not stop the hand-over; a
    // finished one counts as installed.
    void offerUnderWayInTheFolderIsNotHandedOver_data()
    {
        QTest::addColumn<int>("recordId");
        QTest::addColumn<bool>("committed");
        QTest::addColumn<bool>("listsFiles");
        QTest::addColumn<QString>("line"); // empty: handed over
        QTest::newRow("installing the offer")
            << 12 << false << true << "Atualização ignorada: update_id 12 em instalação nesta pasta";
        QTest::newRow("finished, clean-up left")
            << 12 << true << true << "Atualização ignorada: update_id 12 não é mais novo que o instalado (12)";
        QTest::newRow("installing another update") << 11 << false << true << "";
        QTest::newRow("only files set aside") << 12 << false << false << "";
    }
    void offerUnderWayInTheFolderIsNotHandedOver()
    {
        QFETCH(int, recordId);
        QFETCH(bool, committed);
        QFETCH(bool, listsFiles);
        QFETCH(QString, line);
        WriteUpdater();
        const std::string app = dir + "/app";
        velmora::updater::InstallJournal record;
        record.updateId = recordId;
        record.committed = committed;
        if (listsFiles)
            record.files.push_back({"rotulana", "rotulana.velmora-old-" + std::to_string(recordId), false});
        else
            record.discarded.push_back("rotulana.velmora-descartado-" + std::to_string(recordId));
        std::string err;
        QVERIFY2(velmora::updater::WriteJournal(app, record, err), err.c_str());
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p.zip\","
                      "\"mensagem\":\"Vamos atualizar.\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        auto form = MakeForm();
        const QString printed = QString::fromUtf8(StandardErrorOf([&] { form->FormShow(form.get()); }));
        QCOMPARE(boxes.size(), 1);
        if (line.isEmpty()) {
            QCOMPARE(boxes[0].text, QString("Vamos atualizar."));
            QCOMPARE(terminated, 1);
            QTRY_VERIFY(fs::exists(app + "/VelmoraUpdater.args"));
            QVERIFY2(!printed.contains("Atualização ignorada"), qPrintable(printed));
            return;
        }
        QCOMPARE(boxes[0].text, QString("- Oi\r\n"));
        QCOMPARE(terminated, 0);
        QVERIFY(!fs::exists(app + "/VelmoraUpdater.args"));
        QVERIFY2(printed.split('\n').contains(line), qPrintable(printed));
        // Only an installation kept is reported applied.
        QCOMPARE(Requests("/atualizacao_marcar.php").size(), size_t(committed ? 1 : 0));
    }

    // Offered the update already installed, the program sends the applied report the
    // updater's got refused or lost (the updater's request, byte for byte), hands over
    // nothing, and says so on stderr; a refusal of this report is told there too.
    void installedOfferIsReportedAppliedAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("taken") << 200 << "{\"ok\":true}"
                               << "OK marcar aplicada. Resp={\"ok\":true}";
        QTest::newRow("refused")
            << 429 << "{\"ok\":false,\"erro\":\"LIMITE\"}"
            << "WARN: Falha ao marcar aplicada: recusada (HTTP 429): {\"ok\":false,\"erro\":\"LIMITE\"}";
    }
    void installedOfferIsReportedAppliedAgain()
    {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, line);
        WriteUpdater();
        const std::string app = dir + "/app";
        std::string err;
        QVERIFY2(velmora::package::RecordInstalledUpdate(app, 12, err), err.c_str());
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p.zip\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        const std::string applied = answer.toStdString();
        server->SetHandler([this, status, applied](const HttpRequestRecord& r) {
            if (r.target.ends_with("/atualizacao_marcar.php"))
                return HttpResponseSpec::Json(applied, status);
            return StartupVendorAnswers(updateReply, messagesReply)(r);
        });
        auto form = MakeForm();
        const QString printed = QString::fromUtf8(StandardErrorOf([&] { form->FormShow(form.get()); }));
        QCOMPARE(terminated, 0);
        QVERIFY(!fs::exists(app + "/VelmoraUpdater.args"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("- Oi\r\n"));
        QVERIFY2(printed.split('\n').contains(line), qPrintable(printed));

        const auto sent = Requests("/atualizacao_marcar.php");
        QCOMPARE(sent.size(), size_t(1));
        // What the updater sends for the same update, to the same service.
        std::string resp;
        QVERIFY(velmora::updater::HttpPostJson(
            server->Url("/v1/atualizacao_marcar.php"), kKey,
            velmora::updater::ReportBody("ETQ_ROTULANA", form->Identity().Codigo, 12), resp, err));
        const auto updaters = Requests("/atualizacao_marcar.php");
        QCOMPARE(updaters.size(), size_t(2));
        QCOMPARE(sent[0].method, updaters[1].method);
        QCOMPARE(sent[0].body, updaters[1].body);
        QVERIFY(OwnHeaders(sent[0]) == OwnHeaders(updaters[1]));
        QCOMPARE(sent[0].body,
                 "{\"tipo\":\"ETQ_ROTULANA\",\"codigo\":\"" + form->Identity().Codigo + "\",\"update_id\":12}");
    }

    // A slow vendor cannot hold the window for more than one call's bound in all: the
    // calls share one deadline, and a call left when it has passed is not made. Every
    // answer here trickles in over half the bound, so each call alone would succeed.
    void sequenceWaitsForTheVendorAsLongAsForOneCall()
    {
        WriteUpdater();
        const std::string app = dir + "/app";
        std::string err;
        QVERIFY2(velmora::package::RecordInstalledUpdate(app, 12, err), err.c_str());
        updateReply = "{\"tem_atualizacao\":true,\"update_id\":12,\"zip_url\":\"https://cdn.example/p.zip\"}";
        messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":4,\"mensagem\":\"Oi\"}]}";
        const int boundMs = 1000 + 4000, answerMs = boundMs * 6 / 10;
        server->SetHandler([this, answerMs](const HttpRequestRecord& r) {
            HttpResponseSpec slow = StartupVendorAnswers(updateReply, messagesReply)(r);
            slow.action = HttpResponseSpec::Action::Trickle;
            slow.trickleMs = answerMs / static_cast<int>(slow.body.size());
            return slow;
        });
        TFormOptions options;
        options.appDir = QString::fromStdString(app);
        options.net = {1000, 4000, 16};
        options.terminate = [this] { ++terminated; };
        TFormMainWindow form(std::make_unique<NoPrinters>(), options);
        const QString printed = QString::fromUtf8(StandardErrorOf([&] { form.FormShow(&form); }));
        // The check came in time; the applied report could not, and the messages were
        // never asked for.
        QCOMPARE(Requests("/atualizacao.php").size(), size_t(1));
        QCOMPARE(Requests("/atualizacao_marcar.php").size(), size_t(1));
        QVERIFY(Requests("/mensagens.php").empty());
        QVERIFY(Requests("/mensagem_lida.php").empty());
        QVERIFY(boxes.isEmpty());
        QCOMPARE(terminated, 0);
        QVERIFY2(printed.contains("WARN: Falha ao marcar aplicada: "), qPrintable(printed));
        // (not made, or made with the few milliseconds left and failed before it went out)
        QVERIFY2(printed.contains("Resposta da API ignorada: "), qPrintable(printed));
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
