// The followed jobs' texts and the worker that reads their states.
#include "app/form/job_follow.h"

#include <algorithm>
#include <utility>

namespace rotulana::form {

using velmora::platform::JobPhase;
using velmora::platform::JobState;

std::string PausedText(const std::string& printer)
{
    return "Impressora pausada: a etiqueta aguarda na fila de " + printer + ".";
}

std::string NotArrivedText(const std::string& printer, const std::string& reason)
{
    return "A etiqueta ainda não chegou à impressora " + printer + ": " + reason + ".";
}

std::string CancelledText(const std::string& printer, const std::string& reason)
{
    return "A etiqueta foi cancelada na fila de " + printer + ": " + reason + ".";
}

std::string DeliveredText(const std::string& fileName, const std::string& printer)
{
    return "Etiqueta " + fileName + " entregue à impressora " + printer + ".";
}

std::optional<std::string> TJobFollow::Read(const JobState& state, std::chrono::milliseconds sinceSent,
                                            std::chrono::milliseconds notArrivedAfter)
{
    if (m_done)
        return std::nullopt;
    switch (state.phase) {
    case JobPhase::Completed:
    case JobPhase::Gone: // left the queue without being cancelled there: the printer took it
        m_done = true;
        if (m_reported)
            return DeliveredText(m_fileName, m_printer);
        return std::nullopt;
    case JobPhase::Cancelled:
        m_done = true;
        return CancelledText(m_printer, state.reason);
    case JobPhase::Waiting:
    case JobPhase::Printing:
        break;
    }
    // Each trouble is told once, when it begins; a paused queue outranks a late job.
    if (state.queuePaused) {
        if (m_shown == Shown::Paused)
            return std::nullopt;
        m_shown = Shown::Paused;
        m_reported = true;
        return PausedText(m_printer);
    }
    if (sinceSent >= notArrivedAfter && !state.reason.empty()) {
        if (m_shown == Shown::NotArrived)
            return std::nullopt;
        m_shown = Shown::NotArrived;
        m_reported = true;
        return NotArrivedText(m_printer, state.reason);
    }
    m_shown = Shown::Nothing;
    return std::nullopt;
}

TJobWatch::TJobWatch(velmora::platform::Spooler& spooler, TFollowTimes times, std::function<void()> wake)
    : m_spooler(spooler), m_times(times), m_wake(std::move(wake)), m_asker(spooler, times.printerAnswer)
{
}

TJobWatch::~TJobWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void TJobWatch::Follow(const std::string& printer, const std::string& fileName, std::uint32_t jobId)
{
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(m_mutex);
        // The first reading soon after the print, so a paused queue is told at once.
        m_jobs.push_back({TJobFollow(printer, fileName, jobId), now, now + m_times.poll / 4, std::nullopt, {}});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_cv.notify_all();
}

std::vector<std::string> TJobWatch::TakeReports()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_reports, {});
}

std::size_t TJobWatch::Following() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

void TJobWatch::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_jobs.empty()) {
            m_cv.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
            continue;
        }
        Clock::time_point due = Clock::time_point::max();
        for (const Entry& e : m_jobs)
            due = std::min(due, e.nextRead);
        // A job added meanwhile may be due sooner: the wait starts again when one comes.
        const std::size_t count = m_jobs.size();
        if (m_cv.wait_until(lock, due, [&] { return m_stop || m_jobs.size() != count; }))
            continue;

        // The readings are taken without the lock: a print and a new job never wait for them.
        struct Due {
            std::string printer;
            std::uint32_t jobId;
            bool atPrinter;
        };
        std::vector<Due> reads;
        const Clock::time_point now = Clock::now();
        for (const Entry& e : m_jobs)
            if (e.nextRead <= now)
                reads.push_back({e.follow.Printer(), e.follow.JobId(), e.atPrinter.has_value()});
        lock.unlock();
        std::vector<std::optional<JobState>> states;
        std::vector<std::optional<TPrinterVerdict>> verdicts;
        std::vector<bool> askable;
        m_asker.NewRound();
        for (const Due& d : reads) {
            JobState state;
            std::string err;
            // A spooler that cannot be asked now is asked again at the next poll.
            states.push_back(m_spooler.ReadJobState(d.printer, d.jobId, state, err) ? std::optional(state)
                                                                                     : std::nullopt);
            // A network printer is asked once the spooler is done with the job.
            const bool delivered
                = states.back()
                  && (states.back()->phase == JobPhase::Completed || states.back()->phase == JobPhase::Gone);
            verdicts.push_back((d.atPrinter || delivered) && states.back() ? m_asker.Verdict(d.printer, *states.back())
                                                                           : std::nullopt);
            // The queue's address may take the spooler a while: never under the lock.
            askable.push_back(!d.atPrinter && delivered && !verdicts.back() && m_asker.Askable(d.printer));
        }
        lock.lock();

        bool reported = false;
        const Clock::time_point after = Clock::now();
        for (std::size_t i = 0; i < reads.size(); ++i) {
            auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const Entry& e) {
                return e.follow.JobId() == reads[i].jobId && e.follow.Printer() == reads[i].printer;
            });
            if (it == m_jobs.end())
                continue;
            it->nextRead = after + m_times.poll;
            if (!states[i])
                continue;
            if (!it->atPrinter) {
                const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(after - it->sentAt);
                if (std::optional<std::string> text = it->follow.Read(*states[i], since, m_times.notArrivedAfter)) {
                    m_reports.push_back(std::move(*text));
                    reported = true;
                }
                if (!it->follow.Done())
                    continue;
                const bool delivered = states[i]->phase == JobPhase::Completed || states[i]->phase == JobPhase::Gone;
                if (!delivered || !(verdicts[i] || askable[i])) {
                    m_jobs.erase(it);
                    continue;
                }
                it->atPrinter.emplace(it->follow.Printer(), it->follow.FileName());
                it->askUntil = after + m_times.printerFor;
            }
            it->nextRead = after + m_times.printerPoll;
            // Jobs on one printer share its answer: its trouble is told once.
            std::optional<std::string> text = verdicts[i] ? it->atPrinter->Read(*verdicts[i]) : std::nullopt;
            if (text && (m_reports.empty() || m_reports.back() != *text)) {
                m_reports.push_back(std::move(*text));
                reported = true;
            }
            // After the time limit the last text stays.
            if (it->atPrinter->Done() || after >= it->askUntil)
                m_jobs.erase(it);
        }
        if (reported && m_wake) {
            lock.unlock();
            m_wake();
            lock.lock();
        }
    }
}

} // namespace rotulana::form
