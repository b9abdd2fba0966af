// The form's batches: a drop selects one (F7 prints it, F6 or another drop replaces it), the
// watched folder prints each new file as a batch of one. Batches print on a worker thread,
// one job per label file, in order, stopping at the first failure; the window stays
// responsive and learns the progress through TFormView::RequestJobReports.
#pragma once

#include "app/form/folder_watch.h"
#include "app/form/label_batch.h"
#include "app/form/print_journal.h"
#include "platform/spooler.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rotulana::form {

class TFormView;

class TBatchControl {
public:
    struct Hooks {
        std::function<void()> wake; // any thread: the window's thread should call Deliver soon
        // The worker, after each job the spooler took: the job is followed as a single print is.
        std::function<void(const std::string& printer, const std::string& name, std::uint32_t jobId)> follow;
    };
    TBatchControl(TFormView& view, velmora::platform::Spooler& spooler, Hooks hooks);
    ~TBatchControl();
    TBatchControl(const TBatchControl&) = delete;
    TBatchControl& operator=(const TBatchControl&) = delete;

    // On the window's thread unless said otherwise.
    // Reads rotulana.ini in appDir and watches the folder it names, if any.
    void Start(const std::string& appDir);
    void FilesDropped(const std::vector<std::string>& paths);
    bool Selected() const { return m_selected != nullptr; }
    // F6 chose a single file: the batch is no longer selected.
    void Clear();
    // F7 with a batch selected: prints it (a batch that failed goes on at the failed job).
    void Print();
    // What the worker and the watch have to say, in order.
    void Deliver();
    // Any thread: the window saw the watched folder change.
    void FolderChanged();

    // The selected batch's label files, in print order; empty when none is selected.
    const std::vector<TLabelFile>& Files() const;
    const std::string& WatchedFolder() const { return m_folder; }
    // Batches queued or printing.
    std::size_t Printing() const;

private:
    struct Run {
        std::shared_ptr<const TLabelBatch> batch;
        std::string printer;
        std::size_t first = 0;   // the first job to send
        std::string watchedName; // from the watched folder: the file's name
    };

    void Post(std::function<void()> onWindow);
    void Say(const std::string& text);
    void Enqueue(Run run);
    void Work();
    void PrintRun(const Run& run);
    bool TakeWatched(const std::string& path, bool lastTry);

    TFormView& m_view;
    velmora::platform::Spooler& m_spooler;
    Hooks m_hooks;
    std::shared_ptr<const TLabelBatch> m_selected;
    std::size_t m_resumeAt = 0;
    std::string m_folder;
    std::unique_ptr<TPrintJournal> m_journal;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Run> m_runs;
    std::set<const TLabelBatch*> m_queued;
    std::vector<std::function<void()>> m_posted;
    bool m_stop = false;
    std::thread m_worker;
    std::unique_ptr<TFolderWatch> m_watch; // stopped first: it posts to the rest
};

} // namespace rotulana::form
