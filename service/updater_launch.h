// Handing the installation over to the updater beside the label program.
#pragma once

#include "platform/process.h"

#include "service/identity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rotulana::service {

// What LaunchUpdater hands over.
struct TUpdaterLaunch {
    std::string UpdaterExe; // full path of the updater
    TIdentity Identity;     // ApiBase, AppKey, Tipo and Codigo go on its command line
    std::int32_t UpdateId = 0;
    std::string ZipUrl;
    std::string ExeName;    // the label program's file name ("rotulana.exe" on Windows)
};

// A value in double quotes, nothing inside escaped.
std::string QuoteArg(const std::string& value);

// The seven named arguments in order, each "--name=value" with the value unquoted; the
// Windows shell's command text is made from them by the process seam (process.h).
std::vector<velmora::platform::ProgramArgument> UpdaterArguments(const TUpdaterLaunch& launch);

// Starts the updater with elevated rights and does not wait for it.
bool LaunchUpdater(const TUpdaterLaunch& launch, std::string& err);

} // namespace rotulana::service
