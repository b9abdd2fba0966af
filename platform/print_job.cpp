// The job guard: each step moves the stage on; Finish runs the clean-ups of the stage.
#include "platform/print_job.h"

namespace velmora::platform {

bool PrintJob::Open(const std::string& printer, std::string& err)
{
    if (!m_calls.OpenPrinter(printer, m_handle, err))
        return false;
    m_stage = Stage::Opened;
    return true;
}

std::uint32_t PrintJob::StartDoc(const std::string& docName, const std::string& dataType, std::string& err)
{
    const std::uint32_t job = m_calls.StartDocPrinter(m_handle, docName, dataType, err);
    if (job != 0)
        m_stage = Stage::DocStarted;
    return job;
}

bool PrintJob::StartPage(std::string& err)
{
    // The document is ended after a failed page start too, so no half-open job remains.
    if (!m_calls.StartPagePrinter(m_handle, err))
        return false;
    m_stage = Stage::PageStarted;
    return true;
}

bool PrintJob::Write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, bool& cut,
                     std::string& err)
{
    written = 0;
    cut = false;
    if (!m_calls.WritePrinter(m_handle, data, size, written, err)) {
        m_stage = Stage::WriteFailed;
        return false;
    }
    // A label cut short is not a printed label, and must not reach the printer either.
    if (written != size) {
        cut = true;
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
        m_calls.EndDocPrinter(m_handle);
        break;
    case Stage::WriteCut:
        m_calls.AbortPrinter(m_handle);
        break;
    case Stage::Written:
        m_calls.EndPagePrinter(m_handle);
        m_calls.EndDocPrinter(m_handle);
        break;
    }
    m_calls.ClosePrinter(m_handle);
    m_stage = Stage::Closed;
    m_handle = 0;
}

RawJobResult RunRawJob(WinspoolCalls& calls, const std::string& printer, const std::string& docName,
                       const std::uint8_t* data, std::uint32_t size)
{
    RawJobResult r;
    PrintJob job(calls);
    bool cut = false;
    if (!job.Open(printer, r.systemText))
        r.failedAt = PrintStep::OpenPrinter;
    else if ((r.jobId = job.StartDoc(docName, "RAW", r.systemText)) == 0)
        r.failedAt = PrintStep::StartDocPrinter;
    else if (!job.StartPage(r.systemText))
        r.failedAt = PrintStep::StartPagePrinter;
    else if (!job.Write(data, size, r.written, cut, r.systemText))
        r.failedAt = cut ? PrintStep::WriteCut : PrintStep::WritePrinter;
    job.Finish();
    // A job that was undone is no job to follow.
    if (!r.Ok())
        r.jobId = 0;
    return r;
}

} // namespace velmora::platform
