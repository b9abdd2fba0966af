// The closing steps: the applied-update report, the executable table, the relaunch.
#pragma once

#include "download.h"
#include "log.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

// POST of the JSON body with "X-APP-KEY" and "User-Agent: VelmoraUpdater/1.0"; true when an
// answer came, whatever its status.
bool HttpPostJson(const std::string& URL, const std::string& AppKey, const std::string& Body, std::string& Resp,
                  std::string& Err, const net::RequestOptions& options = UpdaterRequestOptions());

// {"tipo":...,"codigo":...,"update_id":N}, members in this order, escaped where JSON needs it.
std::string ReportBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId);

// {"tipo":...,"codigo":...,"update_id":N,"codigo_saida":C,"erro":"..."}: a failed run, for
// "/atualizacao_falha.php".
std::string FailureBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId, int exitCode,
                        const std::string& error);

// The executable's file name for a product code (exact match), "" when unknown. Rows after
// the built-in one may come from "VelmoraUpdater.produtos" in appDir: lines CODE=file.
std::string GetExeByTipo(const std::string& Tipo, const std::string& appDir = "");

// Starts the label program again, detached, in AppDir. False only when the system refused
// the start (logged as an "ERRO" line). keepRightsAllowed: see StartDetached.
bool RelaunchApp(const std::string& AppExe, const std::string& AppDir, const TLog& Log,
                 bool keepRightsAllowed = true);

} // namespace velmora::updater
