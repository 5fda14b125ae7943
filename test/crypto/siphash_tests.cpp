#include <crypto/siphash.h>
#include <uint256.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The key 00 01 .. 0f of the SipHash paper.
constexpr uint64_t K0 = 0x0706050403020100ULL, K1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, PaperVectors)
{
    // Messages 00 01 .. (n-1); the paper's appendix gives n = 15 and the table for n = 0 to 63.
    const struct {
        size_t len;
        uint64_t hash;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
                 {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    for (const auto& c : cases) EXPECT_EQ(SipHasher24(K0, K1).Write(Counting(c.len)).Finalize(), c.hash) << c.len;
}

TEST(SipHash, PiecesFinalizeTwiceAndContinueAfterFinalize)
{
    const auto msg = Counting(63);
    const uint64_t whole = SipHasher24(K0, K1).Write(msg).Finalize();
    for (size_t piece : {1, 3, 8, 9}) {
        SipHasher24 h(K0, K1);
        for (size_t pos = 0; pos < msg.size(); pos += piece) h.Write(std::span(msg).subspan(pos, std::min(piece, msg.size() - pos)));
        EXPECT_EQ(h.Finalize(), whole) << piece;
        EXPECT_EQ(h.Finalize(), whole);
    }
    SipHasher24 h(K0, K1);
    EXPECT_EQ(h.Finalize(), 0x726fdb47dd0e0e31ULL);
    h.Write(std::span(msg).first(15));
    EXPECT_EQ(h.Finalize(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, WriteUint64IsEightLittleEndianBytes)
{
    const auto msg = Counting(16);
    EXPECT_EQ(SipHasher24(K0, K1).WriteUint64(0x0706050403020100ULL).Write(std::span(msg).subspan(8)).Finalize(),
              SipHasher24(K0, K1).Write(msg).Finalize());
}

TEST(SipHash, LongMessagesUseTheLengthModulo256)
{
    EXPECT_EQ(SipHasher24(K0, K1).Write(Counting(300)).Finalize(), 0x4b0b710db6117839ULL);
}

TEST(SipHash, HashShortcutsEqualTheGeneralHasher)
{
    const auto bytes = PatternBytes(32, 3);
    const uint256 hash{std::span<const uint8_t>(bytes)};
    for (uint64_t k0 : {K0, uint64_t{0x1234}}) {
        EXPECT_EQ(SipHash24OfHash(k0, K1, hash), SipHasher24(k0, K1).Write(bytes).Finalize());
        for (uint32_t extra : {0u, 1u, 0xdeadbeefu}) {
            const unsigned char le[4] = {static_cast<unsigned char>(extra), static_cast<unsigned char>(extra >> 8),
                                         static_cast<unsigned char>(extra >> 16), static_cast<unsigned char>(extra >> 24)};
            EXPECT_EQ(SipHash24OfHashWithExtra(k0, K1, hash, extra), SipHasher24(k0, K1).Write(bytes).Write(le).Finalize());
        }
    }
}

TEST(SipHashDeathTest, WriteUint64NeedsWholeWords)
{
    SipHasher24 h(K0, K1);
    const unsigned char one[1] = {1};
    h.Write(one);
    EXPECT_DEATH(h.WriteUint64(1), "count % 8 == 0");
}

} // namespace
