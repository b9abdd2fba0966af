// Signed-package cryptography on OpenSSL.
#include "package_crypto.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velmora::updater {

bool Sha256File(const std::string& path, std::string& hex, std::uint64_t& size, std::string& err)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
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
    static const char* digits = "0123456789abcdef";
    hex.clear();
    for (unsigned i = 0; i < len; ++i)
        hex += digits[digest[i] >> 4], hex += digits[digest[i] & 15];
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

namespace {
const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int Value(char c)
{
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    return p ? static_cast<int>(p - kAlphabet) : -1;
}
} // namespace

bool Base64Decode(const std::string& text, std::vector<unsigned char>& out)
{
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad || (v[k] = Value(c)) < 0)
                return false;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (pad < 2)
            out.push_back(static_cast<unsigned char>(n >> 8 & 0xFF));
        if (pad < 1)
            out.push_back(static_cast<unsigned char>(n & 0xFF));
        // Bits under the padding must be zero in the canonical form.
        if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15)))
            return false;
    }
    return true;
}

std::string Base64Encode(const unsigned char* data, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16
                                | (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0)
                                | (i + 2 < size ? data[i + 2] : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < size ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < size ? kAlphabet[n & 63] : '=';
    }
    return out;
}

} // namespace velmora::updater
