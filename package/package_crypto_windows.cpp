// SHA-256 of files and Ed25519 signatures on Windows: CNG digests, the portable verifier.
#include "ed25519_verify.h"
#include "utf8_path.h"
#include "package_crypto.h"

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

bool Sha256File(const std::string& path, std::string& hex, std::uint64_t& size, std::string& err)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::OpenFile(path, "rb"), std::fclose);
    if (!f) {
        err = "Unable to open file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    CngHash h(BCRYPT_SHA256_ALGORITHM);
    std::vector<unsigned char> buf(256 * 1024);
    size = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0;) {
        if (!h.Update(buf.data(), n)) {
            err = "SHA-256 indisponível";
            return false;
        }
        size += n;
    }
    unsigned char digest[32];
    if (std::ferror(f.get()) || !h.Finish(digest, 32)) {
        err = "Stream read error: " + path;
        return false;
    }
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
