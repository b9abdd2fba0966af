// The Qt view of TFormMain (the Linux window): controls built from the layout description,
// keys seen first through an application-wide filter, the start-up hook after the first paint.
#pragma once

#include "app/form/form_main.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QFileDialog;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;

namespace rotulana::qt {

class TGradient;
class TGradientButton;

// Where the window finds its surroundings; tests replace them.
struct TFormOptions {
    QString appDir;                        // empty: the folder of the running executable
    velmora::net::RequestOptions net;      // vendor API time-outs
    std::function<void()> terminate;       // empty: a queued quit of the application
    form::TFollowTimes follow;             // how printed labels are followed
};

class TFormMainWindow : public QWidget, private form::TFormView {
    Q_OBJECT
public:
    // Runs the open dialog modally; the chosen path, or nothing when cancelled.
    using OpenDialogRunner = std::function<std::optional<QString>(QFileDialog& dialog)>;

    explicit TFormMainWindow(std::unique_ptr<velmora::platform::Spooler> spooler, TFormOptions options = {},
                             QWidget* parent = nullptr);
    ~TFormMainWindow() override;

    void SetOpenDialogRunner(OpenDialogRunner runner) { m_runOpenDialog = std::move(runner); }

    // Controls, in the order the window declares them.
    TGradientButton* btnPrint = nullptr;
    TGradientButton* btnSelectFile = nullptr;
    QComboBox* cbPrinters = nullptr;
    QLineEdit* edFile = nullptr;
    TGradient* JvGradient1 = nullptr;
    QLabel* lblFile = nullptr;
    QLabel* lblPrinter = nullptr;
    QLabel* lblStatus = nullptr;

    // dlgOpen, made when first needed.
    QFileDialog* OpenDialog();

    void btnSelectFileClick(QObject*) { m_form.btnSelectFileClick(); }
    void btnPrintClick(QObject*) { m_form.btnPrintClick(); }
    // Key is a virtual-key code; a handled key is set to 0. The modifiers are not read.
    void FormKeyDown(QObject*, quint16& Key, Qt::KeyboardModifiers) { m_form.FormKeyDown(Key); }
    // The vendor steps of a show: runs once the window is on screen.
    void FormShow(QObject*) { m_form.FormShow(); }

    const rotulana::service::TIdentity& Identity() const { return m_form.Identity(); }
    std::size_t FollowedJobs() const { return m_form.FollowedJobs(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // form::TFormView
    std::string FileText() const override;
    void SetFileText(const std::string& text) override;
    void SetStatusText(const std::string& text) override;
    void SetPrinters(const std::vector<std::string>& names) override;
    int PrinterIndex() const override;
    std::string PrinterText() const override;
    bool ButtonEnabled(form::TControlId button) const override;
    void FocusNextControl() override;
    std::optional<std::string> RunOpenDialog() override;
    void SetBusyCursor(bool busy) override;
    void ShowMessageBox(const std::string& title, const std::string& text, int flags) override;
    void Terminate() override;
    void RequestJobReports() override;
    void WatchFolder(const std::string& path) override;
    void ShowLabelPreview(const std::vector<form::TPreviewFile>& files, int dotsPerMm) override;

    void BuildControls();
    // Files dragged onto any part of the window (form_window_drop.cpp); true when taken.
    bool HandleDrag(QObject* watched, QEvent* event);

    QFileDialog* m_dlgOpen = nullptr;
    std::function<void()> m_terminate;
    OpenDialogRunner m_runOpenDialog;
    bool m_showPending = false;
    bool m_startupPosted = false;
    QFileSystemWatcher* m_folderWatcher = nullptr;
    form::TFormMain m_form; // last: the controls exist before it runs
};

// The virtual-key code FormKeyDown understands for a Qt key, 0 for keys it ignores.
quint16 VirtualKeyOf(int qtKey);

// The open dialog's filter in Qt's syntax ("*.*" becomes "*": Qt's "*.*" skips names without a dot).
QString QtNameFilter();

} // namespace rotulana::qt
