/*
 * Checks the 32-byte HKDF-SHA256 output against fixed vectors and at the limit on the info length.
 * The constructor takes the key material and salt, after which one object can be expanded
 * repeatedly with different info strings.
 */
#include <crypto/hkdf_sha256_32.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Built from iterators, so zero bytes survive; the first salt begins with one.
std::string AsString(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The end is exclusive and an int, so that 0x100 can be given to make 0xff the last byte.
std::vector<uint8_t> Range(int from, int to)
{
    std::vector<uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

std::string Expand(HkdfSha256L32& hkdf, const std::string& info)
{
    unsigned char out[32];
    hkdf.Expand32(info, out);
    return EncodeHex(std::span<const uint8_t>(out, 32));
}

TEST(HkdfSha256L32, Rfc5869FirstBlocks)
{
    const struct {
        std::vector<uint8_t> ikm, salt, info;
        const char* okm32;
    } cases[] = {
        {std::vector<uint8_t>(22, 0x0b), Range(0, 13), Range(0xf0, 0xfa), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {Range(0, 80), Range(0x60, 0xb0), Range(0xb0, 0x100), "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {std::vector<uint8_t>(22, 0x0b), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        HkdfSha256L32 hkdf(c.ikm, AsString(c.salt));
        EXPECT_EQ(Expand(hkdf, AsString(c.info)), c.okm32);
    }
}

TEST(HkdfSha256L32, ExpandCallsAreIndependentAndInfoMayBe128Bytes)
{
    HkdfSha256L32 hkdf(std::vector<uint8_t>(22, 0x0b), "salt");
    const std::string a = Expand(hkdf, "a"), b = Expand(hkdf, "b");
    EXPECT_NE(a, b);
    // Repeating "a" after "b" shows that an expansion leaves nothing behind in the object.
    EXPECT_EQ(Expand(hkdf, "a"), a);
    EXPECT_EQ(Expand(hkdf, std::string(128, 'x')), "6c43e9ad8f2b5f0b838d92b6cd2aa3e4a08ab4ca6a3cab8e10581a0dce2c1432");
}

TEST(HkdfSha256L32DeathTest, InfoLongerThan128BytesIsAProgrammingError)
{
    HkdfSha256L32 hkdf(std::vector<uint8_t>(32, 1), "");
    unsigned char out[32];
    // 129 is the first length refused; 128 is accepted above.
    EXPECT_DEATH(hkdf.Expand32(std::string(129, 'x'), out), "info.size\\(\\) <= 128");
}

} // namespace
