// Waiting until the label program has let go of its executable.
#pragma once

#include "updater/log.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

// The rename probe every 200 ms until TimeoutMs; exactly one log line per call.
bool WaitForExeUnlock(const std::string& ExePath, std::uint32_t TimeoutMs, std::string& Err, const TLog& Log);

// Waits, without renaming anything, until no running program holds ExePath (Linux: its
// lock; Windows cannot tell, so at once) or TimeoutMs passed; true when it was let go. For
// runs that must not touch the folder: a refused one, or one beside another run.
bool WaitForExeToEnd(const std::string& ExePath, std::uint32_t TimeoutMs);

// A run killed between the probe's two renames leaves the program under its probe name:
// it is put back, but only where nothing has the program's own name (a file there is
// never replaced). True when something was put back (logged).
bool RestoreProbedExe(const std::string& exePath, const TLog& log);

} // namespace velmora::updater
