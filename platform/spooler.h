// Print spooler seam, cut at the task: one call sends a whole RAW job, one reads a job's
// state. Each spooler keeps its own steps and clean-ups inside (winspool's in print_job.h).
#pragma once

#include "platform/printer_status.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// The step of a job that failed; the print command names it in its report.
enum class PrintStep {
    None,             // the spooler took the whole job
    OpenPrinter,
    StartDocPrinter,
    StartPagePrinter,
    WritePrinter,
    WriteCut,         // the write succeeded but took only part of the bytes: the job was deleted
};

struct RawJobResult {
    PrintStep failedAt = PrintStep::None;
    std::string systemText;   // the failing step's system text, taken before any clean-up
    std::uint32_t written = 0; // bytes the spooler reported as taken
    std::uint32_t jobId = 0;   // the spooler's number for the job; 0 when it made none
    bool Ok() const { return failedAt == PrintStep::None; }
};

enum class JobPhase {
    Waiting,   // queued, held or stopped: not at the printer yet
    Printing,  // being handed to the printer
    Completed, // the printer has it
    Cancelled, // cancelled or aborted in the queue
    Gone,      // the spooler no longer knows the job (it left the queue)
};

struct JobState {
    JobPhase phase = JobPhase::Waiting;
    bool queuePaused = false; // the printer's queue is paused or stopped
    // The spooler's reason, as it gives it, for a job that waits or was cancelled; empty
    // when it gives none.
    std::string reason;
    bool queueBusy = false; // the queue's backend is handing a job to the printer now
};

class Spooler {
public:
    virtual ~Spooler() = default;

    // Printer names in the spooler's own order. False, with the system's text in err, when
    // the spooler could not be asked.
    virtual bool EnumPrinters(std::vector<std::string>& names, std::string& err) = 0;

    // One job of data type RAW named docName: the whole buffer in one write, the job ended
    // on success and undone on failure.
    virtual RawJobResult SendRawJob(const std::string& printer, const std::string& docName,
                                    const std::uint8_t* data, std::uint32_t size) = 0;

    // The state of a job SendRawJob made. Safe to call from another thread while a job is
    // being sent. False, with the system's text in err, when the spooler could not be asked.
    virtual bool ReadJobState(const std::string& printer, std::uint32_t jobId, JobState& state,
                              std::string& err) = 0;

    // Where the queue sends its jobs when that is a raw socket on a network printer (CUPS
    // socket://, a Standard TCP/IP RAW port); NotRawSocket for every other queue, Unknown
    // when the spooler cannot tell now. Called on the job-following worker.
    enum class RawSocketAnswer { Found, NotRawSocket, Unknown };
    virtual RawSocketAnswer LookUpRawSocket(const std::string& printer, RawSocket& where)
    {
        (void)printer;
        (void)where;
        return RawSocketAnswer::NotRawSocket;
    }
    // Found or not, "cannot tell" counted as not.
    bool RawSocketOf(const std::string& printer, RawSocket& where)
    {
        return LookUpRawSocket(printer, where) == RawSocketAnswer::Found;
    }
};

// The machine's spooler: CUPS on Linux, winspool on Windows.
std::unique_ptr<Spooler> CreateSystemSpooler();

} // namespace velmora::platform
