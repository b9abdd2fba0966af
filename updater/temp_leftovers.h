// Earlier runs' temporary files: a run killed before its clean-up leaves its package and
// its extraction folder behind; a later run removes them.
#pragma once

#include "updater/log.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

inline constexpr const char* kTemporaryPrefix = "velmora_update_";
inline constexpr std::int64_t kLeftoverAgeSeconds = 24 * 60 * 60;

// Removes the files and folders in tempFolder whose names begin with kTemporaryPrefix,
// that belong to the user this process runs as, and that were last written more than
// kLeftoverAgeSeconds ago (a run still going elsewhere is younger). Links are neither
// followed nor removed. Logs each removal, and each failure as a warning.
void RemoveOldLeftovers(const std::string& tempFolder, const TLog& log);

} // namespace velmora::updater
