// The spooler seam on CUPS. A job maps onto the IPP Create-Job / Send-Document pair:
// start document = create the job, start page = open its one document (always raw, so
// a driver queue prints the ZPL itself and not a picture of its text), write = send the
// data and close the document, which is where CUPS accepts or refuses the job. Each open
// printer is a CupsJob kept in a table under the number handed out as its PrinterHandle.
#include "spooler.h"

#include <cups/cups.h>

#include <map>

namespace velmora::platform {
namespace {

struct CupsJob {
    cups_dest_t* dest = nullptr;
    cups_dinfo_t* info = nullptr;
    int jobId = 0;
    std::string title;
    bool documentOpen = false; // a Send-Document request is under way
    bool finished = false;     // the document was closed and CUPS accepted it

    ~CupsJob()
    {
        if (info)
            cupsFreeDestInfo(info);
        if (dest)
            cupsFreeDests(1, dest);
    }
};

std::string LastCupsError()
{
    const char* text = cupsLastErrorString();
    return text ? text : "";
}

bool IppOk(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

class CupsSpooler final : public Spooler {
public:
    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names.clear();
        err.clear();
        cups_dest_t* dests = nullptr;
        int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        for (int i = 0; i < count; ++i) {
            // Instances are option sets of a queue listed already, not printers.
            if (!dests[i].instance)
                names.emplace_back(dests[i].name);
        }
        cupsFreeDests(count, dests);
        if (count > 0 || IppOk(cupsLastError()))
            return true;
        err = LastCupsError();
        return false;
    }

    bool OpenPrinter(const std::string& name, PrinterHandle& handle, std::string& err) override
    {
        handle = 0;
        // An empty name would select the default queue in CUPS; the spooler opens no
        // printer without a name.
        if (name.empty()) {
            err = "The printer or class does not exist.";
            return false;
        }
        auto job = std::make_unique<CupsJob>();
        job->dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
        if (!job->dest) {
            err = LastCupsError();
            if (err.empty())
                err = "The printer or class does not exist.";
            return false;
        }
        job->info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, job->dest);
        if (!job->info) {
            err = LastCupsError();
            return false;
        }
        handle = ++m_lastHandle;
        m_jobs[handle] = std::move(job);
        return true;
    }

    std::uint32_t StartDocPrinter(PrinterHandle handle, const std::string& docName,
                                  const std::string& /*dataType*/, std::string& err) override
    {
        CupsJob* job = JobOf(handle);
        if (!job) {
            err = kNoPrinter;
            return 0;
        }
        int jobId = 0;
        ipp_status_t status = cupsCreateDestJob(CUPS_HTTP_DEFAULT, job->dest, job->info, &jobId,
                                                docName.c_str(), 0, nullptr);
        if (!IppOk(status) || jobId <= 0) {
            err = LastCupsError();
            return 0;
        }
        job->jobId = jobId;
        job->title = docName;
        return static_cast<std::uint32_t>(jobId);
    }

    bool StartPagePrinter(PrinterHandle handle, std::string& err) override
    {
        CupsJob* job = JobOf(handle);
        if (!job) {
            err = kNoPrinter;
            return false;
        }
        http_status_t status =
            cupsStartDestDocument(CUPS_HTTP_DEFAULT, job->dest, job->info, job->jobId,
                                  job->title.c_str(), CUPS_FORMAT_RAW, 0, nullptr, 1);
        if (status != HTTP_STATUS_CONTINUE) {
            err = LastCupsError();
            return false;
        }
        job->documentOpen = true;
        return true;
    }

    bool WritePrinter(PrinterHandle handle, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t& written, std::string& err) override
    {
        CupsJob* job = JobOf(handle);
        written = 0;
        if (!job || !job->documentOpen) {
            err = "No document is open for this job.";
            return false;
        }
        http_status_t sent =
            cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data), size);
        // The one write is the whole document: closing it is what makes CUPS say whether
        // it takes the job, so a refusal there is a failed write.
        ipp_status_t finish = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, job->dest, job->info);
        job->documentOpen = false;
        if (sent != HTTP_STATUS_CONTINUE || !IppOk(finish)) {
            err = LastCupsError();
            return false;
        }
        job->finished = true;
        written = size;
        return true;
    }

    void EndPagePrinter(PrinterHandle) override {}

    void EndDocPrinter(PrinterHandle handle) override
    {
        CupsJob* job = JobOf(handle);
        if (!job)
            return;
        CloseDocument(*job);
        // A job that never received its document would wait in the queue forever.
        if (job->jobId > 0 && !job->finished)
            cupsCancelDestJob(CUPS_HTTP_DEFAULT, job->dest, job->jobId);
    }

    void AbortPrinter(PrinterHandle handle) override
    {
        CupsJob* job = JobOf(handle);
        if (!job)
            return;
        CloseDocument(*job);
        if (job->jobId > 0)
            cupsCancelDestJob(CUPS_HTTP_DEFAULT, job->dest, job->jobId);
        job->jobId = 0;
    }

    void ClosePrinter(PrinterHandle handle) override { m_jobs.erase(handle); }

private:
    static constexpr const char* kNoPrinter = "The printer handle is not open.";

    CupsJob* JobOf(PrinterHandle handle) const
    {
        const auto it = m_jobs.find(handle);
        return it == m_jobs.end() ? nullptr : it->second.get();
    }

    static void CloseDocument(CupsJob& job)
    {
        if (job.documentOpen) {
            cupsFinishDestDocument(CUPS_HTTP_DEFAULT, job.dest, job.info);
            job.documentOpen = false;
        }
    }

    std::map<PrinterHandle, std::unique_ptr<CupsJob>> m_jobs;
    PrinterHandle m_lastHandle = 0;
};

} // namespace

std::unique_ptr<Spooler> CreateSystemSpooler() { return std::make_unique<CupsSpooler>(); }

} // namespace velmora::platform
