// Base64 of signed packages; the digests and signatures are per platform
// (package_crypto_openssl.cpp, package_crypto_windows.cpp).
#include "package/package_crypto.h"

#include "platform/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::package {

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

std::string HexLower(const unsigned char* data, std::size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i)
        hex += digits[data[i] >> 4], hex += digits[data[i] & 15];
    return hex;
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

bool Sha256File(const std::string& path, std::string& hex, std::uint64_t& size, std::string& err)
{
    platform::UniqueFile f(platform::OpenFile(path, "rb"));
    if (!f) {
        err = platform::FileError("open", path, errno);
        return false;
    }
    Sha256Stream hash;
    std::vector<unsigned char> buf(256 * 1024);
    size = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0;) {
        if (!hash.Update(buf.data(), n)) {
            err = "SHA-256 indisponível";
            return false;
        }
        size += n;
    }
    if (std::ferror(f.get())) {
        err = "Stream read error: " + path;
        return false;
    }
    if (!hash.Finish(hex)) {
        err = "SHA-256 indisponível";
        return false;
    }
    return true;
}

} // namespace velmora::package
