// Ed25519 signature verification (RFC 8032, pure) without a crypto library, for the
// Windows updater, which has no OpenSSL; SHA-512 comes from the caller (CNG there).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::package {

using Sha512Fn = void (*)(const std::uint8_t* data, std::size_t size, std::uint8_t digest[64]);

// True when signature is a valid signature of message under publicKey. Rejects S >= L and
// public keys that do not decode to a curve point.
bool Ed25519VerifyPortable(const std::uint8_t publicKey[32], const std::uint8_t* message, std::size_t size,
                           const std::uint8_t signature[64], Sha512Fn sha512);

} // namespace velmora::package
