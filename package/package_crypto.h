// The cryptography of signed packages: SHA-256 of files, Ed25519 signatures, base64.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::package {

// SHA-256 fed piece by piece (OpenSSL, or CNG on Windows).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    bool Update(const void* data, std::size_t size);
    // The digest in lowercase hexadecimal; false when the library failed on the way.
    bool Finish(std::string& hex);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lowercase hexadecimal SHA-256 of a file's content, streamed; its size too.
bool Sha256File(const std::string& path, std::string& hex, std::uint64_t& size, std::string& err);

// Pure Ed25519 (RFC 8032) over message with a 32-byte public key and a 64-byte signature.
bool VerifyEd25519(const std::vector<unsigned char>& publicKey, const std::string& message,
                   const std::vector<unsigned char>& signature);

// Standard alphabet, padded; false for anything else (blanks included).
bool Base64Decode(const std::string& text, std::vector<unsigned char>& out);
std::string Base64Encode(const unsigned char* data, std::size_t size);
std::string HexLower(const unsigned char* data, std::size_t size);

} // namespace velmora::package
