// The job guard: each step moves the stage on; Finish runs the clean-ups of the stage.
#include "print_job.h"

namespace velmora::platform {

bool PrintJob::Open(const std::string& printer, std::string& err)
{
    if (!m_spooler.OpenPrinter(printer, m_handle, err))
        return false;
    m_stage = Stage::Opened;
    return true;
}

bool PrintJob::StartDoc(const std::string& docName, const std::string& dataType, std::string& err)
{
    if (m_spooler.StartDocPrinter(m_handle, docName, dataType, err) == 0)
        return false;
    m_stage = Stage::DocStarted;
    return true;
}

bool PrintJob::StartPage(std::string& err)
{
    // The document is ended after a failed page start too, so no half-open job remains.
    if (!m_spooler.StartPagePrinter(m_handle, err))
        return false;
    m_stage = Stage::PageStarted;
    return true;
}

bool PrintJob::Write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, std::string& err)
{
    written = 0;
    if (!m_spooler.WritePrinter(m_handle, data, size, written, err)) {
        m_stage = Stage::WriteFailed;
        return false;
    }
    // A label cut short is not a printed label, and must not reach the printer either.
    if (written != size) {
        err = "o spooler aceitou apenas " + std::to_string(written) + " de " + std::to_string(size) + " bytes.";
        m_stage = Stage::WriteCut;
        return false;
    }
    m_stage = Stage::Written;
    return true;
}

void PrintJob::Finish()
{
    switch (m_stage) {
    case Stage::Closed:
        return;
    case Stage::Opened:
        break;
    case Stage::DocStarted:
    case Stage::PageStarted:
    case Stage::WriteFailed:
        m_spooler.EndDocPrinter(m_handle);
        break;
    case Stage::WriteCut:
        m_spooler.AbortPrinter(m_handle);
        break;
    case Stage::Written:
        m_spooler.EndPagePrinter(m_handle);
        m_spooler.EndDocPrinter(m_handle);
        break;
    }
    m_spooler.ClosePrinter(m_handle);
    m_stage = Stage::Closed;
    m_handle = 0;
}

} // namespace velmora::platform
