// The updater's whole run: command line, log, download, extraction, wait, installation,
// report and relaunch, ending with the exit code of its outcome.
#pragma once

#include "updater/download.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::updater {

struct RunSettings {
    std::string ownExePath;       // the updater's executable; its folder is the application folder
    std::string tempFolder;       // "" : the platform's temporary folder
    net::RequestOptions net = UpdaterRequestOptions(); // download and report
    std::uint32_t waitTimeoutMs = 60000;
    int copyRetries = 40;
    int copyDelayMs = 250;
    // How long the relaunched label program is watched after an installation: an error
    // ending within it puts the old programs back.
    std::uint32_t watchMs = 20000;
};

// args: the arguments after the program's path. Returns the process exit code.
int RunUpdater(const std::vector<std::string>& args, const RunSettings& settings, std::ostream& console);

} // namespace velmora::updater
