// Signing update packages: an Ed25519 key of the vendor's, and a signed copy of each
// published package with its manifest and signature added at the root.
#pragma once

#include "package/zip_reader.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::server {

class SigningError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a new private key to outFile (readable by its owner only; an existing file is
// never overwritten) and returns the public key line: base64 of the 32 raw bytes.
std::string GenerateSigningKey(const std::string& outFile);
std::string PublicKeyLine(const std::string& signingKeyFile);

// The directory of a package to publish; throws, saying why, when it is unreadable or the
// updater would refuse it (names, duplicates, links, encryption, reserved names...).
std::vector<package::ZipEntry> CheckPackageSource(const std::string& src);

// Writes to dst the members of src (any earlier manifest and signature left out), then
// "velmora-manifest.json" for tipo and updateId and "velmora-manifest.sig"; then checks dst
// as an updater holding the public half of the key would. Throws, leaving no dst, when src
// is refused or the signed copy would not pass.
void SignPackage(const std::string& src, const std::string& dst, const std::string& tipo, std::int64_t updateId,
                 const std::string& signingKeyFile);

} // namespace velmora::server
