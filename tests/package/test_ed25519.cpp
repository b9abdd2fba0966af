// The portable Ed25519 verifier (for the Windows updater) checked against OpenSSL's on
// random keys, messages and damaged signatures.
#include "package/ed25519_verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>


using namespace velmora::package;

namespace {

void OpenSslSha512(const std::uint8_t* data, std::size_t size, std::uint8_t digest[64])
{
    unsigned int len = 0;
    EVP_Digest(data, size, digest, &len, EVP_sha512(), nullptr);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

bool OpenSslVerify(const std::uint8_t pub[32], const std::vector<std::uint8_t>& msg, const std::uint8_t sig[64])
{
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32), EVP_PKEY_free);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1
                    && EVP_DigestVerify(ctx, sig, 64, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool Portable(const std::uint8_t pub[32], const std::vector<std::uint8_t>& msg, const std::uint8_t sig[64])
{
    return Ed25519VerifyPortable(pub, msg.data(), msg.size(), sig, OpenSslSha512);
}

} // namespace

TEST(Ed25519Portable, AgreesWithOpenSsl)
{
    std::mt19937 rng(20261216);
    int valid = 0, refused = 0;
    for (int round = 0; round < 200; ++round) {
        KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
        std::uint8_t pub[32];
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
        std::vector<std::uint8_t> msg(rng() % 300);
        for (auto& b : msg)
            b = static_cast<std::uint8_t>(rng());
        std::uint8_t sig[64];
        std::size_t sigLen = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, sig, &sigLen, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);

        ASSERT_TRUE(Portable(pub, msg, sig)) << "round " << round;
        ++valid;

        // One flipped bit anywhere: signature, key or message.
        std::uint8_t badSig[64], badPub[32];
        std::memcpy(badSig, sig, 64);
        std::memcpy(badPub, pub, 32);
        std::vector<std::uint8_t> badMsg = msg;
        switch (round % 3) {
        case 0: badSig[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: badPub[rng() % 32] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        default:
            if (badMsg.empty())
                badMsg.push_back(0);
            else
                badMsg[rng() % badMsg.size()] ^= 1;
        }
        EXPECT_EQ(Portable(badPub, badMsg, badSig), OpenSslVerify(badPub, badMsg, badSig)) << "round " << round;
        refused += !Portable(badPub, badMsg, badSig);

        // S + L: the same point, a non-canonical scalar; both refuse it.
        std::uint8_t malleable[64];
        std::memcpy(malleable, sig, 64);
        static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            const unsigned s = malleable[32 + i] + L[i] + carry;
            malleable[32 + i] = static_cast<std::uint8_t>(s);
            carry = s >> 8;
        }
        EXPECT_FALSE(Portable(pub, msg, malleable));
        EXPECT_FALSE(OpenSslVerify(pub, msg, malleable));
    }
    EXPECT_EQ(valid, 200);
    EXPECT_GT(refused, 190);

    // Random keys and signatures: whatever they are, both verifiers say the same.
    for (int round = 0; round < 200; ++round) {
        std::uint8_t pub[32], sig[64];
        for (auto& b : pub)
            b = static_cast<std::uint8_t>(rng());
        for (auto& b : sig)
            b = static_cast<std::uint8_t>(rng());
        sig[63] &= 0x0f; // S below L, so the point arithmetic decides
        const std::vector<std::uint8_t> msg{1, 2, 3};
        EXPECT_EQ(Portable(pub, msg, sig), OpenSslVerify(pub, msg, sig)) << "round " << round;
    }
}
