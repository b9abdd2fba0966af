// The real Qt window on an X server with a window manager: F8 on a chosen file opens the
// label preview over it; a screenshot of the screen holds a barcode zbarimg reads; the keys
// move between the labels and Esc closes it; nothing reaches the spooler.
#include "app/qt/form_window.h"
#include "app/qt/label_preview_window.h"
#include "tests/support/recording_spooler.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace rotulana::qt;
using velmora::testsupport::RecordingSpooler;

class TestPreviewWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    static QStringList Read(const QString& png)
    {
        QProcess zbar;
        zbar.start("zbarimg", {"-q", png});
        if (!zbar.waitForFinished(60000))
            return {};
        return QString::fromUtf8(zbar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void f8ShowsTheLabelsAndEscCloses()
    {
        QVERIFY2(QGuiApplication::platformName() == "xcb", qPrintable(QGuiApplication::platformName()));
        auto spooler = std::make_unique<RecordingSpooler>();
        RecordingSpooler* sent = spooler.get();
        TFormOptions options;
        options.appDir = dir.path();  // no settings there: the vendor steps end at once
        TFormMainWindow form(std::move(spooler), options);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));

        QFile corpus(RENDER_CORPUS_DIR "/shopee-hex.zpl");
        QVERIFY(corpus.open(QIODevice::ReadOnly));
        const QByteArray label = corpus.readAll();
        const QString path = dir.filePath("pedidos de hoje.zpl");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(label + "\r\n^XA^FO50,50^A0N,40,40^FDsegunda^FS^XZ\r\n");
        file.close();
        form.edFile->setText(path);
        form.edFile->setFocus();

        QTest::keyClick(form.edFile, Qt::Key_F8);
        QPointer<TLabelPreviewWindow> preview = form.findChild<TLabelPreviewWindow*>();
        QVERIFY(preview);
        QVERIFY(QTest::qWaitForWindowActive(preview));
        QCOMPARE(preview->windowTitle(), QString("Visualizar etiquetas - pedidos de hoje.zpl"));
        QCOMPARE(preview->lblCounter->text(), QString("Etiqueta 1 de 2"));

        // What the screen shows: the label's Code 128 reads back from a screenshot.
        const QString shot = dir.filePath("tela.png");
        QStringList codes;
        for (int i = 0; i < 50 && !codes.contains("CODE-128:BR2412345678901"); ++i) {
            QTest::qWait(100);
            QVERIFY(preview->screen()->grabWindow(0).toImage().save(shot));
            codes = Read(shot);
        }
        QVERIFY2(codes.contains("CODE-128:BR2412345678901"), qPrintable(codes.join(", ")));

        QTest::keyClick(preview, Qt::Key_Right);
        QCOMPARE(preview->lblCounter->text(), QString("Etiqueta 2 de 2"));
        QTest::keyClick(preview, Qt::Key_PageDown);
        QCOMPARE(preview->lblCounter->text(), QString("Etiqueta 2 de 2"));
        QTest::keyClick(preview, Qt::Key_PageUp);
        QCOMPARE(preview->lblCounter->text(), QString("Etiqueta 1 de 2"));
        QTest::keyClick(preview, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(preview.isNull(), 10000);

        QVERIFY(sent->Sent().empty());
        QCOMPARE(form.edFile->text(), path);
    }
};

QTEST_MAIN(TestPreviewWindow)
#include "test_preview_window.moc"
