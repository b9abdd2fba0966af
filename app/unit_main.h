// TFormMain: the label program's only window, its two commands and its printer list.
#pragma once

#include "http_client.h"
#include "identity.h"
#include "label_file.h"
#include "spooler.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;

namespace rotulana {

class TGradient;
class TGradientButton;

// Where the window finds its surroundings; tests replace them.
struct TFormOptions {
    QString appDir;                        // empty: the folder of the running executable
    velmora::net::RequestOptions net;      // vendor API time-outs
    std::function<void()> terminate;       // empty: a queued quit of the application
};

class TFormMain : public QWidget {
    Q_OBJECT
public:
    // Runs the open dialog modally; the chosen path, or nothing when cancelled.
    using OpenDialogRunner = std::function<std::optional<QString>(QFileDialog& dialog)>;

    explicit TFormMain(std::unique_ptr<velmora::platform::Spooler> spooler,
                       TFormOptions options = {}, QWidget* parent = nullptr);
    ~TFormMain() override;

    void SetOpenDialogRunner(OpenDialogRunner runner) { m_runOpenDialog = std::move(runner); }

    // Controls, in the order the window declares them.
    TGradientButton* btnPrint = nullptr;
    TGradientButton* btnSelectFile = nullptr;
    QComboBox* cbPrinters = nullptr;
    QFileDialog* dlgOpen = nullptr;
    QLineEdit* edFile = nullptr;
    TGradient* JvGradient1 = nullptr;
    QLabel* lblFile = nullptr;
    QLabel* lblPrinter = nullptr;
    QLabel* lblStatus = nullptr;

    void btnSelectFileClick(QObject* Sender);
    void btnPrintClick(QObject* Sender);
    // Key is a virtual-key code; a handled key is set to 0.
    void FormKeyDown(QObject* Sender, quint16& Key, Qt::KeyboardModifiers Shift);
    // The vendor steps of a show: runs once the window is on screen.
    void FormShow(QObject* Sender);

    const rotulana::service::TIdentity& Identity() const { return m_identity; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void LoadPrinters();
    bool SendRawToPrinter(const QString& printerName, const velmora::platform::ByteBuffer& data);
    void SetStatus(const QString& text);
    void FocusNextControl();

    std::unique_ptr<velmora::platform::Spooler> m_spooler;
    TFormOptions m_options;
    OpenDialogRunner m_runOpenDialog;
    rotulana::service::TIdentity m_identity;
    bool m_showPending = false;
    int m_printBottomGap = 0;
    int m_selectBottomGap = 0;
};

// The virtual-key code FormKeyDown understands for a Qt key, 0 for keys it ignores.
quint16 VirtualKeyOf(int qtKey);

} // namespace rotulana
