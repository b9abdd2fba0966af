// Test certificates with the OpenSSL API: EC P-256 keys, SHA-256 signatures.
#include "tests/support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace velmora::testsupport {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// r and s of the certificate's ECDSA signature both take the curve's full 32 bytes.
bool FullSizeSignature(const X509* cert)
{
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    const unsigned char* der = bits ? ASN1_STRING_get0_data(bits) : nullptr;
    ECDSA_SIG* sig = der ? d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits)) : nullptr;
    if (!sig)
        return false;
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
    ECDSA_SIG_free(sig);
    return full;
}

// issuer/issuerKey null: self-signed.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                 const char* san, long serial)
{
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExt(cert.get(), signer, NID_subject_alt_name, san);
    }
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Wine's crypt32 hands an ECDSA signature to BCryptVerifySignature as r and s laid end
    // to end without padding them to the curve's 32 bytes: one in about 128 signatures has
    // a shorter r or s, fails there (CERT_TRUST_IS_NOT_SIGNATURE_VALID) and WinHTTP refuses
    // every handshake with that certificate (12157). ECDSA signs afresh each time: sign again.
    for (int i = 0; i < 64; ++i) {
        X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
        if (FullSizeSignature(cert.get()))
            break;
    }
    return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

} // namespace

bool TestCa::Create(const std::string& dir, std::string& err)
{
    KeyPtr caKey = NewKey(), otherKey = NewKey(), leafKey = NewKey();
    if (!caKey || !otherKey || !leafKey) {
        err = "cannot make keys";
        return false;
    }
    CertPtr ca = MakeCert(caKey.get(), "Velmora Test CA", nullptr, nullptr, true, nullptr, 1);
    CertPtr other = MakeCert(otherKey.get(), "Untrusted Test CA", nullptr, nullptr, true, nullptr, 2);
    const char* localSan = "DNS:localhost,IP:127.0.0.1,IP:::1";
    CertPtr good = MakeCert(leafKey.get(), "localhost", ca.get(), caKey.get(), false, localSan, 10);
    CertPtr wrong = MakeCert(leafKey.get(), "other.example", ca.get(), caKey.get(), false,
                             "DNS:other.example", 11);
    CertPtr untrusted = MakeCert(leafKey.get(), "localhost", other.get(), otherKey.get(), false, localSan, 12);

    caBundle = dir + "/ca.pem";
    server = {dir + "/server.pem", dir + "/server.key"};
    wrongHost = {dir + "/wronghost.pem", dir + "/server.key"};
    otherCa = {dir + "/otherca.pem", dir + "/server.key"};
    if (!WritePem(caBundle, ca.get(), nullptr) || !WritePem(server.certPem, good.get(), nullptr)
        || !WritePem(server.keyPem, nullptr, leafKey.get()) || !WritePem(wrongHost.certPem, wrong.get(), nullptr)
        || !WritePem(otherCa.certPem, untrusted.get(), nullptr)) {
        err = "cannot write certificates into " + dir;
        return false;
    }
    return true;
}

const TestCa& TrustedTestCa()
{
    static const TestCa ca = [] {
        static std::string dir;
        char tmpl[] = "/tmp/velmora-ca.XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        TestCa made;
        std::string err;
        if (!made.Create(dir, err))
            throw std::runtime_error(err);
        ::setenv("SSL_CERT_FILE", made.caBundle.c_str(), 1);
        return made;
    }();
    return ca;
}

} // namespace velmora::testsupport
