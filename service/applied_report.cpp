// ReportAppliedUpdate.
#include "service/applied_report.h"

#include "net/vendor_post.h"
#include "package/applied_report.h"
#include "service/api_post.h"

namespace rotulana::service {

std::string ReportAppliedUpdate(const TIdentity& id, std::int32_t updateId, const velmora::net::RequestOptions& options)
{
    using namespace velmora::package;
    const velmora::net::HttpReply reply = velmora::net::PostToVendor(
        id.ApiBase + kAppliedReportPath, {kAppliedReportKeyHeader, kAppliedReportUserAgent}, id.AppKey,
        AppliedReportBody(id.Tipo, id.Codigo, updateId), BoundedOptions(options));
    if (!reply.ok)
        return "WARN: Falha ao marcar aplicada: " + reply.error;
    if (!ReportAccepted(reply.status, reply.body))
        return "WARN: Falha ao marcar aplicada: recusada (HTTP " + std::to_string(reply.status) + "): " + reply.body;
    return "OK marcar aplicada. Resp=" + reply.body;
}

} // namespace rotulana::service
