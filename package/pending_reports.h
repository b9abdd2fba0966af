// Reports the vendor API asked to have sent later (it answered 429, 503 or 507: too many
// writes, database away, disk full). The updater keeps them beside the failure count and
// sends them again at its next run, before its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::package {

inline constexpr const char* kPendingReportsFile = "velmora-update.pendentes";
// The oldest go first past this: a service that refuses for long does not grow the file.
inline constexpr std::size_t kMaxPendingReports = 16;

struct PendingReport {
    std::string endpoint; // "/atualizacao_marcar.php" or "/atualizacao_falha.php"
    std::string body;     // the JSON body as first sent, one line
};

// Whether an answer with this HTTP status asks for the report to come again later.
bool SendAgainLater(long status);

// The reports kept in appDir, oldest first; lines that are not a report are skipped.
std::vector<PendingReport> PendingReports(const std::string& appDir);
// Adds one after those kept (replaced atomically, like the other state files).
bool KeepPendingReport(const std::string& appDir, const PendingReport& report, std::string& err);
// Keeps exactly these; none removes the file.
bool ReplacePendingReports(const std::string& appDir, const std::vector<PendingReport>& reports, std::string& err);

// The file's text and its reading, apart from the file.
std::string PendingReportsText(const std::vector<PendingReport>& reports);
std::vector<PendingReport> ParsePendingReports(const std::string& text);

} // namespace velmora::package
