// Unpacking a verified package: only the listed members, each stopped at its listed size
// and checked against its listed SHA-256 while it is written.
#pragma once

#include "package/package_rules.h"

#include <string>

namespace velmora::updater {

// Writes the members of a package that VerifyPackage accepted below destDir (a folder the
// run made, empty). False with the reason; contentMismatch tells a member whose digest
// differs from the manifest (a forged package) from a failure to unpack.
bool ExtractVerified(const std::string& zipFile, const package::VerifiedPackage& package,
                     const std::string& destDir, std::string& err, bool& contentMismatch);

} // namespace velmora::updater
