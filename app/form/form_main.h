// TFormMain without a toolkit: the two commands with their checks and status texts, the
// key table, the printer list and the start-up hook. A view (the Qt window on Linux, the
// Win32 window on Windows) shows the controls and answers through TFormView.
#pragma once

#include "app/form/batch_control.h"
#include "app/form/form_layout.h"
#include "app/form/label_preview.h"
#include "net/http_client.h"
#include "service/identity.h"
#include "app/form/job_follow.h"
#include "platform/label_file.h"
#include "platform/spooler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rotulana::form {

inline constexpr std::uint16_t kVkReturn = 13;
inline constexpr std::uint16_t kVkF6 = 117;
inline constexpr std::uint16_t kVkF7 = 118;
inline constexpr std::uint16_t kVkF8 = 119;

// Windows message-box flag for a kind: 0 information 0x40, 1 warning 0x30, 2 error 0x10,
// 3 question 0x20, anything else information.
int MessageBoxFlagsFor(int kind);

// The file's name alone: what follows the last backslash, slash or colon.
std::string FileNameOf(const std::string& path);

// What the form asks of the window that shows it. Texts are UTF-8.
class TFormView {
public:
    virtual ~TFormView() = default;
    virtual std::string FileText() const = 0;
    virtual void SetFileText(const std::string& text) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetPrinters(const std::vector<std::string>& names) = 0; // selects entry 0 when there is one
    virtual int PrinterIndex() const = 0;                               // -1: nothing selected
    virtual std::string PrinterText() const = 0;
    virtual bool ButtonEnabled(TControlId button) const = 0;
    // Next tab stop after the focused control, wrapping; the first one when none has the focus.
    virtual void FocusNextControl() = 0;
    // The open dialog, modal, with the layout's title and filters; nothing when cancelled.
    virtual std::optional<std::string> RunOpenDialog() = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    virtual void ShowMessageBox(const std::string& title, const std::string& text, int flags) = 0;
    // Ends the event loop once the running handler has returned.
    virtual void Terminate() = 0;
    // Called on another thread: asks the window's thread to call TFormMain::DeliverJobReports
    // soon, without waiting for it.
    virtual void RequestJobReports() = 0;
    // Watches path for changes (again: a folder that came back) and calls
    // TFormMain::WatchedFolderChanged on any thread when it sees one.
    virtual void WatchFolder(const std::string& /*path*/) {}
    // Opens the label preview over the window (F8); it only shows what it is given.
    virtual void ShowLabelPreview(const std::vector<TPreviewFile>& files, int dotsPerMm) = 0;
};

struct TFormOptions {
    std::string appDir;                    // the folder of the running executable
    velmora::net::RequestOptions net;      // vendor API time-outs
    TFollowTimes follow;                   // how printed labels are followed
};

class TFormMain {
public:
    TFormMain(TFormView& view, std::unique_ptr<velmora::platform::Spooler> spooler, TFormOptions options);

    // The view calls these: FormCreate once its controls exist, FormShow after the first paint.
    void FormCreate();
    void FormShow();
    void btnSelectFileClick();
    void btnPrintClick();
    // F8: the chosen file's labels in the preview window. Reads the file; sends nothing.
    void PreviewLabels();
    // Key is a virtual-key code; a handled key is set to 0.
    void FormKeyDown(std::uint16_t& Key);
    // A key press the window sees before its focused control does, autoRepeat when the key is
    // held down; true when the window keeps it from the control.
    bool PreviewKey(std::uint16_t key, bool autoRepeat);
    // On the window's thread, when the view was asked: shows what the followed jobs told.
    void DeliverJobReports();
    std::size_t FollowedJobs() const { return m_watch.Following(); }

    // Files dropped on the window, in the order dropped: they become the selected batch.
    void FilesDropped(const std::vector<std::string>& paths) { m_batch.FilesDropped(paths); }
    // Any thread: the watched folder changed.
    void WatchedFolderChanged() { m_batch.FolderChanged(); }
    const std::string& WatchedFolder() const { return m_batch.WatchedFolder(); }
    // The selected batch's label files (name and bytes), in print order; empty when no batch
    // is selected. Valid until the next drop, F6 or F7 on the window's thread.
    const std::vector<TLabelFile>& BatchFiles() const { return m_batch.Files(); }
    std::size_t BatchesPrinting() const { return m_batch.Printing(); }

    const service::TIdentity& Identity() const { return m_identity; }

private:
    // The file field's file when it names an existing file; otherwise the status line says why.
    std::optional<std::string> ChosenFile();
    // The whole label file; false (and the status line says why) when empty or unreadable.
    bool ReadChosenFile(const std::string& path, velmora::platform::ByteBuffer& buffer);
    void LoadPrinters();
    bool SendRawToPrinter(const std::string& printerName, const velmora::platform::ByteBuffer& data,
                          std::uint32_t& jobId);

    TFormView& m_view;
    std::unique_ptr<velmora::platform::Spooler> m_spooler;
    TFormOptions m_options;
    service::TIdentity m_identity;
    TJobWatch m_watch; // after the spooler: it stops reading before the spooler goes
    TBatchControl m_batch; // after the watch: its worker follows jobs there
};

} // namespace rotulana::form
