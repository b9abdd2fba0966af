// Signed packages: the updater installs only what the vendor signed.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::updater {

inline constexpr const char* kManifestName = "velmora-manifest.json";
inline constexpr const char* kSignatureName = "velmora-manifest.sig";
inline constexpr const char* kPublicKeyFile = "velmora-update.pub";
inline constexpr const char* kInstalledFile = "velmora-update.atual";

// Checks the extracted tree against the signed manifest and the keys in appDir: the
// signature, product and update number, every file's size and SHA-256, and that the
// update is newer than the one installed. On success the two manifest members are
// removed from extractDir (they are not installed). False with the reason otherwise.
bool VerifyExtractedPackage(const std::string& extractDir, const std::string& appDir, const std::string& tipo,
                            std::int32_t updateId, std::string& err);

// The last update number installed in appDir; 0 when none was recorded.
std::int64_t InstalledUpdate(const std::string& appDir);
// Written once a whole installation succeeded.
bool RecordInstalledUpdate(const std::string& appDir, std::int32_t updateId, std::string& err);

} // namespace velmora::updater
