// A label the spooler delivered to a network printer, confirmed by the printer itself: its
// ~HS and ~HQES answers read as one verdict, the status line's texts for it, and the asking
// done on the job-following worker (one ask per printer and round, never while the queue's
// backend is sending, nothing more for a printer that stayed silent).
#pragma once

#include "platform/printer_status.h"
#include "platform/spooler.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace rotulana::form {

std::string PaperOutText(const std::string& printer);
std::string HeadOpenText(const std::string& printer);
std::string RibbonOutText(const std::string& printer);
std::string PrinterPausedText(const std::string& printer);
std::string PrinterErrorText(const std::string& printer, const std::string& error);
std::string PrintedText(const std::string& fileName, const std::string& printer);

enum class PrinterReport { Silent, Printing, Printed, PaperOut, HeadOpen, RibbonOut, Paused, Error };

struct TPrinterVerdict {
    PrinterReport says = PrinterReport::Silent;
    std::string errors; // Error: the flags' names, ", " between them
    bool operator==(const TPrinterVerdict& o) const { return says == o.says && errors == o.errors; }
};

// What the two answers say together: trouble first (paper, head, ribbon, the panel's pause,
// any other error), then printed once nothing is left to print; nothing answered is Silent.
TPrinterVerdict JudgePrinter(const std::optional<velmora::platform::HostStatus>& host,
                             const std::optional<velmora::platform::ExtendedStatus>& extended);

// One delivered job while its printer is asked: each verdict may give a status line text.
// A trouble is told once when it starts; printed ends the job, as does a silent printer.
class TPrinterFollow {
public:
    TPrinterFollow(std::string printer, std::string fileName)
        : m_printer(std::move(printer)), m_fileName(std::move(fileName))
    {
    }
    std::optional<std::string> Read(const TPrinterVerdict& verdict);
    bool Done() const { return m_done; }

private:
    std::string m_printer, m_fileName;
    std::optional<TPrinterVerdict> m_shown;
    bool m_done = false;
};

// The worker's printer asker. Not thread-safe: the job-following worker alone calls it.
class TPrinterAsker {
public:
    TPrinterAsker(velmora::platform::Spooler& spooler, std::chrono::milliseconds deadline)
        : m_spooler(spooler), m_deadline(deadline)
    {
    }

    // Forgets this round's answers: the next Verdict asks again.
    void NewRound() { m_round.clear(); }
    // Whether the queue is one to ask about: a raw socket printer not known as silent.
    bool Askable(const std::string& printer);
    // The printer's verdict for a job of this queue in this state; nothing when it cannot be
    // asked now (its queue's backend is sending) or at all.
    std::optional<TPrinterVerdict> Verdict(const std::string& printer, const velmora::platform::JobState& state);
    // Connections made to printers so far.
    std::size_t Asks() const { return m_asks; }

private:
    std::optional<velmora::platform::RawSocket> Address(const std::string& printer);
    TPrinterVerdict Ask(const velmora::platform::RawSocket& where);

    velmora::platform::Spooler& m_spooler;
    std::chrono::milliseconds m_deadline;
    std::map<std::string, std::optional<velmora::platform::RawSocket>> m_addresses; // by queue
    std::set<std::string> m_silent;     // by address, for as long as the program runs
    std::set<std::string> m_noExtended; // answered ~HS but never ~HQES (older firmware)
    std::map<std::string, TPrinterVerdict> m_round;
    std::size_t m_asks = 0;
};

} // namespace rotulana::form
