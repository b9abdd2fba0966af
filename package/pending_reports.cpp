// The file of reports to send again: one line each, "ENDPOINT BODY".
#include "package/pending_reports.h"

#include "package/update_state.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <cstddef>

namespace velmora::package {
namespace {

bool KnownEndpoint(const std::string& endpoint)
{
    return endpoint == "/atualizacao_marcar.php" || endpoint == "/atualizacao_falha.php";
}

// A body the updater made: one JSON object on one line.
bool PlausibleBody(const std::string& body)
{
    return body.size() >= 2 && body.front() == '{' && body.back() == '}'
           && body.find_first_of("\r\n") == std::string::npos;
}

} // namespace

bool SendAgainLater(long status) { return status == 429 || status == 503 || status == 507; }

std::string PendingReportsText(const std::vector<PendingReport>& reports)
{
    std::string text;
    const std::size_t first = reports.size() > kMaxPendingReports ? reports.size() - kMaxPendingReports : 0;
    for (std::size_t i = first; i < reports.size(); ++i)
        if (KnownEndpoint(reports[i].endpoint) && PlausibleBody(reports[i].body))
            text += reports[i].endpoint + " " + reports[i].body + "\n";
    return text;
}

std::vector<PendingReport> ParsePendingReports(const std::string& text)
{
    std::vector<PendingReport> reports;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size(); // a last line cut short is no report: its body does not close
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        PendingReport r{line.substr(0, blank), line.substr(blank + 1)};
        if (KnownEndpoint(r.endpoint) && PlausibleBody(r.body))
            reports.push_back(std::move(r));
    }
    if (reports.size() > kMaxPendingReports)
        reports.erase(reports.begin(), reports.end() - static_cast<std::ptrdiff_t>(kMaxPendingReports));
    return reports;
}

std::vector<PendingReport> PendingReports(const std::string& appDir)
{
    std::string text;
    if (!ReadWholeFile(platform::JoinPath(appDir, kPendingReportsFile), text))
        return {};
    return ParsePendingReports(text);
}

bool KeepPendingReport(const std::string& appDir, const PendingReport& report, std::string& err)
{
    std::vector<PendingReport> reports = PendingReports(appDir);
    reports.push_back(report);
    return ReplacePendingReports(appDir, reports, err);
}

bool ReplacePendingReports(const std::string& appDir, const std::vector<PendingReport>& reports, std::string& err)
{
    err.clear();
    if (reports.empty()) {
        platform::RemoveFile(platform::JoinPath(appDir, kPendingReportsFile));
        return true;
    }
    return ReplaceFileAtomically(appDir, kPendingReportsFile, PendingReportsText(reports), err);
}

} // namespace velmora::package
