// What the Qt window alone does, offscreen: its controls from the layout, key routing
// through the application filter, the dialog, the message boxes and the busy cursor. The
// commands' checks and failure table are the form's (test_form.cpp).
#include "app/qt/gradient_widgets.h"
#include "app/qt/message_box.h"
#include "app/qt/form_window.h"
#include "app/form/picture_check.h"
#include "tests/support/recording_spooler.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>

using namespace rotulana::qt;
using velmora::platform::JobPhase;
using velmora::platform::PrintStep;
using velmora::testsupport::RecordingSpooler;
using namespace std::chrono_literals;

namespace {

// Counts key presses that reach a control.
class KeySpy : public QObject {
public:
    QList<int> keys;
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Modifier presses are what QTest sends around a chord; only the key counts.
        const int key = e->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(e)->key() : 0;
        if (key && key != Qt::Key_Shift && key != Qt::Key_Control)
            keys << key;
        return false;
    }
};

} // namespace

class TestFormMain : public QObject {
    Q_OBJECT

    std::unique_ptr<TFormMainWindow> form;
    RecordingSpooler* spooler = nullptr;
    QList<bool> busyAtSend; // hourglass shown at each send
    QTemporaryDir dir;

    void MakeForm(std::function<void(RecordingSpooler&)> setup = {})
    {
        form.reset();
        auto s = std::make_unique<RecordingSpooler>();
        s->onSend = [this] {
            busyAtSend << (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        };
        if (setup)
            setup(*s);
        spooler = s.get();
        TFormOptions options;
        options.follow = {5ms, 0ms};
        form = std::make_unique<TFormMainWindow>(std::move(s), options);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    QString WriteFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    QString Status() const { return form->lblStatus->text(); }

private slots:
    void init() { MakeForm(); }
    void cleanup()
    {
        form.reset();
        SetMessageBoxHandler({});
    }

    void layoutFollowsTheTable()
    {
        QCOMPARE(form->windowTitle(), QString("Impressor de Etiquetas Zebra - Shopee"));
        QCOMPARE(form->size(), QSize(663, 250));
        struct Row {
            QWidget* w;
            QRect rect;
        } rows[] = {
            {form->JvGradient1, {0, 0, 663, 250}},   {form->edFile, {20, 40, 440, 23}},
            {form->cbPrinters, {20, 105, 560, 21}},  {form->btnPrint, {172, 152, 288, 39}},
            {form->btnSelectFile, {469, 32, 179, 39}},
        };
        for (const Row& r : rows)
            QCOMPARE(r.w->geometry(), r.rect);
        // Labels sit at their places and take the size of their text.
        for (auto [label, pos, text] : {std::tuple{form->lblFile, QPoint(20, 20), "Arquivo de etiqueta:"},
                                        std::tuple{form->lblPrinter, QPoint(20, 85), "Impressora:"},
                                        std::tuple{form->lblStatus, QPoint(20, 218), "Pronto."}}) {
            QCOMPARE(label->pos(), pos);
            QCOMPARE(label->text(), QString(text));
            QCOMPARE(label->size(), label->sizeHint());
            QVERIFY(!label->autoFillBackground());
        }
        // Creation order is stacking order, back to front.
        QList<QWidget*> order;
        for (QObject* o : form->children())
            if (auto* w = qobject_cast<QWidget*>(o); w && !qobject_cast<QFileDialog*>(w))
                order << w;
        QCOMPARE(order, (QList<QWidget*>{form->JvGradient1, form->lblFile, form->edFile, form->lblPrinter,
                                         form->cbPrinters, form->lblStatus, form->btnPrint,
                                         form->btnSelectFile}));
        QVERIFY(form->edFile->isReadOnly());
        QCOMPARE(form->edFile->palette().color(QPalette::Base), QColor(0, 206, 206));
        QCOMPARE(form->cbPrinters->palette().color(QPalette::Base), QColor(0, 206, 206));
        QVERIFY(form->cbPrinters->isEditable());
        QCOMPARE(form->btnPrint->text(), QString("Imprimir Etiqueta (F7)"));
        QCOMPARE(form->btnSelectFile->text(), QString("Selecionar (F6)"));
        QCOMPARE(form->btnPrint->toolTip(), QString("Imprimir o pedido"));
        QCOMPARE(form->btnSelectFile->toolTip(), QString("Selecionar o arquivo"));
        QCOMPARE(form->btnPrint->focusPolicy(), Qt::NoFocus);
        QCOMPARE(form->btnSelectFile->focusPolicy(), Qt::NoFocus);
        QCOMPARE(form->OpenDialog()->windowTitle(), QString("Selecione o arquivo de etiqueta da Shopee"));
        QCOMPARE(form->OpenDialog()->nameFilters(),
                 (QStringList{"Arquivos ZPL (*.txt *.zpl)", "Todos os arquivos (*)"}));
    }

    void printerListKeepsSpoolerOrder()
    {
        QCOMPARE(form->cbPrinters->count(), 2);
        QCOMPARE(form->cbPrinters->itemText(0), QString("Zebra_GK420t"));
        QCOMPARE(form->cbPrinters->currentIndex(), 0);
        QCOMPARE(form->cbPrinters->currentText(), QString("Zebra_GK420t"));

        for (bool enumOk : {true, false}) {
            MakeForm([&](RecordingSpooler& s) {
                s.printers = enumOk ? std::vector<std::string>{} : s.printers;
                s.enumOk = enumOk;
            });
            QCOMPARE(form->cbPrinters->count(), 0);
            QCOMPARE(form->cbPrinters->currentIndex(), -1);
            QCOMPARE(Status(), enumOk ? QString("Pronto.") : QString("Erro ao listar impressoras: falhou"));
        }
    }

    void gradientAndButtonsFollowResize()
    {
        QCOMPARE(form->JvGradient1->ColorAt(0), QColor(Qt::white));
        QCOMPARE(form->JvGradient1->ColorAt(662), QColor(0, 128, 128));
        QColor mid = form->JvGradient1->ColorAt(331);
        QVERIFY(mid.green() > 128 && mid.green() < 255 && mid.red() > 0 && mid.red() < 255);

        form->resize(800, 400);
        QCOMPARE(form->JvGradient1->geometry(), QRect(0, 0, 800, 400));
        QCOMPARE(form->btnPrint->geometry(), QRect(172, 302, 288, 39));
        QCOMPARE(form->btnSelectFile->geometry(), QRect(469, 182, 179, 39));
        QCOMPARE(form->edFile->geometry(), QRect(20, 40, 440, 23));
        QCOMPARE(form->cbPrinters->geometry(), QRect(20, 105, 560, 21));
        QCOMPARE(form->lblStatus->pos(), QPoint(20, 218));
        QCOMPARE(form->JvGradient1->ColorAt(799), QColor(0, 128, 128));
    }

    void buttonsAreRoundedAndChangeWithState()
    {
        auto* b = form->btnPrint;
        QImage img(b->size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        b->render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0); // rounded corner: the window shows through
        QCOMPARE(qAlpha(img.pixel(b->width() - 1, b->height() - 1)), 0);
        QCOMPARE(qAlpha(img.pixel(b->width() / 2, 3)), 255);
        QCOMPARE(b->VisualState(), TGradientButton::State::Normal);
        QCOMPARE(b->CaptionColor(), QColor(230, 230, 255));

        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(b, &enter);
        QCOMPARE(b->VisualState(), TGradientButton::State::Hover);
        QCOMPARE(b->CaptionColor(), QColor(Qt::white));
        QImage hover(b->size(), QImage::Format_ARGB32_Premultiplied);
        hover.fill(Qt::transparent);
        b->render(&hover, QPoint(), QRegion(), QWidget::RenderFlags());
        QVERIFY(hover != img);
        b->setDown(true);
        QCOMPARE(b->VisualState(), TGradientButton::State::Pressed);
        b->setDown(false);
    }

    void pictureMatchesTheFormsDrawingAwayFromText()
    {
        // The Win32 window's test checks the same points: the two windows match there.
        const QImage img = form->grab().toImage();
        for (const rotulana::form::TPixelProbe& p : rotulana::form::PictureProbes()) {
            const QRgb got = img.pixel(p.x, p.y);
            const int want[3] = {int(p.rgb >> 16) & 0xFF, int(p.rgb >> 8) & 0xFF, int(p.rgb) & 0xFF};
            const int have[3] = {qRed(got), qGreen(got), qBlue(got)};
            for (int c = 0; c < 3; ++c)
                QVERIFY2(std::abs(want[c] - have[c]) <= 3,
                         qPrintable(QString("pixel %1,%2: %3 instead of %4")
                                        .arg(p.x).arg(p.y).arg(got & 0xFFFFFF, 6, 16, QChar('0'))
                                        .arg(p.rgb, 6, 16, QChar('0'))));
        }
    }

    // The check mark keeps its 48 x 48 size; the 39-pixel-high button clips it.
    void checkMarkKeepsItsSizeInItsButton()
    {
        const QImage img = form->grab().toImage();
        const QRect button = form->btnSelectFile->geometry();
        int first = -1, last = -1;
        for (int y = button.top(); y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x)
                if (rotulana::form::IsCheckMarkRed(img.pixel(x, y) & 0xFFFFFF)) {
                    if (first < 0)
                        first = y;
                    last = y;
                    break;
                }
        const rotulana::form::TRowSpan want = rotulana::form::CheckMarkRows();
        QVERIFY2(std::abs(first - want.first) <= 1 && std::abs(last - want.last) <= 1,
                 qPrintable(QString("rows %1-%2 instead of %3-%4").arg(first).arg(last).arg(want.first).arg(want.last)));
    }

    void busyCursorCoversTheSpoolerJob_data()
    {
        QTest::addColumn<int>("failAt");
        QTest::addColumn<QString>("status");
        QTest::newRow("open fails") << int(PrintStep::OpenPrinter) << "Erro ao abrir impressora: falhou";
        QTest::newRow("success") << int(PrintStep::None) << "Impresso com sucesso! 1234 bytes enviados.";
    }
    void busyCursorCoversTheSpoolerJob()
    {
        QFETCH(int, failAt);
        QFETCH(QString, status);
        QByteArray bytes;
        for (int i = 0; i < 1234; ++i)
            bytes.append(static_cast<char>(i % 256));
        form->edFile->setText(WriteFile("pedido 123.zpl", bytes));
        spooler->failAt = static_cast<PrintStep>(failAt);
        busyAtSend.clear();
        form->btnPrintClick(form->btnPrint);
        QCOMPARE(Status(), status);
        QCOMPARE(busyAtSend, QList<bool>{true});  // hourglass for the whole job
        QVERIFY(!QApplication::overrideCursor()); // and restored after it
        const auto sent = spooler->Sent();
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].printer, std::string("Zebra_GK420t"));
        QCOMPARE(QByteArray::fromStdString(sent[0].data), bytes);
    }

    // The watch's texts reach the status line through the window's own event loop.
    void followedJobReportsThroughTheEventLoop()
    {
        form->edFile->setText(WriteFile("pedido 9.zpl", "^XA^XZ"));
        spooler->SetJobState(101, {JobPhase::Waiting, true, ""});
        form->btnPrintClick(form->btnPrint);
        QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("Impressora pausada: a etiqueta aguarda na fila de Zebra_GK420t."),
                                  60000);
        spooler->SetJobState(101, {JobPhase::Completed, false, ""});
        QTRY_COMPARE_WITH_TIMEOUT(Status(), QString("Etiqueta pedido 9.zpl entregue à impressora Zebra_GK420t."),
                                  60000);
        QCOMPARE(form->FollowedJobs(), std::size_t(0));
        // A window closed while a job is followed takes no report afterwards.
        spooler->SetJobState(102, {JobPhase::Waiting, true, ""});
        form->btnPrintClick(form->btnPrint);
        QCOMPARE(form->FollowedJobs(), std::size_t(1));
        form.reset();
        QTest::qWait(50);
    }

    void selectingAFileShowsItsName()
    {
        QString seenFilter, seenTitle;
        std::optional<QString> answer = QString("/srv/Etiquetas/pedido 123.zpl");
        form->SetOpenDialogRunner([&](QFileDialog& d) {
            seenFilter = d.selectedNameFilter();
            seenTitle = d.windowTitle();
            return answer;
        });
        form->btnSelectFileClick(form->btnSelectFile);
        QCOMPARE(seenFilter, QString("Arquivos ZPL (*.txt *.zpl)"));
        QCOMPARE(seenTitle, QString("Selecione o arquivo de etiqueta da Shopee"));
        QCOMPARE(form->edFile->text(), QString("/srv/Etiquetas/pedido 123.zpl"));
        QCOMPARE(Status(), QString("Arquivo selecionado: pedido 123.zpl"));

        answer = QString("C:\\Etiquetas\\pedido 9.zpl");
        form->btnSelectFileClick(form->btnSelectFile);
        QCOMPARE(Status(), QString("Arquivo selecionado: pedido 9.zpl"));

        answer.reset(); // cancelled: nothing changes
        form->btnSelectFileClick(form->btnSelectFile);
        QCOMPARE(form->edFile->text(), QString("C:\\Etiquetas\\pedido 9.zpl"));
        QCOMPARE(Status(), QString("Arquivo selecionado: pedido 9.zpl"));
    }

    void realOpenDialogReturnsThePath()
    {
        const QString path = WriteFile("etiqueta.zpl", "^XA^XZ");
        WriteFile("semponto", "^XA^XZ");
        QStringList visible;
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->setDirectory(dir.path());
            d->selectFile(path);
            static_cast<QDialog*>(d)->accept();
        });
        form->btnSelectFileClick(form->btnSelectFile);
        QCOMPARE(form->edFile->text(), path);
        QCOMPARE(Status(), QString("Arquivo selecionado: etiqueta.zpl"));
    }

    void enterMovesFocusAndIsConsumed()
    {
        KeySpy spy;
        form->edFile->installEventFilter(&spy);
        form->cbPrinters->lineEdit()->installEventFilter(&spy);
        form->activateWindow();
        form->edFile->setFocus();
        QTRY_VERIFY(form->edFile->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(form->cbPrinters->hasFocus() || form->cbPrinters->lineEdit()->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_VERIFY(form->edFile->hasFocus());
        QVERIFY(spy.keys.isEmpty());
        QCOMPARE(form->cbPrinters->count(), 2); // the editable list added nothing

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
        QCOMPARE(spy.keys, QList<int>{Qt::Key_A}); // other keys reach the control
    }

    void functionKeysRunCommandsWhateverTheModifiers()
    {
        int dialogs = 0;
        form->SetOpenDialogRunner([&](QFileDialog&) {
            ++dialogs;
            return std::optional<QString>();
        });
        form->edFile->setText(WriteFile("a.zpl", "^XA^XZ"));
        form->cbPrinters->setFocus();
        KeySpy spy;
        form->cbPrinters->lineEdit()->installEventFilter(&spy);
        for (auto mods : {Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier}) {
            QTest::keyClick(form->cbPrinters->lineEdit(), Qt::Key_F6, mods);
            QTest::keyClick(form->cbPrinters->lineEdit(), Qt::Key_F7, mods);
        }
        QCOMPARE(dialogs, 3);
        QCOMPARE(spooler->Sent().size(), std::size_t(3));
        QVERIFY(spy.keys.isEmpty());

        // A held key repeats: one press, one action.
        QTest::keyPress(form->cbPrinters->lineEdit(), Qt::Key_F7);
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_F7, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(form->cbPrinters->lineEdit(), &repeat);
        QCOMPARE(spooler->Sent().size(), std::size_t(4));

        // A disabled button lets its key through to the control.
        form->btnPrint->setEnabled(false);
        form->btnSelectFile->setEnabled(false);
        QTest::keyClick(form->cbPrinters->lineEdit(), Qt::Key_F7);
        QTest::keyClick(form->cbPrinters->lineEdit(), Qt::Key_F6);
        QCOMPARE(spooler->Sent().size(), std::size_t(4));
        QCOMPARE(dialogs, 3);
        QCOMPARE(spy.keys, (QList<int>{Qt::Key_F7, Qt::Key_F6}));
    }

    void messageBoxPicksIconByKind()
    {
        struct Seen {
            QString title, text;
            int flags;
        };
        QList<Seen> seen;
        SetMessageBoxHandler([&](const QString& t, const QString& x, int f) { seen << Seen{t, x, f}; });
        const QList<QPair<int, int>> table{{0, 0x40}, {1, 0x30}, {2, 0x10}, {3, 0x20}, {7, 0x40}, {-1, 0x40}};
        for (auto [kind, flags] : table) {
            ShowMessageBox("Título", "Texto", kind);
            QCOMPARE(seen.last().flags, flags);
            QCOMPARE(rotulana::form::MessageBoxFlagsFor(kind), flags);
        }
        QCOMPARE(seen.last().title, QString("Título"));
        QCOMPARE(seen.last().text, QString("Texto"));
    }

    void realMessageBoxShowsIconAndOkOnly()
    {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QList<QAbstractButton*> buttons;
        QString title;
        int width = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            icon = box->icon();
            buttons = box->buttons();
            title = box->windowTitle();
            width = box->width();
            box->accept();
        });
        ShowMessageBox("Aviso", "Há uma atualização.", 3);
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(title, QString("Aviso"));

        // A short text in a box with a long title: the box is as wide as its title needs.
        const QString longTitle = QString::fromUtf8("\xF0\x9F\x93\xA9 Mensagens do fornecedor para esta instalação");
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            width = box->width();
            box->accept();
        });
        ShowMessageBox(longTitle, "- Oi\r\n", 0);
        QVERIFY2(width >= MinimumBoxWidth(longTitle), qPrintable(QString::number(width)));
        QVERIFY(MinimumBoxWidth(longTitle) > QFontMetrics(QApplication::font()).horizontalAdvance(longTitle));
    }
};

QTEST_MAIN(TestFormMain)
#include "test_form_main.moc"
