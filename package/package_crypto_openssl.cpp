// SHA-256 of files and Ed25519 signatures on OpenSSL.
#include "package_crypto.h"
#include "utf8_path.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmora::package {

bool Sha256File(const std::string& path, std::string& hex, std::uint64_t& size, std::string& err)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::OpenFile(path, "rb"), std::fclose);
    if (!f) {
        err = "Unable to open file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(256 * 1024);
    size = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0;) {
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
        size += n;
    }
    if (std::ferror(f.get())) {
        err = "Stream read error: " + path;
        return false;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    hex = HexLower(digest, len);
    return true;
}

bool VerifyEd25519(const std::vector<unsigned char>& publicKey, const std::string& message,
                   const std::vector<unsigned char>& signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
           && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace velmora::package
