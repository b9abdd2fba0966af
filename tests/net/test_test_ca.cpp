// The test certificates themselves: every ECDSA signature in them has r and s of the
// curve's full size, which Wine's certificate check needs (it refuses a shorter one, and
// WinHTTP then fails every handshake of the run with 12157).
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

// The sizes of r and s in the certificate's signature; {0, 0} when unreadable.
std::pair<int, int> SignatureSizes(const std::string& pem)
{
    FILE* f = std::fopen(pem.c_str(), "r");
    if (!f)
        return {0, 0};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::pair<int, int> sizes{0, 0};
    const ASN1_BIT_STRING* bits = nullptr;
    if (cert)
        X509_get0_signature(&bits, nullptr, cert);
    const unsigned char* der = bits ? ASN1_STRING_get0_data(bits) : nullptr;
    if (ECDSA_SIG* sig = der ? d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits)) : nullptr) {
        sizes = {BN_num_bytes(ECDSA_SIG_get0_r(sig)), BN_num_bytes(ECDSA_SIG_get0_s(sig))};
        ECDSA_SIG_free(sig);
    }
    X509_free(cert);
    return sizes;
}

} // namespace

// 100 sets are 400 signatures: without the re-signing about three of them would be short.
TEST(TestCa, EverySignatureHasFullSizeRAndS)
{
    char tmpl[] = "/tmp/velmora-ca-sizes.XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    for (int i = 0; i < 100; ++i) {
        const std::string dir = root + "/" + std::to_string(i);
        std::filesystem::create_directory(dir);
        velmora::testsupport::TestCa ca;
        std::string err;
        ASSERT_TRUE(ca.Create(dir, err)) << err;
        for (const std::string& pem : {ca.caBundle, ca.server.certPem, ca.wrongHost.certPem, ca.otherCa.certPem}) {
            SCOPED_TRACE(pem);
            EXPECT_EQ(SignatureSizes(pem), std::make_pair(32, 32));
        }
    }
    std::filesystem::remove_all(root);
}
