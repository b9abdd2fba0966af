// The applied-update report both programs send: the updater after an installation, the
// label program when it is offered an update already installed (the updater's report got
// lost). One request, one body, built here for both.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::package {

inline constexpr const char* kAppliedReportPath = "/atualizacao_marcar.php";
// The report goes out as the updater's, from either program.
inline constexpr const char* kAppliedReportKeyHeader = "X-APP-KEY";
inline constexpr const char* kAppliedReportUserAgent = "VelmoraUpdater/1.0";

// {"tipo":...,"codigo":...,"update_id":N}, members in this order, escaped where JSON needs it.
std::string AppliedReportBody(const std::string& tipo, const std::string& codigo, std::int32_t updateId);

// Whether the service took a report: a 2xx answer whose JSON object says "ok": true.
bool ReportAccepted(long status, const std::string& resp);

} // namespace velmora::package
