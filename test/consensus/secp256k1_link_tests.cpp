#include <secp256k1.h>
#include <secp256k1_ellswift.h>

#include <gtest/gtest.h>

// Proves the libsecp256k1 dependency path (headers, the ellswift module, linking) until the
// public-key unit takes it over.
TEST(Secp256k1Link, StaticContextPassesSelfTestAndEllSwiftEncodes)
{
    secp256k1_selftest();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    ASSERT_NE(ctx, nullptr);
    unsigned char seckey[32] = {};
    seckey[31] = 1;
    unsigned char aux[32] = {};
    unsigned char ell64[64];
    EXPECT_EQ(secp256k1_ellswift_create(ctx, ell64, seckey, aux), 1);
    secp256k1_pubkey pub;
    EXPECT_EQ(secp256k1_ellswift_decode(ctx, &pub, ell64), 1);
    unsigned char ser[33];
    size_t len = sizeof(ser);
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_COMPRESSED), 1);
    // 1*G is the generator point.
    EXPECT_EQ(ser[1], 0x79);
    EXPECT_EQ(ser[2], 0xBE);
    secp256k1_context_destroy(ctx);
}
