// The real Qt window on an X server with a window manager, printing with F7 through a private
// CUPS: a label sent to a paused queue is told as waiting there, and once the queue runs
// again, as delivered. A label to a stand-in Zebra printer is told as printed once the printer
// says so. The window's own event loop carries the watch's texts.
#include "app/qt/form_window.h"
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"
#include "tests/support/standin_printer.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace rotulana::qt;
using velmora::testsupport::PrivateCups;
using velmora::testsupport::RawListener;
using velmora::testsupport::StandInPrinter;

class TestWindowFollow : public QObject {
    Q_OBJECT

    PrivateCups cups;
    RawListener printer;
    StandInPrinter zebra{std::chrono::milliseconds(100)};
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        std::string err;
        QVERIFY2(cups.Start(err), err.c_str());
        QVERIFY2(printer.Start(err), err.c_str());
        QVERIFY2(cups.AddRawQueue("Zebra_Janela", printer.Port(), err), err.c_str());
        QVERIFY2(cups.Run({"cupsdisable", "Zebra_Janela"}, err), err.c_str());
        QVERIFY2(zebra.Start(err), err.c_str());
        QVERIFY2(cups.AddRawQueue("Zebra_Rolo", zebra.Port(), err), err.c_str());
    }

    void pausedQueueThenDeliveredThroughTheWindow()
    {
        QVERIFY2(QGuiApplication::platformName() == "xcb", qPrintable(QGuiApplication::platformName()));
        TFormOptions options;
        options.appDir = dir.path(); // no settings there: the vendor steps end at once
        TFormMainWindow form(velmora::platform::CreateSystemSpooler(), options);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.cbPrinters->currentText(), QString("Zebra_Janela"));

        const QString path = dir.filePath("pedido janela.zpl");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("^XA^FO20,20^FDjanela^FS^XZ\r\n");
        file.close();
        form.edFile->setText(path);

        QTest::keyClick(form.cbPrinters->lineEdit(), Qt::Key_F7);
        QCOMPARE(form.lblStatus->text(), QString("Impresso com sucesso! 28 bytes enviados."));
        QTRY_COMPARE_WITH_TIMEOUT(form.lblStatus->text(),
                                  QString("Impressora pausada: a etiqueta aguarda na fila de Zebra_Janela."), 60000);
        QVERIFY(printer.JobSizes().empty());

        std::string err;
        QVERIFY2(cups.Run({"cupsenable", "Zebra_Janela"}, err), err.c_str());
        QTRY_COMPARE_WITH_TIMEOUT(form.lblStatus->text(),
                                  QString("Etiqueta pedido janela.zpl entregue à impressora Zebra_Janela."), 60000);
        QCOMPARE(printer.Jobs().size(), std::size_t(1));
        QCOMPARE(printer.Jobs()[0], std::string("^XA^FO20,20^FDjanela^FS^XZ\r\n"));
        QCOMPARE(form.FollowedJobs(), std::size_t(0));
    }

    // Out of labels at send: the printer's own trouble, then its confirmation once loaded.
    void printerConfirmsThroughTheWindow()
    {
        TFormOptions options;
        options.appDir = dir.path();
        TFormMainWindow form(velmora::platform::CreateSystemSpooler(), options);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.cbPrinters->setCurrentIndex(form.cbPrinters->findText("Zebra_Rolo"));
        QCOMPARE(form.cbPrinters->currentText(), QString("Zebra_Rolo"));

        const QString path = dir.filePath("pedido confirmado.zpl");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("^XA^FO20,20^FDconfirma^FS^XZ\r\n");
        file.close();
        form.edFile->setText(path);

        zebra.SetPaperOut(true);
        QTest::keyClick(form.cbPrinters->lineEdit(), Qt::Key_F7);
        QCOMPARE(form.lblStatus->text(), QString("Impresso com sucesso! 30 bytes enviados."));
        QTRY_COMPARE_WITH_TIMEOUT(
            form.lblStatus->text(),
            QString("Impressora Zebra_Rolo sem etiquetas: a etiqueta sai quando o rolo for trocado."), 30000);
        QCOMPARE(zebra.Printed(), std::size_t(0));
        zebra.SetPaperOut(false);
        QTRY_COMPARE_WITH_TIMEOUT(form.lblStatus->text(),
                                  QString("Etiqueta pedido confirmado.zpl impressa pela impressora Zebra_Rolo."),
                                  30000);
        QCOMPARE(zebra.Printed(), std::size_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(form.FollowedJobs(), std::size_t(0), 10000);
    }
};

QTEST_MAIN(TestWindowFollow)
#include "test_window_follow.moc"
