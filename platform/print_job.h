// The winspool side of a RAW job: the spooler's calls one by one, and the job guard that runs
// the clean-ups of the print command's failure table on every path:
//   document could not start      ClosePrinter
//   page could not start          EndDocPrinter, ClosePrinter
//   write failed                  EndDocPrinter, ClosePrinter (the page is not ended)
//   write taken only in part      AbortPrinter, ClosePrinter (a cut label never prints)
//   whole write                   EndPagePrinter, EndDocPrinter, ClosePrinter
// Each step's error text is the spooler's, taken before any clean-up call. Kept apart from
// windows.h so the order is checked on every platform.
#pragma once

#include "platform/spooler.h"

#include <cstdint>
#include <string>

namespace velmora::platform {

// The number under which the calls keep one open printer; 0 means "no printer".
using PrinterHandle = std::uintptr_t;

// The winspool calls of one job. Each failing step returns false (or 0) and fills err with
// the system's text for the failure.
class WinspoolCalls {
public:
    virtual ~WinspoolCalls() = default;
    virtual bool OpenPrinter(const std::string& name, PrinterHandle& handle, std::string& err) = 0;
    // Returns the job number, 0 on failure.
    virtual std::uint32_t StartDocPrinter(PrinterHandle handle, const std::string& docName,
                                          const std::string& dataType, std::string& err) = 0;
    virtual bool StartPagePrinter(PrinterHandle handle, std::string& err) = 0;
    virtual bool WritePrinter(PrinterHandle handle, const std::uint8_t* data, std::uint32_t size,
                              std::uint32_t& written, std::string& err) = 0;
    virtual void EndPagePrinter(PrinterHandle handle) = 0;
    virtual void EndDocPrinter(PrinterHandle handle) = 0;
    // Deletes the job instead of ending it: nothing of it reaches the printer.
    virtual void AbortPrinter(PrinterHandle handle) = 0;
    virtual void ClosePrinter(PrinterHandle handle) = 0;
};

class PrintJob {
public:
    explicit PrintJob(WinspoolCalls& calls) : m_calls(calls) {}
    ~PrintJob() { Finish(); }
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    bool Open(const std::string& printer, std::string& err);
    // The job number, 0 on failure.
    std::uint32_t StartDoc(const std::string& docName, const std::string& dataType, std::string& err);
    bool StartPage(std::string& err);
    // One write of the whole buffer; cut is set when the spooler took only part of it.
    bool Write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, bool& cut, std::string& err);

    // Runs the clean-ups for the stage reached (at most once).
    void Finish();

private:
    enum class Stage { Closed, Opened, DocStarted, PageStarted, WriteFailed, WriteCut, Written };

    WinspoolCalls& m_calls;
    PrinterHandle m_handle = 0;
    Stage m_stage = Stage::Closed;
};

// The whole RAW job through the calls, every clean-up done before it returns.
RawJobResult RunRawJob(WinspoolCalls& calls, const std::string& printer, const std::string& docName,
                       const std::uint8_t* data, std::uint32_t size);

} // namespace velmora::platform
