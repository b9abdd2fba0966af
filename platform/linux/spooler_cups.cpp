// The spooler seam on CUPS. A job maps onto the IPP Create-Job / Send-Document pair:
// start document = create the job, start page = open its one document (always raw, so
// a driver queue prints the ZPL itself and not a picture of its text), write = send the
// data and close the document, which is where CUPS accepts or refuses the job.
#include "spooler.h"

#include <cups/cups.h>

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

CupsJob* JobOf(PrinterHandle handle) { return reinterpret_cast<CupsJob*>(handle); }

std::string LastCupsError()
{
    const char* text = cupsLastErrorString();
    return text ? text : "";
}

bool IppOk(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

class CupsSpooler final : public Spooler {
public:
    bool EnumPrinters(std::vector<std::string>& names) override
    {
        names.clear();
        cups_dest_t* dests = nullptr;
        int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        for (int i = 0; i < count; ++i) {
            // Instances are option sets of a queue listed already, not printers.
            if (!dests[i].instance)
                names.emplace_back(dests[i].name);
        }
        cupsFreeDests(count, dests);
        return count > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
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
        handle = reinterpret_cast<PrinterHandle>(job.release());
        return true;
    }

    std::uint32_t StartDocPrinter(PrinterHandle handle, const std::string& docName,
                                  const std::string& /*dataType*/, std::string& err) override
    {
        CupsJob* job = JobOf(handle);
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
        if (!job->documentOpen) {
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
        if (job->documentOpen) {
            cupsFinishDestDocument(CUPS_HTTP_DEFAULT, job->dest, job->info);
            job->documentOpen = false;
        }
        // A job that never received its document would wait in the queue forever.
        if (job->jobId > 0 && !job->finished)
            cupsCancelDestJob(CUPS_HTTP_DEFAULT, job->dest, job->jobId);
    }

    void ClosePrinter(PrinterHandle handle) override { delete JobOf(handle); }
};

} // namespace

std::unique_ptr<Spooler> CreateSystemSpooler() { return std::make_unique<CupsSpooler>(); }

} // namespace velmora::platform
