#include <crypto/sha512.h>
#include <crypto/sha512_kernels.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Sha512, Fips180Vectors)
{
    const struct {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) EXPECT_EQ(HashHexInPieces<CSHA512>(Bytes(c.msg)), c.digest) << c.msg.size();
}

TEST(Sha512, SplitWritesGiveTheDigestOfOneWrite)
{
    // 111 and 112 bytes mod 128 are the lengths where the padding takes one byte or a whole extra block.
    for (size_t len : {111, 112, 239, 240, 500}) {
        const auto msg = PatternBytes(len, static_cast<uint32_t>(len));
        const std::string whole = HashHexInPieces<CSHA512>(msg);
        for (size_t piece : {1, 127, 128, 129}) EXPECT_EQ(HashHexInPieces<CSHA512>(msg, piece), whole) << len << "/" << piece;
    }
}

TEST(Sha512, ResetAfterFinalizeGivesTheSameDigestAgain)
{
    const auto msg = Bytes("abc");
    unsigned char first[64], second[64];
    CSHA512 h;
    h.Write(msg.data(), msg.size()).Finalize(first);
    h.Reset().Write(msg.data(), msg.size()).Finalize(second);
    EXPECT_EQ(std::memcmp(first, second, 64), 0);
}

TEST(Sha512, EveryUsableKernelMatchesThePortableOne)
{
    std::vector<std::pair<const char*, sha512::TransformFn>> kernels;
#if defined(__x86_64__)
    if (sha512::Avx2Usable()) kernels.emplace_back("avx2", sha512::TransformAvx2);
#endif
    if (kernels.empty()) GTEST_SKIP() << "no accelerated SHA-512 kernel on this processor";
    // Several blocks in one call, at an odd address, from varied starting states.
    const auto data = PatternBytes(1 + 128 * 9, 7);
    for (const auto& [name, kernel] : kernels) {
        for (size_t blocks : {1, 2, 9}) {
            uint64_t expected[8], got[8];
            for (int j = 0; j < 8; ++j) expected[j] = got[j] = 0x0123456789abcdefULL * (j + 1) + blocks;
            sha512::TransformGeneric(expected, data.data() + 1, blocks);
            kernel(got, data.data() + 1, blocks);
            EXPECT_EQ(std::memcmp(expected, got, sizeof(got)), 0) << name << " " << blocks;
        }
        // A zero block count changes nothing.
        uint64_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        kernel(state, data.data(), 0);
        EXPECT_EQ(state[7], 8u) << name;
    }
}

/** SHA-512 of msg the long way: the padded message built in full, then every block through the portable kernel. */
std::vector<uint8_t> Sha512ByExplicitPadding(const std::vector<uint8_t>& msg)
{
    std::vector<uint8_t> padded{msg};
    padded.push_back(0x80);
    while (padded.size() % 128 != 112) padded.push_back(0);
    for (int i = 0; i < 8; ++i) padded.push_back(0);
    const uint64_t bits{uint64_t(msg.size()) * 8};
    for (int i = 7; i >= 0; --i) padded.push_back(uint8_t(bits >> (8 * i)));
    uint64_t state[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                         0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    sha512::TransformGeneric(state, padded.data(), padded.size() / 128);
    std::vector<uint8_t> digest;
    for (uint64_t word : state) {
        for (int i = 7; i >= 0; --i) digest.push_back(uint8_t(word >> (8 * i)));
    }
    return digest;
}

TEST(Sha512, FinalizeMatchesExplicitPaddingAtEveryLength)
{
    // Every tail length, so both the one-block finish (under 112 bytes pending) and the two-block one are covered,
    // with the kernel the hasher selected; also after a Reset of a used hasher.
    std::mt19937_64 rng{20261217};
    CSHA512 reused;
    for (size_t len = 0; len <= 400; ++len) {
        std::vector<uint8_t> msg(len);
        for (uint8_t& b : msg) b = uint8_t(rng());
        const std::vector<uint8_t> expected{Sha512ByExplicitPadding(msg)};
        std::vector<uint8_t> got(CSHA512::OUTPUT_SIZE);
        CSHA512().Write(msg.data(), msg.size()).Finalize(got.data());
        EXPECT_EQ(got, expected) << len;
        reused.Reset().Write(msg.data(), len / 3).Write(msg.data() + len / 3, len - len / 3).Finalize(got.data());
        EXPECT_EQ(got, expected) << len << " in two writes";
    }
}

TEST(Sha512, KernelsMatchThePortableOneOnRandomInputs)
{
    std::vector<std::pair<const char*, sha512::TransformFn>> kernels{{"selected", sha512::SelectedTransform()}};
#if defined(__x86_64__)
    if (sha512::Avx2Usable()) kernels.emplace_back("avx2", sha512::TransformAvx2);
#endif
    constexpr uint64_t SEED{0x5eed512};
    std::mt19937_64 rng{SEED};
    std::vector<uint8_t> data(1 + 128 * 16);
    for (int trial = 0; trial < 300; ++trial) {
        for (uint8_t& b : data) b = uint8_t(rng());
        const size_t offset{size_t(rng() % 2)}, blocks{1 + size_t(rng() % 16)};
        uint64_t start[8];
        for (uint64_t& w : start) w = rng();
        uint64_t expected[8];
        std::memcpy(expected, start, sizeof(start));
        sha512::TransformGeneric(expected, data.data() + offset, blocks);
        for (const auto& [name, kernel] : kernels) {
            uint64_t got[8];
            std::memcpy(got, start, sizeof(start));
            kernel(got, data.data() + offset, blocks);
            ASSERT_EQ(std::memcmp(expected, got, sizeof(got)), 0)
                << name << " trial " << trial << " seed " << SEED << " blocks " << blocks;
        }
    }
}

TEST(Sha512, KernelsMatchThePortableOneOnALongInput)
{
    // One call over half a mebibyte of random bytes at an odd address, as a long message's Write makes: every block
    // but the last runs the path that loads the next block beside the final rounds, and the schedule sees words
    // that differ everywhere (the known-answer million 'a's repeat one word).
    std::mt19937_64 rng{0x10e512};
    std::vector<uint8_t> data(1 + 128 * 4099);
    for (uint8_t& b : data) b = uint8_t(rng());
    uint64_t expected[8];
    for (uint64_t& w : expected) w = rng();
    uint64_t got[8];
    std::memcpy(got, expected, sizeof(got));
    sha512::TransformGeneric(expected, data.data() + 1, 4099);
    sha512::SelectedTransform()(got, data.data() + 1, 4099);
    EXPECT_EQ(std::memcmp(expected, got, sizeof(got)), 0);
}

} // namespace
