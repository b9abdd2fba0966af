// Signed packages: the updater installs only what the vendor signed.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::package {

inline constexpr const char* kManifestName = "velmora-manifest.json";
inline constexpr const char* kSignatureName = "velmora-manifest.sig";
inline constexpr const char* kPublicKeyFile = "velmora-update.pub";

// Checks the extracted tree against the signed manifest and the keys in appDir: the
// signature, product and update number, every file's size and SHA-256, and that the
// update is newer than the one installed. On success the two manifest members are
// removed from extractDir (they are not installed). False with the reason otherwise.
bool VerifyExtractedPackage(const std::string& extractDir, const std::string& appDir, const std::string& tipo,
                            std::int32_t updateId, std::string& err);

} // namespace velmora::package
