// The closing steps: the applied-update report, the executable table, the relaunch.
#pragma once

#include "updater/download.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "updater/log.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::updater {

// POST of the JSON body with "X-APP-KEY" and "User-Agent: VelmoraUpdater/1.0"; true when an
// answer came, whatever its status (in status, when asked for).
bool HttpPostJson(const std::string& URL, const std::string& AppKey, const std::string& Body, std::string& Resp,
                  std::string& Err, const net::RequestOptions& options = UpdaterRequestOptions(),
                  long* status = nullptr);

// Whether the service took a report: a 2xx answer whose JSON object says "ok": true.
bool ReportAccepted(long status, const std::string& resp);

// The most the service keeps of a failure's "erro", in bytes of UTF-8.
inline constexpr std::size_t kMaxErroBytes = 4096;

// text as valid UTF-8 (what is not becomes U+FFFD), then cut to at most maxBytes without
// splitting a character.
std::string Utf8Prefix(const std::string& text, std::size_t maxBytes);

// {"tipo":...,"codigo":...,"update_id":N}, members in this order, escaped where JSON needs it.
std::string ReportBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId);

// {"tipo":...,"codigo":...,"update_id":N,"codigo_saida":C,"erro":"..."}: a failed run, for
// "/atualizacao_falha.php"; "erro" cut to kMaxErroBytes, or the service refuses it all.
std::string FailureBody(const std::string& Tipo, const std::string& Codigo, std::int32_t UpdateId, int exitCode,
                        const std::string& error);

// The executable's file name for a product code (exact match), "" when unknown. Rows after
// the built-in one may come from "VelmoraUpdater.produtos" in appDir: lines CODE=file.
std::string GetExeByTipo(const std::string& Tipo, const std::string& appDir = "");

// Starts the label program again, detached, in AppDir. False only when the system refused
// the start (logged as an "ERRO" line; the reason in refusal when given). keepRightsAllowed:
// see StartDetached. started, when given, receives the program to watch.
bool RelaunchApp(const std::string& AppExe, const std::string& AppDir, const TLog& Log,
                 bool keepRightsAllowed = true, platform::StartedProgram* started = nullptr,
                 std::string* refusal = nullptr);

} // namespace velmora::updater
