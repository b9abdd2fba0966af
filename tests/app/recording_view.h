// A form view for the tests that keeps the controls' state and logs what the form asks of it;
// the watch's reports are delivered on the test's thread, as a window's loop would.
#pragma once

#include "app/form/form_main.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rotulana::form {

class RecordingView : public TFormView {
public:
    std::vector<std::string> log;
    std::string file, status = "Pronto.", printerText;
    std::vector<std::string> printers;
    int printerIndex = -1;
    bool busy = false, printEnabled = true, selectEnabled = true;
    std::optional<std::string> dialogAnswer;
    struct Box {
        std::string title, text;
        int flags;
    };
    std::vector<Box> boxes;

    std::string FileText() const override { return file; }
    void SetFileText(const std::string& t) override { file = t; }
    void SetStatusText(const std::string& t) override { status = t; }
    void SetPrinters(const std::vector<std::string>& names) override
    {
        printers = names;
        printerIndex = names.empty() ? -1 : 0;
        printerText = names.empty() ? "" : names[0];
    }
    int PrinterIndex() const override { return printerIndex; }
    std::string PrinterText() const override { return printerText; }
    bool ButtonEnabled(TControlId b) const override
    {
        return b == TControlId::btnPrint ? printEnabled : selectEnabled;
    }
    void FocusNextControl() override { log.push_back("FocusNext"); }
    std::optional<std::string> RunOpenDialog() override
    {
        log.push_back("Dialog");
        return dialogAnswer;
    }
    void SetBusyCursor(bool b) override
    {
        busy = b;
        log.push_back(b ? "Busy" : "Idle");
    }
    void ShowMessageBox(const std::string& t, const std::string& x, int f) override { boxes.push_back({t, x, f}); }
    void Terminate() override { log.push_back("Terminate"); }
    // From the watch's thread: the test delivers on its own thread, as a window's loop does.
    void RequestJobReports() override
    {
        std::lock_guard lock(reportMutex);
        ++reportRequests;
        reportCv.notify_all();
    }
    void ShowLabelPreview(const std::vector<TPreviewFile>& files, int dotsPerMm) override
    {
        previews.push_back(files);
        previewDotsPerMm = dotsPerMm;
        log.push_back("Preview");
    }
    std::vector<std::vector<TPreviewFile>> previews;
    int previewDotsPerMm = 0;
    std::mutex reportMutex;
    std::condition_variable reportCv;
    int reportRequests = 0;
};

// Delivers the watch's reports as the window's loop would, until the status line reads text
// or the time is up; the status line's text.
inline std::string WaitForStatus(RecordingView& view, TFormMain& form, const std::string& text,
                                 std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (view.status != text && std::chrono::steady_clock::now() < until) {
        std::unique_lock lock(view.reportMutex);
        view.reportCv.wait_for(lock, std::chrono::milliseconds(20), [&] { return view.reportRequests > 0; });
        view.reportRequests = 0;
        lock.unlock();
        form.DeliverJobReports();
    }
    return view.status;
}

} // namespace rotulana::form
