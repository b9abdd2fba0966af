// SHA-256 and Ed25519 signatures on Windows: CNG digests, the portable verifier.
#include "package/ed25519_verify.h"
#include "package/package_crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmora::package {
namespace {

// One CNG hash object of the given algorithm, fed piece by piece.
class CngHash {
public:
    explicit CngHash(LPCWSTR algorithm)
    {
        if (BCryptOpenAlgorithmProvider(&m_alg, algorithm, nullptr, 0) == 0)
            m_ok = BCryptCreateHash(m_alg, &m_hash, nullptr, 0, nullptr, 0, 0) == 0;
    }
    ~CngHash()
    {
        if (m_hash)
            BCryptDestroyHash(m_hash);
        if (m_alg)
            BCryptCloseAlgorithmProvider(m_alg, 0);
    }
    bool Update(const void* data, std::size_t size)
    {
        return m_ok && BCryptHashData(m_hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0) == 0;
    }
    bool Finish(unsigned char* out, ULONG size) { return m_ok && BCryptFinishHash(m_hash, out, size, 0) == 0; }

private:
    BCRYPT_ALG_HANDLE m_alg = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
    bool m_ok = false;
};

void Sha512(const std::uint8_t* data, std::size_t size, std::uint8_t digest[64])
{
    CngHash h(BCRYPT_SHA512_ALGORITHM);
    if (!h.Update(data, size) || !h.Finish(digest, 64))
        std::memset(digest, 0, 64); // no digest: the signature cannot verify
}

} // namespace

struct Sha256Stream::Impl {
    CngHash hash{BCRYPT_SHA256_ALGORITHM};
    bool ok = true;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Update(const void* data, std::size_t size)
{
    impl_->ok = impl_->ok && impl_->hash.Update(data, size);
    return impl_->ok;
}

bool Sha256Stream::Finish(std::string& hex)
{
    unsigned char digest[32];
    if (!impl_->ok || !impl_->hash.Finish(digest, sizeof digest))
        return false;
    impl_->ok = false;
    hex = HexLower(digest, sizeof digest);
    return true;
}

bool VerifyEd25519(const std::vector<unsigned char>& publicKey, const std::string& message,
                   const std::vector<unsigned char>& signature)
{
    return publicKey.size() == 32 && signature.size() == 64
           && Ed25519VerifyPortable(publicKey.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                    message.size(), signature.data(), Sha512);
}

} // namespace velmora::package
