// The real Qt window on an X server with a window manager takes a real X drag-and-drop
// (XDND) of a Mercado-Livre-shaped ZIP and a loose label from another program, the drag
// source, driven by the pointer (xdotool); F7 then prints the batch through a private CUPS
// to a stand-in printer, byte for byte.
#include "app/qt/form_window.h"
#include "tests/app/batch_support.h"
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace rotulana::qt;
using velmora::testsupport::PrivateCups;
using velmora::testsupport::RawListener;

namespace {

// Counts the drag events that reach any widget.
class DragCounter : public QObject {
public:
    int moves = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::DragMove || e->type() == QEvent::DragEnter)
            ++moves;
        return false;
    }
};

bool Xdotool(const QStringList& args) { return QProcess::execute("xdotool", args) == 0; }

} // namespace

class TestWindowDrop : public QObject {
    Q_OBJECT

    PrivateCups cups;
    RawListener printer;
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        std::string err;
        QVERIFY2(cups.Start(err), err.c_str());
        QVERIFY2(printer.Start(err), err.c_str());
        QVERIFY2(cups.AddRawQueue("Zebra_Arraste", printer.Port(), err), err.c_str());
    }

    void dropFromAnotherProgramThenF7PrintsTheBatch()
    {
        QVERIFY2(QGuiApplication::platformName() == "xcb", qPrintable(QGuiApplication::platformName()));
        using namespace rotulana::form::test;
        const auto members = MercadoLivreMembers();
        const QString zip = dir.filePath("Etiquetas ML.zip"), loose = dir.filePath("avulsa.zpl");
        QVERIFY(velmora::testsupport::WriteZipFile(zip.toStdString(), members));
        QVERIFY(velmora::testsupport::WriteFile(loose.toStdString(), Format("avulsa")));

        TFormOptions options;
        options.appDir = dir.path(); // no settings there: no vendor steps, no watched folder
        TFormMainWindow form(velmora::platform::CreateSystemSpooler(), options);
        form.move(500, 400);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.cbPrinters->currentText(), QString("Zebra_Arraste"));
        DragCounter drags;
        qApp->installEventFilter(&drags);

        QProcess source;
        source.start(QCoreApplication::applicationDirPath() + "/drag_source", {zip, loose});
        QVERIFY(source.waitForStarted(30000));
        QByteArray said;
        auto saidSoFar = [&] { return said += source.readAllStandardOutput(); };
        QTRY_VERIFY_WITH_TIMEOUT(saidSoFar().contains("pronto\n"), 30000);

        // Press on the source, move onto the file field, let go there.
        QVERIFY(Xdotool({"search", "--sync", "--name", "^origem do arraste$", "mousemove", "--sync", "--window", "%1",
                         "80", "60", "mousedown", "1"}));
        QTRY_VERIFY_WITH_TIMEOUT(saidSoFar().contains("arrastando\n"), 30000);
        const QPoint field = form.edFile->geometry().center();
        const QString win = QString::number(form.winId());
        QVERIFY(Xdotool(
            {"mousemove", "--sync", "--window", win, QString::number(field.x() - 20), QString::number(field.y())}));
        QVERIFY(
            Xdotool({"mousemove", "--sync", "--window", win, QString::number(field.x()), QString::number(field.y())}));
        QTRY_VERIFY_WITH_TIMEOUT(drags.moves > 0, 30000);
        QVERIFY(Xdotool({"mouseup", "1"}));

        const QString ready = "51 etiquetas em 2 arquivos prontas para imprimir (F7). 1 arquivos ignorados (não são "
                              "etiquetas ZPL): Etiquetas-ML.pdf";
        QTRY_COMPARE_WITH_TIMEOUT(form.lblStatus->text(), ready, 30000);
        QCOMPARE(form.edFile->text(), QString("Etiquetas ML.zip (2 arquivos)"));
        QTRY_VERIFY_WITH_TIMEOUT(saidSoFar().contains("solto 1\n"), 30000); // the source saw a copy done
        source.kill();
        source.waitForFinished();

        QTest::keyClick(form.cbPrinters->lineEdit(), Qt::Key_F7);
        const std::uint64_t bytes = members[0].data.size() + Format("avulsa").size();
        const QString done
            = "Impresso com sucesso! 51 etiquetas em 2 trabalhos, " + QString::number(bytes) + " bytes enviados.";
        QTRY_COMPARE_WITH_TIMEOUT(form.lblStatus->text(), done, 60000);
        QVERIFY(printer.WaitForJobs(2, std::chrono::seconds(60)));
        QCOMPARE(printer.Jobs(), (std::vector<std::string>{members[0].data, Format("avulsa")}));
        qApp->removeEventFilter(&drags);
    }
};

QTEST_MAIN(TestWindowDrop)
#include "test_window_drop.moc"
