// Selecting, printing and watching batches.
#include "app/form/batch_control.h"

#include "app/form/form_main.h"
#include "app/form/raw_print.h"
#include "package/archive_limits.h"
#include "package/package_crypto.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace rotulana::form {
namespace {

std::string Sha256Of(const velmora::platform::ByteBuffer& bytes)
{
    velmora::package::Sha256Stream hash;
    std::string hex;
    if (!hash.Update(bytes.data(), bytes.size()) || !hash.Finish(hex))
        return "";
    return hex;
}

std::string WithoutFinalStop(std::string text)
{
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string JobErrorText(std::size_t number, std::size_t total, const std::string& name, const std::string& step)
{
    return "Erro no trabalho " + std::to_string(number) + " de " + std::to_string(total) + " (" + name
           + "): " + WithoutFinalStop(step) + ". " + std::to_string(number - 1) + " trabalhos já enviados.";
}

} // namespace

TBatchControl::TBatchControl(TFormView& view, velmora::platform::Spooler& spooler, Hooks hooks)
    : m_view(view), m_spooler(spooler), m_hooks(std::move(hooks))
{
}

TBatchControl::~TBatchControl()
{
    m_watch.reset();
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void TBatchControl::Start(const std::string& appDir)
{
    m_folder = LoadWatchedFolder(appDir);
    if (m_folder.empty())
        return;
    m_journal = std::make_unique<TPrintJournal>(DefaultJournalPath());
    TFolderWatch::Hooks hooks;
    hooks.take = [this](const std::string& path, bool lastTry) { return TakeWatched(path, lastTry); };
    hooks.say = [this](const std::string& text) { Say(text); };
    hooks.rearm = [this] { Post([this] { m_view.WatchFolder(m_folder); }); };
    m_watch = std::make_unique<TFolderWatch>(m_folder, std::move(hooks));
}

void TBatchControl::FilesDropped(const std::vector<std::string>& paths)
{
    auto batch = std::make_shared<TLabelBatch>();
    std::string refusal;
    const bool ok = ReadLabelBatch(paths, *batch, refusal);
    // A drop replaces the selection even when it brings nothing to print: F7 must never
    // print an older batch the user meant to replace.
    m_selected.reset();
    m_resumeAt = 0;
    if (!ok || batch->files.empty()) {
        m_view.SetFileText("");
        m_view.SetStatusText(ok ? BatchReadyText(*batch) : refusal);
        return;
    }
    m_selected = std::move(batch);
    m_view.SetFileText(BatchFieldText(*m_selected));
    m_view.SetStatusText(BatchReadyText(*m_selected));
}

void TBatchControl::Clear()
{
    m_selected.reset();
    m_resumeAt = 0;
}

void TBatchControl::Print()
{
    if (!m_selected)
        return;
    if (m_view.PrinterIndex() < 0) {
        m_view.SetStatusText("Selecione uma impressora.");
        return;
    }
    {
        // F7 again while it prints: the batch is not queued twice.
        std::lock_guard lock(m_mutex);
        if (m_queued.count(m_selected.get()))
            return;
    }
    Enqueue({m_selected, m_view.PrinterText(), m_resumeAt, ""});
}

void TBatchControl::Deliver()
{
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard lock(m_mutex);
        posted.swap(m_posted);
    }
    for (auto& f : posted)
        f();
}

void TBatchControl::FolderChanged()
{
    if (m_watch)
        m_watch->Changed();
}

const std::vector<TLabelFile>& TBatchControl::Files() const
{
    static const std::vector<TLabelFile> none;
    return m_selected ? m_selected->files : none;
}

std::size_t TBatchControl::Printing() const
{
    std::lock_guard lock(m_mutex);
    return m_queued.size();
}

void TBatchControl::Post(std::function<void()> onWindow)
{
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(onWindow));
    }
    if (m_hooks.wake)
        m_hooks.wake();
}

void TBatchControl::Say(const std::string& text)
{
    Post([this, text] { m_view.SetStatusText(text); });
}

void TBatchControl::Enqueue(Run run)
{
    std::lock_guard lock(m_mutex);
    m_queued.insert(run.batch.get());
    m_runs.push_back(std::move(run));
    if (!m_worker.joinable())
        m_worker = std::thread([this] { Work(); });
    m_cv.notify_all();
}

void TBatchControl::Work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return m_stop || !m_runs.empty(); });
        if (m_stop)
            return;
        Run run = std::move(m_runs.front());
        m_runs.pop_front();
        lock.unlock();
        PrintRun(run);
        lock.lock();
        m_queued.erase(run.batch.get());
    }
}

void TBatchControl::PrintRun(const Run& run)
{
    const TLabelBatch& batch = *run.batch;
    const bool watched = !run.watchedName.empty();
    // What this run sends: from the first job to send on; from the folder, only what the
    // journal has not seen printed.
    std::vector<std::size_t> send;
    std::vector<std::string> digests(batch.files.size());
    std::optional<std::time_t> printedBefore;
    std::size_t skipped = 0;
    for (std::size_t i = run.first; i < batch.files.size(); ++i) {
        if (watched) {
            digests[i] = Sha256Of(batch.files[i].bytes);
            if (auto at = m_journal->PrintedAt(digests[i], std::time(nullptr))) {
                printedBefore = printedBefore ? std::min(*printedBefore, *at) : *at;
                ++skipped;
                continue;
            }
        }
        send.push_back(i);
    }
    if (watched && send.empty()) {
        Say(run.watchedName + " já foi impressa em " + JournalTimeText(*printedBefore) + ": F6 e F7 imprimem de novo.");
        return;
    }
    const std::size_t total = watched ? send.size() : batch.files.size();
    std::size_t jobs = 0;
    std::uint64_t bytes = 0;
    int labels = 0;
    for (std::size_t k = 0; k < send.size(); ++k) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) // the window closed: no new job starts
                return;
        }
        const TLabelFile& file = batch.files[send[k]];
        const std::size_t number = watched ? k + 1 : send[k] + 1;
        Say("Imprimindo " + std::to_string(number) + " de " + std::to_string(total) + ": " + file.name + "...");
        std::string err;
        if (watched && !m_journal->Begin(digests[send[k]], file.name, std::time(nullptr), err)) {
            Say(JobErrorText(number, total, file.name, err));
            return;
        }
        const auto size = static_cast<std::uint32_t>(file.bytes.size());
        const velmora::platform::RawJobResult r = m_spooler.SendRawJob(run.printer, file.name, file.bytes.data(), size);
        if (watched)
            m_journal->End(digests[send[k]], r.Ok());
        if (!r.Ok()) {
            const std::size_t next = send[k];
            const auto* key = run.batch.get();
            Post([this, key, next] {
                if (m_selected.get() == key)
                    m_resumeAt = next;
            });
            Say(JobErrorText(number, total, file.name, StatusTextOf(r, size)));
            return;
        }
        if (r.jobId != 0 && m_hooks.follow)
            m_hooks.follow(run.printer, file.name, r.jobId);
        ++jobs;
        bytes += r.written;
        labels += file.labels;
    }
    const auto* key = run.batch.get();
    Post([this, key] {
        if (m_selected.get() == key)
            m_resumeAt = 0;
    });
    if (!watched) {
        Say("Impresso com sucesso! " + std::to_string(labels) + " etiquetas em " + std::to_string(jobs) + " trabalhos, "
            + std::to_string(bytes) + " bytes enviados.");
        return;
    }
    std::string text = "Pasta monitorada: " + run.watchedName + " impressa (" + std::to_string(labels) + " etiquetas).";
    if (skipped)
        text += " " + std::to_string(skipped) + " arquivos já impressos antes não foram repetidos.";
    if (const std::string ignored = IgnoredText(batch); !ignored.empty())
        text += " " + ignored;
    Say(text);
}

bool TBatchControl::TakeWatched(const std::string& path, bool lastTry)
{
    // The read rule of a label file: no writer may hold it. An empty file is a download
    // that has not begun (a browser's placeholder): it waits too.
    // Downloads holds other archives too: one larger than a batch may be is not read at all.
    std::error_code ec;
    if (std::filesystem::file_size(velmora::platform::PathFromUtf8(path), ec) > velmora::package::kMaxArchiveBytes
        && !ec) {
        Say("Erro ao ler arquivo: " + velmora::platform::FileNameOf(path) + " é grande demais para etiquetas (mais de "
            + std::to_string(velmora::package::kMaxArchiveBytes >> 20) + " MiB)");
        return true;
    }
    velmora::platform::ByteBuffer probe;
    std::string err;
    switch (velmora::platform::ReadLabelFile(path, probe, err)) {
    case velmora::platform::ReadResult::Empty:
        return lastTry;
    case velmora::platform::ReadResult::Error:
        if (!lastTry)
            return false;
        Say("Erro ao ler arquivo: " + err);
        return true;
    case velmora::platform::ReadResult::Ok:
        break;
    }
    probe = {};
    auto batch = std::make_shared<TLabelBatch>();
    std::string refusal;
    if (!ReadLabelBatch({path}, *batch, refusal)) {
        Say(refusal);
        return true;
    }
    if (batch->files.empty()) {
        Say(IgnoredText(*batch));
        return true;
    }
    const std::string name = batch->firstName;
    Post([this, batch, name] {
        if (m_view.PrinterIndex() < 0) {
            m_view.SetStatusText("Selecione uma impressora.");
            return;
        }
        Enqueue({batch, m_view.PrinterText(), 0, name});
    });
    return true;
}

} // namespace rotulana::form
