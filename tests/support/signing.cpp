// Test signing on OpenSSL.
#include "tests/support/signing.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>

namespace velmora::testsupport {
namespace {

std::string B64(const unsigned char* d, std::size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

std::string Sha256Hex(const std::string& data)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += digits[digest[i] >> 4], hex += digits[digest[i] & 15];
    return hex;
}

// SHA-256 of a member's content: its data, then its zeros.
std::string MemberSha256Hex(const ZipMember& m)
{
    if (m.zeros == 0)
        return Sha256Hex(m.data);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, m.data.data(), m.data.size());
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = m.zeros; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        EVP_DigestUpdate(ctx, zeros.data(), n);
        left -= n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += digits[digest[i] >> 4], hex += digits[digest[i] & 15];
    return hex;
}

} // namespace

TestSigner::TestSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key)); }

std::string TestSigner::PublicKeyLine() const
{
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_key), raw, &len);
    return B64(raw, len);
}

std::string TestSigner::Sign(const std::string& text) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key));
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return B64(sig, len);
}

bool TestSigner::WritePrivateKey(const std::string& path) const
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(m_key), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

std::string ManifestFor(const std::vector<ZipMember>& members, const std::string& tipo, std::int64_t updateId)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const ZipMember& m : members)
        if (!m.name.empty() && m.name.back() != '/')
            files.push_back({{"nome", m.name}, {"tamanho", m.data.size() + m.zeros}, {"sha256", MemberSha256Hex(m)}});
    return nlohmann::ordered_json{{"tipo", tipo}, {"update_id", updateId}, {"arquivos", files}}.dump();
}

namespace {

std::vector<ZipMember> WithSignedManifest(std::vector<ZipMember> members, const std::string& tipo,
                                          std::int64_t updateId, const TestSigner& signer)
{
    const std::string manifest = ManifestFor(members, tipo, updateId);
    members.push_back({"velmora-manifest.json", manifest, 0});
    members.push_back({"velmora-manifest.sig", signer.Sign(manifest) + "\n", 0});
    return members;
}

} // namespace

std::string SignedZip(std::vector<ZipMember> members, const std::string& tipo, std::int64_t updateId,
                      const TestSigner& signer)
{
    return BuildZip(WithSignedManifest(std::move(members), tipo, updateId, signer));
}

bool WriteSignedZip(const std::string& path, std::vector<ZipMember> members, const std::string& tipo,
                    std::int64_t updateId, const TestSigner& signer)
{
    ZipOptions zip64;
    zip64.zip64 = true;
    return WriteZipFile(path, WithSignedManifest(std::move(members), tipo, updateId, signer), zip64);
}

} // namespace velmora::testsupport
