// The real Qt window on an X server with a window manager: the vendor steps of the start-up
// run once, not again each time the seller restores the window from minimised.
#include "app/qt/form_window.h"
#include "app/qt/gradient_widgets.h"
#include "app/qt/message_box.h"
#include "tests/support/test_ca.h"
#include "tests/support/vendor_answers.h"

#include <QApplication>
#include <QComboBox>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

using namespace rotulana::qt;
using namespace velmora::testsupport;

namespace {

class TwoPrinters : public velmora::platform::Spooler {
public:
    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        err.clear();
        names = {"Zebra_A", "Zebra_B"};
        return true;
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

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Returns once everything already queued on the window's loop has run.
void RunQueued()
{
    bool reached = false;
    QMetaObject::invokeMethod(
        qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(reached, 30000);
}

const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

} // namespace

class TestWindowStartup : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    TestCa ca;
    std::string updateReply = "{\"tem_atualizacao\":false}";
    std::string messagesReply = "{\"ok\":true,\"mensagens\":[{\"id\":7,\"mensagem\":\"Oi\"}]}";

    std::size_t Count(const TestHttpsServer& server, const std::string& endpoint)
    {
        std::size_t n = 0;
        for (const HttpRequestRecord& r : server.Requests())
            n += r.target == "/v1" + endpoint;
        return n;
    }

private slots:
    void restoredFromMinimisedTwiceRunsTheStartUpOnce()
    {
        QVERIFY2(QGuiApplication::platformName() == "xcb", qPrintable(QGuiApplication::platformName()));
        std::string err;
        QVERIFY2(ca.Create(dir.path().toStdString(), err), err.c_str());
        TestHttpsServer server(ca.server, StartupVendorAnswers(updateReply, messagesReply));
        QVERIFY2(server.Start(err), err.c_str());
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(ca.caBundle));
        qputenv("ROTULANA_APP_KEY", kKey);
        qputenv("ROTULANA_API_BASE", QByteArray::fromStdString(server.Url("/v1")));
        int boxes = 0;
        SetMessageBoxHandler([&boxes](const QString&, const QString&, int) { ++boxes; });

        TFormOptions options;
        options.appDir = dir.path();
        int terminated = 0;
        options.terminate = [&terminated] { ++terminated; };
        TFormMainWindow form(std::make_unique<TwoPrinters>(), options);
        PaintCounter counter;
        form.JvGradient1->installEventFilter(&counter);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(Count(server, "/mensagem_lida.php"), std::size_t(1), 30000);

        for (int round = 0; round < 2; ++round) {
            form.showMinimized();
            QTRY_VERIFY_WITH_TIMEOUT(!form.windowHandle()->isExposed(), 30000);
            const int paints = counter.paints;
            form.showNormal();
            QVERIFY(QTest::qWaitForWindowExposed(&form, 30000));
            // Painted again on screen; a start-up posted from that paint would have run by
            // the time the loop reaches what is queued after it.
            QTRY_VERIFY_WITH_TIMEOUT(counter.paints > paints, 30000);
            RunQueued();
            QVERIFY2(Count(server, "/atualizacao.php") == 1, qPrintable(QString("round %1").arg(round + 1)));
            QVERIFY2(Count(server, "/mensagens.php") == 1, qPrintable(QString("round %1").arg(round + 1)));
        }
        QCOMPARE(Count(server, "/mensagem_lida.php"), std::size_t(1));
        QCOMPARE(boxes, 1);
        QCOMPARE(terminated, 0);
        QCOMPARE(form.cbPrinters->currentIndex(), 0);
        QCOMPARE(form.cbPrinters->currentText(), QString("Zebra_A"));
        SetMessageBoxHandler({});
    }
};

QTEST_MAIN(TestWindowStartup)
#include "test_window_startup.moc"
