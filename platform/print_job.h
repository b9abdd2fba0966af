// One RAW job on a spooler, with the clean-ups of the print command's failure table run on
// every path when the job goes out of scope:
//   document could not start      ClosePrinter
//   page could not start          EndDocPrinter, ClosePrinter
//   write failed                  EndDocPrinter, ClosePrinter (the page is not ended)
//   write taken only in part      AbortPrinter, ClosePrinter (a cut label never prints)
//   whole write                   EndPagePrinter, EndDocPrinter, ClosePrinter
// Each step's error text is the spooler's, taken before any clean-up call.
#pragma once

#include "spooler.h"

#include <cstdint>
#include <string>

namespace velmora::platform {

class PrintJob {
public:
    explicit PrintJob(Spooler& spooler) : m_spooler(spooler) {}
    ~PrintJob() { Finish(); }
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    bool Open(const std::string& printer, std::string& err);
    bool StartDoc(const std::string& docName, const std::string& dataType, std::string& err);
    bool StartPage(std::string& err);
    // One write of the whole buffer. A write the spooler took only in part fails too, with
    // err saying how much it took.
    bool Write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, std::string& err);

    // Runs the clean-ups for the stage reached (at most once).
    void Finish();

private:
    enum class Stage { Closed, Opened, DocStarted, PageStarted, WriteFailed, WriteCut, Written };

    Spooler& m_spooler;
    PrinterHandle m_handle = 0;
    Stage m_stage = Stage::Closed;
};

} // namespace velmora::platform
