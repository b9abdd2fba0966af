// A stand-in for a Zebra network label printer on a loopback port. It takes jobs on its raw
// port as the plain listener does (one job per connection, read to its end), answers ~HS and
// ~HQES on any connection as Zebra's ZPL guide gives them, and prints the formats (^XA...^XZ,
// ^PQ copies) one label at a time at a set pace, so its formats in the buffer and labels
// remaining are real. A test sets its state: paper out, head open, paused on the panel,
// ribbon out, other error flags, running out of labels after N, silent, slow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testsupport {

class StandInPrinter {
public:
    using Clock = std::chrono::steady_clock;

    enum class Firmware {
        Newer, // ~HS unanswered while out of media, ribbon, or with the head open; ~HQES answered
        Older, // ~HS always answered; ~HQES unknown (no answer)
    };

    explicit StandInPrinter(std::chrono::milliseconds pace = std::chrono::milliseconds(200));
    ~StandInPrinter();
    StandInPrinter(const StandInPrinter&) = delete;
    StandInPrinter& operator=(const StandInPrinter&) = delete;

    bool Start(std::string& err, int port = 0); // 127.0.0.1, a free port for 0
    int Port() const { return m_port; }

    void SetPaperOut(bool on);
    void SetHeadOpen(bool on);
    void SetPaused(bool on); // the panel's pause
    void SetRibbonOut(bool on);
    void SetErrorFlags(std::uint32_t flags);              // further ~HQES error flags (group 1)
    void RunOutAfter(std::size_t labels);                 // paper out once this many labels are printed in all; 0 never
    void SetSilent(bool on);                              // no answer to any query
    void SetAnswerDelay(std::chrono::milliseconds delay); // each answer this late
    void SetFirmware(Firmware f);

    std::size_t Formats() const;           // formats received
    std::size_t Printed() const;           // labels printed
    std::size_t Queries() const;           // ~HS and ~HQES commands received
    std::size_t StatusConnections() const; // connections that carried a query and no format
    std::vector<std::string> Jobs() const; // the bytes of each connection that carried a format
    Clock::time_point LastPrintedAt() const;
    std::vector<Clock::time_point> PrintedAt() const; // when each label came out
    bool WaitForPrinted(std::size_t labels, std::chrono::milliseconds timeout) const;

    // The answers as the printer would give them now.
    std::string HostStatusAnswer() const;
    std::string ExtendedStatusAnswer() const;

private:
    void Serve();
    void Connection(int fd);
    void PrintLoop();
    bool CanPrintLocked() const;
    std::string HostStatusLocked() const;
    std::string ExtendedStatusLocked() const;
    // Sends the answer to one query as the state then is; false when the printer keeps quiet.
    void Answer(int fd, bool extended);

    std::chrono::milliseconds m_pace;
    int m_listenFd = -1;
    int m_stopFd[2] = {-1, -1};
    int m_port = 0;
    std::thread m_acceptThread, m_printThread;
    std::vector<std::thread> m_connections;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_stop = false;
    bool m_paperOut = false, m_headOpen = false, m_paused = false, m_ribbonOut = false, m_silent = false;
    std::uint32_t m_errorFlags = 0;
    std::size_t m_runOutAfter = 0;
    std::chrono::milliseconds m_answerDelay{0};
    Firmware m_firmware = Firmware::Newer;
    std::deque<std::uint32_t> m_waiting; // formats not begun, by copies
    std::uint32_t m_remaining = 0;       // labels left of the format being printed
    int m_partial = 0;                   // connections inside a format
    std::size_t m_formats = 0, m_printed = 0, m_queries = 0, m_statusConnections = 0;
    std::vector<Clock::time_point> m_printedAt;
    std::vector<std::string> m_jobs;
};

} // namespace velmora::testsupport
