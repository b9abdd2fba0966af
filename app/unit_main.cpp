// TFormMain: layout, keyboard, file choice, print command and printer list.
#include "unit_main.h"

#include "gradient_widgets.h"
#include "json_reply.h"
#include "message_box.h"
#include "pictures.h"
#include "raw_print.h"
#include "startup_sequence.h"

#include <QApplication>
#include <QTimer>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace rotulana {
namespace {

constexpr quint16 kVkReturn = 13;
constexpr quint16 kVkF6 = 117;
constexpr quint16 kVkF7 = 118;

const QColor kFieldColor(0, 206, 206);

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

QLabel* MakeLabel(const QString& text, int x, int y, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

void SetBaseColor(QWidget* w, const QColor& color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, color);
    w->setPalette(pal);
}

// The file's name alone: what follows the last backslash, slash or colon.
QString FileNameOf(const QString& path)
{
    qsizetype cut = -1;
    for (QChar sep : {QChar('\\'), QChar('/'), QChar(':')})
        cut = std::max(cut, path.lastIndexOf(sep));
    return path.mid(cut + 1);
}

struct BusyCursor {
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

class FormStartupUi : public service::TStartupUi {
public:
    explicit FormStartupUi(std::function<void()> terminate) : m_terminate(std::move(terminate)) {}
    void ShowMessageBox(const std::string& title, const std::string& text, int kind) override
    {
        rotulana::ShowMessageBox(QString::fromStdString(title), QString::fromStdString(text), kind);
    }
    void Terminate() override { m_terminate(); }

private:
    std::function<void()> m_terminate;
};

std::optional<QString> RunDialog(QFileDialog& dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

} // namespace

quint16 VirtualKeyOf(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return kVkReturn;
    case Qt::Key_F6: return kVkF6;
    case Qt::Key_F7: return kVkF7;
    default: return 0;
    }
}

TFormMain::TFormMain(std::unique_ptr<velmora::platform::Spooler> spooler, TFormOptions options,
                     QWidget* parent)
    : QWidget(parent), m_spooler(std::move(spooler)), m_options(std::move(options)), m_runOpenDialog(RunDialog)
{
    if (m_options.appDir.isEmpty())
        m_options.appDir = QCoreApplication::applicationDirPath();
    if (!m_options.terminate)
        m_options.terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    setObjectName("FormMain");
    setWindowTitle("Impressor de Etiquetas Zebra - Shopee");
    resize(663, 250);

    // Creation order is stacking order, back to front.
    JvGradient1 = new TGradient(Qt::white, QColor(0, 128, 128), 100, this);
    JvGradient1->setGeometry(0, 0, 663, 250);

    lblFile = MakeLabel("Arquivo de etiqueta:", 20, 20, this);

    edFile = new QLineEdit(this);
    edFile->setGeometry(20, 40, 440, 23);
    edFile->setReadOnly(true);
    SetBaseColor(edFile, kFieldColor);

    lblPrinter = MakeLabel("Impressora:", 20, 85, this);

    cbPrinters = new QComboBox(this);
    cbPrinters->setGeometry(20, 105, 560, 21);
    cbPrinters->setEditable(true);
    cbPrinters->setInsertPolicy(QComboBox::NoInsert);
    cbPrinters->setItemDelegate(new FixedHeightDelegate(15, cbPrinters));
    SetBaseColor(cbPrinters, kFieldColor);

    lblStatus = MakeLabel("Pronto.", 20, 218, this);

    btnPrint = new TGradientButton("Imprimir Etiqueta (F7)", PrinterPicture(), this);
    btnPrint->setGeometry(172, 152, 288, 39);
    btnPrint->setToolTip("Imprimir o pedido");
    connect(btnPrint, &QAbstractButton::clicked, this, [this] { btnPrintClick(btnPrint); });

    btnSelectFile = new TGradientButton("Selecionar (F6)", CheckPicture(), this);
    btnSelectFile->setGeometry(469, 32, 179, 39);
    btnSelectFile->setToolTip("Selecionar o arquivo");
    connect(btnSelectFile, &QAbstractButton::clicked, this,
            [this] { btnSelectFileClick(btnSelectFile); });

    dlgOpen = new QFileDialog(this);
    dlgOpen->setOption(QFileDialog::DontUseNativeDialog);
    dlgOpen->setFileMode(QFileDialog::ExistingFile);
    dlgOpen->setViewMode(QFileDialog::Detail);

    setTabOrder(edFile, cbPrinters);
    m_printBottomGap = height() - btnPrint->geometry().bottom();
    m_selectBottomGap = height() - btnSelectFile->geometry().bottom();

    // The window sees every key before the focused control does.
    qApp->installEventFilter(this);
    FormCreate();
}

void TFormMain::showEvent(QShowEvent* event)
{
    // The window is not on screen yet: the vendor steps wait for its first paint.
    m_showPending = true;
    QWidget::showEvent(event);
}

void TFormMain::FormShow(QObject*)
{
    FormStartupUi ui(m_options.terminate);
    const std::string appDir = m_options.appDir.toStdString();
    try {
        service::RunStartupSequence(m_identity, service::LoadApiConfig(appDir).BaseUrl, appDir, ui,
                                    m_options.net);
    } catch (const service::JsonConversionError& e) {
        // A reply member of an unexpected kind ends the sequence; the program goes on.
        qWarning("Resposta da API ignorada: %s", e.what());
    }
}

TFormMain::~TFormMain() { qApp->removeEventFilter(this); }

void TFormMain::FormCreate()
{
    m_identity.AppKey = service::LoadApiConfig(m_options.appDir.toStdString()).AppKey;
    LoadPrinters();
    dlgOpen->setNameFilter("Arquivos ZPL (*.txt *.zpl);;Todos os arquivos (*)");
    dlgOpen->setWindowTitle("Selecione o arquivo de etiqueta da Shopee");
    m_identity.Tipo = service::kTipo;
    m_identity.Codigo = service::GetInstallationCode();
}

void TFormMain::resizeEvent(QResizeEvent* event)
{
    JvGradient1->setGeometry(rect());
    // Both buttons keep their distance from the bottom edge.
    btnPrint->move(btnPrint->x(), height() - m_printBottomGap - btnPrint->height() + 1);
    btnSelectFile->move(btnSelectFile->x(),
                        height() - m_selectBottomGap - btnSelectFile->height() + 1);
    QWidget::resizeEvent(event);
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && watched == JvGradient1 && m_showPending) {
        m_showPending = false;
        QMetaObject::invokeMethod(this, [this] { FormShow(this); }, Qt::QueuedConnection);
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target->window() != this)
        return false;
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    quint16 key = VirtualKeyOf(keyEvent->key());
    if (key == 0)
        return false;
    // A held F6/F7 must not open the dialog or print once per repeat.
    if (keyEvent->isAutoRepeat() && key != kVkReturn) {
        return (key == kVkF6 && btnSelectFile->isEnabled()) || (key == kVkF7 && btnPrint->isEnabled());
    }
    FormKeyDown(this, key, keyEvent->modifiers());
    return key == 0;
}

void TFormMain::FormKeyDown(QObject*, quint16& Key, Qt::KeyboardModifiers)
{
    if (Key == kVkReturn) {
        Key = 0;
        FocusNextControl();
    }
    if (Key == kVkF6 && btnSelectFile->isEnabled()) {
        btnSelectFileClick(btnSelectFile);
        Key = 0;
    }
    if (Key == kVkF7 && btnPrint->isEnabled()) {
        btnPrintClick(btnPrint);
        Key = 0;
    }
}

void TFormMain::FocusNextControl()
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

void TFormMain::btnSelectFileClick(QObject*)
{
    std::optional<QString> path = m_runOpenDialog(*dlgOpen);
    if (!path)
        return;
    edFile->setText(*path);
    SetStatus("Arquivo selecionado: " + FileNameOf(*path));
}

void TFormMain::btnPrintClick(QObject*)
{
    using namespace velmora::platform;
    const QString path = edFile->text();
    if (path.isEmpty()) {
        SetStatus("Selecione um arquivo primeiro.");
        return;
    }
    if (!LabelFileExists(path.toStdString())) {
        SetStatus("Arquivo não encontrado.");
        return;
    }
    if (cbPrinters->currentIndex() < 0) {
        SetStatus("Selecione uma impressora.");
        return;
    }
    ByteBuffer buffer;
    std::string err;
    switch (ReadLabelFile(path.toStdString(), buffer, err)) {
    case ReadResult::Empty: SetStatus("Arquivo vazio."); return;
    case ReadResult::Error: SetStatus("Erro ao ler arquivo: " + QString::fromStdString(err)); return;
    case ReadResult::Ok: break;
    }
    {
        BusyCursor busy;
        SendRawToPrinter(cbPrinters->currentText(), buffer);
    }
}

void TFormMain::LoadPrinters()
{
    cbPrinters->clear();
    std::vector<std::string> names;
    std::string err;
    if (!m_spooler->EnumPrinters(names, err)) {
        SetStatus("Erro ao listar impressoras: " + QString::fromStdString(err));
        return;
    }
    for (const std::string& name : names)
        cbPrinters->addItem(QString::fromStdString(name));
    if (cbPrinters->count() > 0)
        cbPrinters->setCurrentIndex(0);
}

bool TFormMain::SendRawToPrinter(const QString& printerName, const velmora::platform::ByteBuffer& data)
{
    std::string status;
    bool ok = SendRawJob(*m_spooler, printerName.toStdString(), data, status);
    SetStatus(QString::fromStdString(status));
    return ok;
}

void TFormMain::SetStatus(const QString& text)
{
    lblStatus->setText(text);
    lblStatus->adjustSize();
}

} // namespace rotulana
