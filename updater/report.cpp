// HttpPostJson, ReportBody, GetExeByTipo, RelaunchApp.
#include "updater/report.h"

#include "platform/file_ops.h"
#include "net/vendor_post.h"
#include "package/applied_report.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace velmora::updater {

bool HttpPostJson(const std::string& URL, const std::string& AppKey, const std::string& Body, std::string& Resp,
                  std::string& Err, const net::RequestOptions& options, long* status)
{
    Resp.clear();
    Err.clear();
    if (status)
        *status = 0;
    net::HttpReply reply = net::PostToVendor(URL, {package::kAppliedReportKeyHeader, package::kAppliedReportUserAgent},
                                             AppKey, Body, options);
    if (!reply.ok) {
        Err = reply.error;
        return false;
    }
    Resp = std::move(reply.body);
    if (status)
        *status = reply.status;
    return true;
}

bool ReportAccepted(long status, const std::string& resp) { return package::ReportAccepted(status, resp); }

std::string Utf8Prefix(const std::string& text, std::size_t maxBytes)
{
    // nlohmann's replacement makes it valid, as the body would carry it.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string valid = nlohmann::json::parse(quoted).get<std::string>();
    if (valid.size() <= maxBytes)
        return valid;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80)
        --end; // valid[end] continues a character that would be cut
    valid.resize(end);
    return valid;
}

std::string ReportBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId)
{
    return package::AppliedReportBody(Tipo, Codigo, UpdateId);
}

std::string FailureBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId, int exitCode,
                        const std::string& error)
{
    nlohmann::ordered_json body{
        {"tipo", Tipo}, {"codigo", Codigo}, {"update_id", UpdateId}, {"codigo_saida", exitCode},
        {"erro", Utf8Prefix(error, kMaxErroBytes)}};
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GetExeByTipo(const std::string& Tipo, const std::string& appDir)
{
    if (Tipo == "ETQ_ROTULANA")
        return std::string("rotulana") + platform::kExeSuffix;
    if (appDir.empty())
        return "";
    std::ifstream table(platform::PathFromUtf8(appDir + "VelmoraUpdater.produtos"));
    for (std::string line; std::getline(table, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, Tipo) == 0 && eq == Tipo.size())
            return line.substr(eq + 1);
    }
    return "";
}

bool RelaunchApp(const std::string& AppExe, const std::string& AppDir, const TLog& Log, bool keepRightsAllowed,
                 platform::StartedProgram* started, std::string* refusal)
{
    if (!platform::ExistsNotFolder(AppExe)) {
        Log.Write("ERRO: não encontrou para relançar: " + AppExe);
        return true;
    }
    Log.Write("Relaunch: " + AppExe);
    std::string err, note;
    if (!platform::StartDetached(AppExe, AppDir, err, note, keepRightsAllowed, started)) {
        Log.Write("ERRO ao relançar: " + err);
        if (refusal)
            *refusal = err;
        return false;
    }
    if (!note.empty())
        Log.Write("WARN: " + note);
    return true;
}

} // namespace velmora::updater
