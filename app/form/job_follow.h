// Following printed labels: what the status line learns about a job after the spooler took
// it, and the worker that reads the followed jobs' states off the window's thread.
#pragma once

#include "app/form/printer_check.h"
#include "platform/spooler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rotulana::form {

std::string PausedText(const std::string& printer);
std::string NotArrivedText(const std::string& printer, const std::string& reason);
std::string CancelledText(const std::string& printer, const std::string& reason);
std::string DeliveredText(const std::string& fileName, const std::string& printer);

struct TFollowTimes {
    std::chrono::milliseconds poll{1000};             // between two readings of a job
    std::chrono::milliseconds notArrivedAfter{10000}; // a job still waiting then is reported
    // A network printer is asked about a delivered label once per printerPoll, each time with
    // printerAnswer to answer, for at most printerFor.
    std::chrono::milliseconds printerPoll{1000};
    std::chrono::milliseconds printerAnswer{1500};
    std::chrono::milliseconds printerFor{600000};
};

// One followed job: each reading of its state may give a text for the status line. A label
// delivered without trouble gives none; one that was reported gives the delivered text.
class TJobFollow {
public:
    TJobFollow(std::string printer, std::string fileName, std::uint32_t jobId)
        : m_printer(std::move(printer)), m_fileName(std::move(fileName)), m_jobId(jobId)
    {
    }

    // A reading taken `sinceSent` after the job was sent.
    std::optional<std::string> Read(const velmora::platform::JobState& state, std::chrono::milliseconds sinceSent,
                                    std::chrono::milliseconds notArrivedAfter);
    bool Done() const { return m_done; }
    const std::string& Printer() const { return m_printer; }
    const std::string& FileName() const { return m_fileName; }
    std::uint32_t JobId() const { return m_jobId; }

private:
    enum class Shown { Nothing, Paused, NotArrived };

    std::string m_printer, m_fileName;
    std::uint32_t m_jobId;
    Shown m_shown = Shown::Nothing;
    bool m_reported = false; // a trouble text was shown for this job
    bool m_done = false;
};

// A worker thread that reads every followed job's state once per poll, and sleeps while
// there is none. A job delivered to a network printer stays followed while the printer is
// asked about it (printer_check.h). The texts wait in a queue; wake() (called on the worker) asks the window's
// thread to take them. The worker starts with the first job and ends with the watch.
class TJobWatch {
public:
    TJobWatch(velmora::platform::Spooler& spooler, TFollowTimes times, std::function<void()> wake);
    ~TJobWatch();
    TJobWatch(const TJobWatch&) = delete;
    TJobWatch& operator=(const TJobWatch&) = delete;

    void Follow(const std::string& printer, const std::string& fileName, std::uint32_t jobId);
    // The texts found since the last call, oldest first.
    std::vector<std::string> TakeReports();
    std::size_t Following() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        TJobFollow follow;
        Clock::time_point sentAt, nextRead;
        std::optional<TPrinterFollow> atPrinter; // delivered: the printer is asked until it confirms
        Clock::time_point askUntil;
    };

    void Run();

    velmora::platform::Spooler& m_spooler;
    TFollowTimes m_times;
    std::function<void()> m_wake;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    TPrinterAsker m_asker; // the worker's alone
    std::vector<Entry> m_jobs;
    std::vector<std::string> m_reports;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace rotulana::form
