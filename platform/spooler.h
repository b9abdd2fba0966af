// Print spooler seam: the job steps of the Windows spooler (open, start document,
// start page, write, end page, end document, abort, close) so the print command can keep
// one order of calls and clean-ups on every platform (print_job.h keeps it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// The number under which the spooler implementation keeps one open printer and its job;
// 0 means "no printer". Only the implementation that gave it out knows what it stands for.
using PrinterHandle = std::uintptr_t;

class Spooler {
public:
    virtual ~Spooler() = default;

    // Printer names in the spooler's own order. False, with the system's text in err, when
    // the spooler could not be asked.
    virtual bool EnumPrinters(std::vector<std::string>& names, std::string& err) = 0;

    // Each failing step returns false (or 0) and fills err with the system's text for
    // the failure, taken at once, before any clean-up call can overwrite it.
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

// The machine's spooler: CUPS on Linux, winspool on Windows.
std::unique_ptr<Spooler> CreateSystemSpooler();

} // namespace velmora::platform
