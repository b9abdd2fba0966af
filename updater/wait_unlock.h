// Waiting until the label program has let go of its executable.
#pragma once

#include "log.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

// The rename probe every 200 ms until TimeoutMs; exactly one log line per call.
bool WaitForExeUnlock(const std::string& ExePath, std::uint32_t TimeoutMs, std::string& Err, const TLog& Log);

} // namespace velmora::updater
