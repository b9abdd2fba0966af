// Signed packages for tests: an Ed25519 key made at test time, manifests and signatures
// built by hand so that tests can also build wrong ones.
#pragma once

#include "tests/support/zip_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testsupport {

class TestSigner {
public:
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;

    std::string PublicKeyLine() const;          // base64 of the raw public key
    std::string Sign(const std::string& text) const; // base64 signature
    bool WritePrivateKey(const std::string& path) const; // PEM, for velmora-api

private:
    void* m_key; // EVP_PKEY
};

// The manifest of these members: every file, in order, with size and SHA-256.
std::string ManifestFor(const std::vector<ZipMember>& members, const std::string& tipo, std::int64_t updateId);

// members + the manifest + its signature by signer.
std::string SignedZip(std::vector<ZipMember> members, const std::string& tipo, std::int64_t updateId,
                      const TestSigner& signer);
// The same as a ZIP64 file at path, members' zeros left as holes.
bool WriteSignedZip(const std::string& path, std::vector<ZipMember> members, const std::string& tipo,
                    std::int64_t updateId, const TestSigner& signer);

} // namespace velmora::testsupport
