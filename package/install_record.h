// What the label program reads of the updater's installation record
// (velmora-update.registro, written by updater/journal.cpp): whether an update is being
// installed or watched in the folder, or installed with only its clean-up left.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::package {

enum class RecordedInstall {
    None,     // no record for this update, or one that cannot be read
    UnderWay, // its files are in place but not kept yet: installing, or the new program watched
    Finished, // kept; only the clean-up is left
};

RecordedInstall RecordedInstallOf(const std::string& appDir, std::int64_t updateId);

} // namespace velmora::package
