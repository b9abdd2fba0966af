// Handing the installation over to the updater beside the label program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rotulana::service {

// The executable suffix of this platform: ".exe" on Windows, none elsewhere.
#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

// A value in double quotes, nothing inside escaped.
std::string QuoteArg(const std::string& value);

// The seven named arguments in order, each "--name=value" with the value unquoted.
std::vector<std::string> UpdaterArguments(const std::string& apiBase, const std::string& appKey,
                                          const std::string& tipo, const std::string& codigo,
                                          std::int32_t updateId, const std::string& zipUrl,
                                          const std::string& exeName);
// The same as the Windows shell's one parameter text: blanks between, values quoted
// through QuoteArg but for the update number.
std::string UpdaterParameterText(const std::vector<std::string>& args);

// Starts the updater with elevated rights and does not wait for it.
bool LaunchUpdater(const std::string& updaterExe, const std::string& tipo, const std::string& codigo,
                   std::int32_t updateId, const std::string& zipUrl, const std::string& apiBase,
                   const std::string& appKey, const std::string& exeName, std::string& err);

} // namespace rotulana::service
