// AppliedReportBody and ReportAccepted.
#include "package/applied_report.h"

#include <nlohmann/json.hpp>

namespace velmora::package {

std::string AppliedReportBody(const std::string& tipo, const std::string& codigo, std::int32_t updateId)
{
    nlohmann::ordered_json body{{"tipo", tipo}, {"codigo", codigo}, {"update_id", updateId}};
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ReportAccepted(long status, const std::string& resp)
{
    if (status < 200 || status > 299)
        return false;
    const auto answer = nlohmann::json::parse(resp, nullptr, false);
    if (!answer.is_object())
        return false;
    const auto ok = answer.find("ok");
    return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

} // namespace velmora::package
