// The Qt window: layout from the description, keys, dialog, boxes, busy cursor.
#include "app/qt/form_window.h"

#include "app/qt/gradient_widgets.h"
#include "app/qt/label_preview_window.h"
#include "app/qt/message_box.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyledItemDelegate>

#include <utility>

namespace rotulana::qt {
namespace {

using form::Control;
using form::TControlId;

// List items of a fixed height, drawn by the default painter (their text).
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), m_height(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), m_height};
    }

private:
    int m_height;
};

QRect RectOf(TControlId id)
{
    const auto& c = Control(id);
    return {c.left, c.top, c.width, c.height};
}

QLabel* MakeLabel(TControlId id, QWidget* parent)
{
    const auto& c = Control(id);
    auto* label = new QLabel(QString::fromUtf8(c.caption), parent);
    label->setObjectName(c.name);
    label->move(c.left, c.top);
    label->adjustSize();
    return label;
}

void SetBaseColor(QWidget* w, TControlId id)
{
    const form::TRgb c = Control(id).color;
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, QColor(c.r, c.g, c.b));
    w->setPalette(pal);
}

TGradientButton* MakeButton(TControlId id, QWidget* parent)
{
    const auto& c = Control(id);
    auto* b = new TGradientButton(QString::fromUtf8(c.caption), c.picture, parent);
    b->setObjectName(c.name);
    b->setGeometry(RectOf(id));
    b->setToolTip(QString::fromUtf8(c.hint));
    return b;
}

std::optional<QString> RunDialog(QFileDialog& dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

form::TFormOptions FormOptionsOf(const TFormOptions& options)
{
    const QString dir = options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.appDir;
    return {dir.toStdString(), options.net, options.follow};
}

} // namespace

quint16 VirtualKeyOf(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return form::kVkReturn;
    case Qt::Key_F6: return form::kVkF6;
    case Qt::Key_F7: return form::kVkF7;
    case Qt::Key_F8: return form::kVkF8;
    default: return 0;
    }
}

QString QtNameFilter()
{
    QStringList filters;
    for (const form::TDialogFilter& f : form::FormLayout().dialogFilters) {
        QStringList patterns;
        for (const char* p : f.patterns)
            patterns << (QString(p) == "*.*" ? "*" : p);
        filters << QString::fromUtf8(f.name) + " (" + patterns.join(' ') + ")";
    }
    return filters.join(";;");
}

TFormMainWindow::TFormMainWindow(std::unique_ptr<velmora::platform::Spooler> spooler, TFormOptions options,
                                 QWidget* parent)
    : QWidget(parent), m_terminate(std::move(options.terminate)), m_runOpenDialog(RunDialog),
      m_form(*this, std::move(spooler), FormOptionsOf(options))
{
    if (!m_terminate)
        m_terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    BuildControls();
    setAcceptDrops(true);
    // The window sees every key before the focused control does.
    qApp->installEventFilter(this);
    m_form.FormCreate();
}

TFormMainWindow::~TFormMainWindow() { qApp->removeEventFilter(this); }

void TFormMainWindow::BuildControls()
{
    const form::TFormLayout& layout = form::FormLayout();
    setObjectName("FormMain");
    setWindowTitle(QString::fromUtf8(layout.caption));
    resize(layout.clientWidth, layout.clientHeight);

    // Creation order is stacking order, back to front.
    JvGradient1 = new TGradient(this);
    JvGradient1->setObjectName(Control(TControlId::JvGradient1).name);
    JvGradient1->setGeometry(RectOf(TControlId::JvGradient1));

    lblFile = MakeLabel(TControlId::lblFile, this);

    edFile = new QLineEdit(this);
    edFile->setObjectName(Control(TControlId::edFile).name);
    edFile->setGeometry(RectOf(TControlId::edFile));
    edFile->setReadOnly(Control(TControlId::edFile).readOnly);
    SetBaseColor(edFile, TControlId::edFile);

    lblPrinter = MakeLabel(TControlId::lblPrinter, this);

    cbPrinters = new QComboBox(this);
    cbPrinters->setObjectName(Control(TControlId::cbPrinters).name);
    cbPrinters->setGeometry(RectOf(TControlId::cbPrinters));
    cbPrinters->setEditable(true);
    cbPrinters->setInsertPolicy(QComboBox::NoInsert);
    cbPrinters->setItemDelegate(new FixedHeightDelegate(Control(TControlId::cbPrinters).itemHeight, cbPrinters));
    SetBaseColor(cbPrinters, TControlId::cbPrinters);

    lblStatus = MakeLabel(TControlId::lblStatus, this);

    btnPrint = MakeButton(TControlId::btnPrint, this);
    connect(btnPrint, &QAbstractButton::clicked, this, [this] { m_form.btnPrintClick(); });
    btnSelectFile = MakeButton(TControlId::btnSelectFile, this);
    connect(btnSelectFile, &QAbstractButton::clicked, this, [this] { m_form.btnSelectFileClick(); });

    setTabOrder(edFile, cbPrinters);
}

QFileDialog* TFormMainWindow::OpenDialog()
{
    if (!m_dlgOpen) {
        m_dlgOpen = new QFileDialog(this);
        m_dlgOpen->setObjectName(Control(TControlId::dlgOpen).name);
        m_dlgOpen->setOption(QFileDialog::DontUseNativeDialog);
        m_dlgOpen->setFileMode(QFileDialog::ExistingFile);
        m_dlgOpen->setViewMode(QFileDialog::Detail);
        m_dlgOpen->setNameFilter(QtNameFilter());
        m_dlgOpen->setWindowTitle(QString::fromUtf8(form::FormLayout().dialogTitle));
    }
    return m_dlgOpen;
}

void TFormMainWindow::showEvent(QShowEvent* event)
{
    // The window is not on screen yet: the vendor steps wait for its first paint. They run
    // once, as on Windows: a restore from minimised is a show event too.
    if (!m_startupPosted)
        m_showPending = true;
    QWidget::showEvent(event);
}

void TFormMainWindow::resizeEvent(QResizeEvent* event)
{
    JvGradient1->setGeometry(rect());
    for (auto [b, id] : {std::pair{btnPrint, TControlId::btnPrint}, std::pair{btnSelectFile, TControlId::btnSelectFile}})
        b->move(b->x(), form::AnchoredTop(Control(id), height()));
    QWidget::resizeEvent(event);
}

bool TFormMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && watched == JvGradient1 && m_showPending) {
        m_showPending = false;
        m_startupPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_form.FormShow();
                // Qt's own dialog is costly to build (20 ms and more): made once the window is
                // on screen and the vendor steps have started, from a later turn of the loop,
                // so that nothing already waiting (input, repaints) queues behind it.
                QMetaObject::invokeMethod(this, [this] { OpenDialog(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        return false;
    }
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop)
        return HandleDrag(watched, event);
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target->window() != this)
        return false;
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    const quint16 key = VirtualKeyOf(keyEvent->key());
    return key != 0 && m_form.PreviewKey(key, keyEvent->isAutoRepeat());
}

std::string TFormMainWindow::FileText() const { return edFile->text().toStdString(); }

void TFormMainWindow::SetFileText(const std::string& text) { edFile->setText(QString::fromStdString(text)); }

void TFormMainWindow::SetStatusText(const std::string& text)
{
    lblStatus->setText(QString::fromStdString(text));
    lblStatus->adjustSize();
}

void TFormMainWindow::SetPrinters(const std::vector<std::string>& names)
{
    cbPrinters->clear();
    for (const std::string& name : names)
        cbPrinters->addItem(QString::fromStdString(name));
    if (cbPrinters->count() > 0)
        cbPrinters->setCurrentIndex(0);
}

int TFormMainWindow::PrinterIndex() const { return cbPrinters->currentIndex(); }

std::string TFormMainWindow::PrinterText() const { return cbPrinters->currentText().toStdString(); }

bool TFormMainWindow::ButtonEnabled(form::TControlId button) const
{
    return (button == TControlId::btnPrint ? btnPrint : btnSelectFile)->isEnabled();
}

void TFormMainWindow::FocusNextControl()
{
    // Tab order, tab stops that can take the focus, wrapping at the end.
    QWidget* current = focusWidget();
    if (current && current->window() == this) {
        focusNextChild();
        return;
    }
    QWidget* w = nextInFocusChain();
    while (w != this) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
        w = w->nextInFocusChain();
    }
}

std::optional<std::string> TFormMainWindow::RunOpenDialog()
{
    std::optional<QString> path = m_runOpenDialog(*OpenDialog());
    // Enter in the dialog's name field can close the dialog while its completer's list is
    // still Qt's open popup: Qt would hand every key to that hidden list, and F7 would do
    // nothing until the window is clicked.
    for (int i = 0; i < 8 && QApplication::activePopupWidget(); ++i)
        QApplication::activePopupWidget()->close();
    if (!path)
        return std::nullopt;
    return path->toStdString();
}

void TFormMainWindow::SetBusyCursor(bool busy)
{
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TFormMainWindow::ShowMessageBox(const std::string& title, const std::string& text, int flags)
{
    ShowMessageBoxFlags(QString::fromStdString(title), QString::fromStdString(text), flags);
}

void TFormMainWindow::Terminate() { m_terminate(); }

void TFormMainWindow::RequestJobReports()
{
    // From the watch's thread: queued to this window's thread; dropped with the window.
    QMetaObject::invokeMethod(this, [this] { m_form.DeliverJobReports(); }, Qt::QueuedConnection);
}

void TFormMainWindow::ShowLabelPreview(const std::vector<form::TPreviewFile>& files, int dotsPerMm)
{
    auto* preview = new TLabelPreviewWindow(files, dotsPerMm, this);
    preview->open();
}

} // namespace rotulana::qt
