// The spooler seam on CUPS. A RAW job maps onto the IPP Create-Job / Send-Document pair:
// the printer's destination and its details stand for opening the printer, creating the job
// for starting the document, opening its one document (always raw, so a driver queue prints
// the ZPL itself and not a picture of its text) for starting the page, and sending the data
// and closing the document for the write, which is where CUPS accepts or refuses the job.
// A job that fails after it was created is cancelled, so nothing half-made waits in the queue.
// A job's state is read over a connection of its own, so the reads never wait behind a print.
#include "platform/spooler.h"

#include <cups/cups.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velmora::platform {
namespace {

constexpr const char* kNoPrinter = "The printer or class does not exist.";
// A scheduler that stops answering must not hold the reader for long.
constexpr int kReadTimeoutMs = 5000;

std::string LastCupsError()
{
    const char* text = cupsLastErrorString();
    return text ? text : "";
}

bool IppOk(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

struct DestDeleter {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
struct InfoDeleter {
    void operator()(cups_dinfo_t* i) const { cupsFreeDestInfo(i); }
};
struct HttpDeleter {
    void operator()(http_t* h) const { httpClose(h); }
};
struct IppDeleter {
    void operator()(ipp_t* i) const { ippDelete(i); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// The values of a keyword or text attribute, joined with ", "; "none" and the keywords of
// a job going its normal way (queued, printing...) left out: they are no reason.
std::string Joined(ipp_t* response, const char* name)
{
    static const std::set<std::string> normal{"none", "job-queued", "job-incoming", "job-printing",
                                              "job-transforming"};
    std::string out;
    ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
    for (int i = 0; attr && i < ippGetCount(attr); ++i) {
        const char* v = ippGetString(attr, i, nullptr);
        if (!v || !*v || normal.count(v))
            continue;
        if (!out.empty())
            out += ", ";
        out += v;
    }
    return out;
}

IppPtr Ask(http_t* http, ipp_op_t op, const char* uriName, const std::string& uri,
           std::initializer_list<const char*> wanted)
{
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uriName, nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    std::vector<const char*> names(wanted);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(names.size()), nullptr, names.data());
    return IppPtr(cupsDoRequest(http, request, "/"));
}

std::string Uri(const char* format, const std::string& value)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), format,
                     value.c_str());
    return uri;
}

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

    RawJobResult SendRawJob(const std::string& printer, const std::string& docName, const std::uint8_t* data,
                            std::uint32_t size) override
    {
        RawJobResult r;
        auto fail = [&](PrintStep step) {
            r.failedAt = step;
            r.systemText = LastCupsError();
            return r;
        };
        // An empty name would select the default queue in CUPS; the spooler opens no
        // printer without a name.
        if (printer.empty()) {
            r.failedAt = PrintStep::OpenPrinter;
            r.systemText = kNoPrinter;
            return r;
        }
        std::unique_ptr<cups_dest_t, DestDeleter> dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr));
        if (!dest) {
            fail(PrintStep::OpenPrinter);
            if (r.systemText.empty())
                r.systemText = kNoPrinter;
            return r;
        }
        std::unique_ptr<cups_dinfo_t, InfoDeleter> info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()));
        if (!info)
            return fail(PrintStep::OpenPrinter);

        int jobId = 0;
        ipp_status_t created = cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest.get(), info.get(), &jobId,
                                                 docName.c_str(), 0, nullptr);
        if (!IppOk(created) || jobId <= 0)
            return fail(PrintStep::StartDocPrinter);
        auto cancel = [&] { cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest.get(), jobId); };

        http_status_t started = cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest.get(), info.get(), jobId,
                                                      docName.c_str(), CUPS_FORMAT_RAW, 0, nullptr, 1);
        if (started != HTTP_STATUS_CONTINUE) {
            fail(PrintStep::StartPagePrinter);
            cancel();
            return r;
        }
        http_status_t sent = cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data), size);
        // The one write is the whole document: closing it is what makes CUPS say whether
        // it takes the job, so a refusal there is a failed write.
        ipp_status_t finished = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest.get(), info.get());
        if (sent != HTTP_STATUS_CONTINUE || !IppOk(finished)) {
            fail(PrintStep::WritePrinter);
            cancel();
            return r;
        }
        r.written = size;
        r.jobId = static_cast<std::uint32_t>(jobId);
        return r;
    }

    bool ReadJobState(const std::string& printer, std::uint32_t jobId, JobState& state, std::string& err) override
    {
        err.clear();
        std::unique_ptr<http_t, HttpDeleter> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                               cupsEncryption(), 1, kReadTimeoutMs, nullptr));
        if (!http) {
            err = LastCupsError();
            if (err.empty())
                err = "Unable to connect to the scheduler.";
            return false;
        }
        httpSetTimeout(http.get(), kReadTimeoutMs / 1000.0, nullptr, nullptr);

        IppPtr job = Ask(http.get(), IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", Uri("/jobs/%s", std::to_string(jobId)),
                         {"job-state", "job-state-reasons"});
        state = JobState{};
        std::string jobReasons;
        if (!job || !IppOk(cupsLastError())) {
            if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
                err = LastCupsError();
                return false;
            }
            state.phase = JobPhase::Gone;
        } else {
            switch (ippGetInteger(ippFindAttribute(job.get(), "job-state", IPP_TAG_ENUM), 0)) {
            case IPP_JSTATE_PROCESSING: state.phase = JobPhase::Printing; break;
            case IPP_JSTATE_CANCELED:
            case IPP_JSTATE_ABORTED: state.phase = JobPhase::Cancelled; break;
            case IPP_JSTATE_COMPLETED: state.phase = JobPhase::Completed; break;
            default: state.phase = JobPhase::Waiting; break; // pending, held, processing-stopped
            }
            jobReasons = Joined(job.get(), "job-state-reasons");
        }

        IppPtr dest = Ask(http.get(), IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", Uri("/printers/%s", printer),
                          {"printer-state", "printer-state-reasons", "printer-state-message"});
        if (!dest || !IppOk(cupsLastError())) {
            err = LastCupsError();
            return false;
        }
        const int printerState = ippGetInteger(ippFindAttribute(dest.get(), "printer-state", IPP_TAG_ENUM), 0);
        state.queuePaused = printerState == IPP_PSTATE_STOPPED;
        state.queueBusy = printerState == IPP_PSTATE_PROCESSING;
        const std::string message = Joined(dest.get(), "printer-state-message");
        const std::string printerReasons = Joined(dest.get(), "printer-state-reasons");
        switch (state.phase) {
        case JobPhase::Cancelled:
            // Why the job ended: its own reasons first (job-canceled-by-user, aborted-by-system).
            state.reason = !jobReasons.empty() ? jobReasons : message;
            break;
        case JobPhase::Waiting:
        case JobPhase::Printing:
            // Why it has not arrived: what the printer says, then the job's own reasons.
            state.reason = !message.empty() ? message : !printerReasons.empty() ? printerReasons : jobReasons;
            break;
        default:
            break;
        }
        return true;
    }

    RawSocketAnswer LookUpRawSocket(const std::string& printer, RawSocket& where) override
    {
        std::unique_ptr<http_t, HttpDeleter> http(
            httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kReadTimeoutMs, nullptr));
        if (!http)
            return RawSocketAnswer::Unknown;
        httpSetTimeout(http.get(), kReadTimeoutMs / 1000.0, nullptr, nullptr);
        IppPtr dest = Ask(http.get(), IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", Uri("/printers/%s", printer),
                          {"device-uri"});
        if (!dest || !IppOk(cupsLastError()))
            return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? RawSocketAnswer::NotRawSocket
                                                                 : RawSocketAnswer::Unknown;
        const char* uri = ippGetString(ippFindAttribute(dest.get(), "device-uri", IPP_TAG_URI), 0, nullptr);
        std::optional<RawSocket> found = uri ? RawSocketFromDeviceUri(uri) : std::nullopt;
        if (!found)
            return RawSocketAnswer::NotRawSocket;
        where = *found;
        return RawSocketAnswer::Found;
    }
};

} // namespace

std::unique_ptr<Spooler> CreateSystemSpooler() { return std::make_unique<CupsSpooler>(); }

} // namespace velmora::platform
