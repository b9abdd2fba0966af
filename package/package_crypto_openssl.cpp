// SHA-256 and Ed25519 signatures on OpenSSL.
#include "package/package_crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace velmora::package {

struct Sha256Stream::Impl {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Update(const void* data, std::size_t size)
{
    impl_->ok = impl_->ok && EVP_DigestUpdate(impl_->ctx.get(), data, size) == 1;
    return impl_->ok;
}

bool Sha256Stream::Finish(std::string& hex)
{
    unsigned char digest[32];
    unsigned int len = 0;
    if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len) != 1 || len != 32)
        return false;
    impl_->ok = false;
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
