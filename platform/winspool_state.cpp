// Winspool's job and printer status bits read as one job state. The reason is the port
// monitor's own text when it gives one, otherwise the names of the trouble bits.
#include "platform/winspool_state.h"

#include <utility>

namespace velmora::platform::winspool {
namespace {

void AddKeyword(std::string& out, const char* word)
{
    if (out.find(word) != std::string::npos)
        return;
    if (!out.empty())
        out += ", ";
    out += word;
}

std::string TroubleOf(const Reading& r)
{
    static const std::pair<std::uint32_t, const char*> job[] = {
        {kJobOffline, "offline"}, {kJobPaperOut, "paper-out"}, {kJobError, "error"},
        {kJobUserIntervention, "user-intervention"}, {kJobBlockedDevq, "blocked-devq"}, {kJobPaused, "paused"},
        {kJobRestart, "restart"}};
    static const std::pair<std::uint32_t, const char*> printer[] = {
        {kPrinterOffline, "offline"}, {kPrinterNotAvailable, "not-available"},
        {kPrinterServerUnknown, "server-unknown"}, {kPrinterPaperOut, "paper-out"},
        {kPrinterPaperJam, "paper-jam"}, {kPrinterPaperProblem, "paper-problem"}, {kPrinterDoorOpen, "door-open"},
        {kPrinterNoToner, "no-toner"}, {kPrinterOutputBinFull, "output-bin-full"},
        {kPrinterManualFeed, "manual-feed"}, {kPrinterUserIntervention, "user-intervention"},
        {kPrinterOutOfMemory, "out-of-memory"}, {kPrinterPagePunt, "page-punt"},
        {kPrinterPendingDeletion, "pending-deletion"}, {kPrinterError, "error"}};
    std::string out;
    for (const auto& [bit, word] : job)
        if (r.jobStatus & bit)
            AddKeyword(out, word);
    for (const auto& [bit, word] : printer)
        if (r.printerStatus & bit)
            AddKeyword(out, word);
    return out;
}

} // namespace

JobState JobStateOf(const Reading& r)
{
    JobState s;
    s.queuePaused = (r.printerStatus & kPrinterPaused) != 0;
    s.queueBusy = (r.printerStatus & (kPrinterBusy | kPrinterPrinting)) != 0;
    if (!r.jobFound) {
        s.phase = JobPhase::Gone;
        return s;
    }
    // A printed job is deleted from the queue afterwards: printed comes before deleting.
    if (r.jobStatus & (kJobPrinted | kJobComplete))
        s.phase = JobPhase::Completed;
    else if (r.jobStatus & (kJobDeleting | kJobDeleted))
        s.phase = JobPhase::Cancelled;
    else if (r.jobStatus & kJobPrinting)
        s.phase = JobPhase::Printing;
    else
        s.phase = JobPhase::Waiting;
    if (s.phase == JobPhase::Completed)
        return s;
    s.reason = r.jobStatusText;
    if (s.reason.empty())
        s.reason = TroubleOf(r);
    if (s.reason.empty() && s.phase == JobPhase::Cancelled)
        s.reason = (r.jobStatus & kJobDeleted) ? "deleted" : "deleting";
    return s;
}

} // namespace velmora::platform::winspool
