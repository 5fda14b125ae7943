#include <random.h>
#include <randomenv.h>

#include <crypto/hex_base.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

// A fixed seed for the draws below; printed with every failure so a run can be repeated.
constexpr uint256 TEST_SEED{"4f1c2d3e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f"};

std::string SeedText(const uint256& seed) { return "seed " + EncodeHex(std::span<const uint8_t>(seed.data(), 32)); }

} // namespace

TEST(FastRandomContextTest, DeterministicContextsRepeatTheZeroKeyStream)
{
    FastRandomContext a(true), b(true);
    // First keystream bytes of ChaCha20 with the all-zero key and nonce (RFC 8439, A.1 #1):
    // 76 b8 e0 ad a0 f1 3d 90, read little-endian.
    EXPECT_EQ(a.Next64(), 0x903df1a0ade0b876ULL);
    EXPECT_EQ(b.Next64(), 0x903df1a0ade0b876ULL);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Next64(), b.Next64());

    FastRandomContext c(TEST_SEED), d(TEST_SEED);
    std::array<uint8_t, 100> cb, db;
    c.FillBytes(cb);
    d.FillBytes(db);
    EXPECT_EQ(cb, db) << SeedText(TEST_SEED);
    FastRandomContext z(true);
    EXPECT_NE(c.Next64(), z.Next64()); // the seed matters
}

TEST(FastRandomContextTest, ByteAndWordDrawsShareOneStream)
{
    FastRandomContext words(TEST_SEED), bytes(TEST_SEED);
    std::array<uint8_t, 24> buf;
    bytes.FillBytes(buf);
    for (int i = 0; i < 3; ++i) {
        uint64_t expected = 0;
        for (int j = 7; j >= 0; --j) expected = (expected << 8) | buf[i * 8 + j];
        EXPECT_EQ(words.Next64(), expected) << SeedText(TEST_SEED);
    }
}

TEST(FastRandomContextTest, NextBitsBuffersLeftoverBits)
{
    FastRandomContext ctx(TEST_SEED), ref(TEST_SEED);
    const uint64_t g1 = ref.Next64(), g2 = ref.Next64(), g3 = ref.Next64();

    EXPECT_EQ(ctx.NextBits(62), g1 & ((uint64_t{1} << 62) - 1));
    // 2 bits left over from g1 become the low bits, one fresh bit of g2 on top; 63 stay buffered.
    EXPECT_EQ(ctx.NextBits(3), (g1 >> 62) | ((g2 & 1) << 2));
    EXPECT_EQ(ctx.NextBits(63), g2 >> 1);
    // 64 bits bypass the (now empty) buffer; 0 bits consume nothing.
    EXPECT_EQ(ctx.NextBits(0), 0u);
    EXPECT_EQ(ctx.NextBelow(1), 0);
    EXPECT_EQ(ctx.NextBits(64), g3) << SeedText(TEST_SEED);
}

TEST(FastRandomContextTest, NextBelowStaysInRangeAndCoversSmallRanges)
{
    FastRandomContext ctx(TEST_SEED);
    SCOPED_TRACE(SeedText(TEST_SEED));
    for (uint64_t range : {1ULL, 2ULL, 3ULL, 7ULL, 10ULL, 64ULL, 1000ULL}) {
        std::set<uint64_t> seen;
        for (int i = 0; i < 20000; ++i) {
            const uint64_t v = ctx.NextBelow(range);
            ASSERT_LT(v, range);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), range) << "range " << range;
    }
    for (uint64_t range : {(1ULL << 32) + 1, (1ULL << 63) + 1, ~0ULL}) {
        for (int i = 0; i < 1000; ++i) ASSERT_LT(ctx.NextBelow(range), range) << range;
    }
    for (int i = 0; i < 1000; ++i) {
        const int v = ctx.NextBelow(5);
        ASSERT_TRUE(v >= 0 && v < 5);
    }
}

TEST(FastRandomContextTest, ReseedWithDropsBufferedBits)
{
    FastRandomContext ctx(true);
    (void)ctx.NextBits(3);
    ctx.ReseedWith(TEST_SEED);
    FastRandomContext fresh(TEST_SEED);
    EXPECT_EQ(ctx.NextBits(5), fresh.NextBits(5));
    EXPECT_EQ(ctx.Next64(), fresh.Next64());
}

TEST(FastRandomContextTest, SeededFromPoolContextsDiffer)
{
    FastRandomContext a, b;
    EXPECT_NE(a.Next64(), b.Next64());
    FastRandomContext zero(true);
    FastRandomContext c;
    EXPECT_NE(c.Next64(), zero.Next64());
}

TEST(FastRandomContextTest, IsAStandardBitGenerator)
{
    FastRandomContext ctx(TEST_SEED);
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::vector<int> shuffled = v;
    std::shuffle(shuffled.begin(), shuffled.end(), ctx);
    EXPECT_NE(shuffled, v) << SeedText(TEST_SEED);
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, v);
}

TEST(FastRandomContextTest, ShuffleWithContextIsUniformAndDrawsNothingForShortLists)
{
    FastRandomContext ctx(TEST_SEED), untouched(TEST_SEED);
    std::vector<int> empty, one{7};
    ShuffleWithContext(empty, ctx);
    ShuffleWithContext(one, ctx);
    EXPECT_EQ(one, std::vector<int>{7});
    EXPECT_EQ(ctx.Next64(), untouched.Next64()); // no draw was made

    // Every order of four items about equally often: 24 orders, 48000 shuffles, 2000 expected each.
    std::map<std::vector<int>, int> seen;
    for (int i = 0; i < 48000; ++i) {
        std::vector<int> v{0, 1, 2, 3};
        ShuffleWithContext(v, ctx);
        ++seen[v];
    }
    ASSERT_EQ(seen.size(), 24u) << SeedText(TEST_SEED);
    for (const auto& [order, count] : seen) EXPECT_NEAR(count, 2000, 250) << SeedText(TEST_SEED);
}

TEST(FastRandomContextTest, ExponentialDraws)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    EXPECT_EQ(ExponentialFromUniform(2047), 0.0);
    EXPECT_NEAR(ExponentialFromUniform(~0ULL), 53 * std::log(2.0), 1e-9);
    EXPECT_NEAR(ExponentialFromUniform(1ULL << 63), std::log(2.0), 1e-12); // the median

    FastRandomContext ctx(TEST_SEED);
    double sum = 0;
    constexpr int N = 20000;
    for (int i = 0; i < N; ++i) {
        const auto d = ctx.ExponentialDuration(std::chrono::milliseconds(1000));
        ASSERT_GE(d.count(), 0);
        sum += double(d.count());
    }
    EXPECT_NEAR(sum / N, 1000.0, 30.0) << SeedText(TEST_SEED);
}

TEST(RandomPoolTest, DrawsDifferAndAcceptEmptySpans)
{
    std::array<uint8_t, 32> a{}, b{}, s1{}, s2{};
    GetRandomBytes(a);
    GetRandomBytes(b);
    EXPECT_NE(a, b);
    GetStrongRandomBytes(s1);
    GetStrongRandomBytes(s2);
    EXPECT_NE(s1, s2);
    EXPECT_NE(a, s1);
    GetRandomBytes({});
    GetStrongRandomBytes({});
    AddPeriodicEntropy();
    AddEventEntropy(12345);
    GetStrongRandomBytes(s1);
    EXPECT_NE(s1, s2);
}

TEST(RandomPoolDeathTest, MoreThan32BytesIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<uint8_t, 33> big{};
    EXPECT_DEATH(GetRandomBytes(big), "num <= 32");
    EXPECT_DEATH(GetStrongRandomBytes(big), "num <= 32");
}

namespace {

/** Child of a death test: exits 0 when the first draw of the process took at least 100 ms. */
[[noreturn]] void TimeFirstDraw()
{
    const auto t0 = std::chrono::steady_clock::now();
    InitRandomness();
    const auto first = std::chrono::steady_clock::now() - t0;
    std::exit(first >= std::chrono::milliseconds(100) ? 0 : 1);
}

/** Child of a death test: exits 0 when deterministic mode, installed before the first draw,
 *  answers the fast draws as consecutive keystream and leaves the strong draws alone. */
[[noreturn]] void CheckDeterministicMode()
{
    MakeRandomDeterministic(TEST_SEED);
    std::array<uint8_t, 80> stream{};
    FastRandomContext(TEST_SEED).FillBytes(stream);

    std::array<uint8_t, 48> drawn{};
    GetRandomBytes(std::span(drawn).first(16));
    GetRandomBytes(std::span(drawn).subspan(16, 32));
    const bool consecutive = std::equal(drawn.begin(), drawn.end(), stream.begin());

    std::array<uint8_t, 32> strong{};
    GetStrongRandomBytes(strong); // pool output; consumes no keystream
    const bool strong_differs = !std::equal(strong.begin(), strong.end(), stream.begin() + 48);

    // A context keyed from the pool now takes the next 32 keystream bytes as its key.
    FastRandomContext keyed;
    FastRandomContext expected(uint256(std::span<const uint8_t>(stream.data() + 48, 32)));
    const bool keyed_from_stream = keyed.Next64() == expected.Next64();

    std::exit(consecutive && strong_differs && keyed_from_stream ? 0 : 1);
}

/** Child of a death test: exits 0 when the startup seeding reports the environment bytes it fed
 *  (a "rand" debug line) and the only other lines are the hardware-source notices, RdSeed first. */
[[noreturn]] void CheckStartupSeedingLines()
{
    VNLog::Logger& logger = GetGlobalLogger();
    std::vector<std::string> lines;
    logger.m_timestamps = false;
    logger.PushBackCallback([&lines](const std::string& line) { lines.push_back(line); });
    if (!logger.StartLogging()) std::exit(2);
    logger.EnableCategoryFlags(VNLog::RAND);
    InitRandomness();

    const std::string rdseed{"Using RdSeed as an additional entropy source\n"};
    const std::string rdrand{"Using RdRand as an additional entropy source\n"};
    const std::string prefix{"[rand] Feeding "}, suffix{" bytes of environment data into RNG\n"};
    bool fed = false;
    std::vector<std::string> hardware;
    for (const std::string& line : lines) {
        if (line.starts_with(prefix) && line.ends_with(suffix)) {
            // The static environment alone is far more than the 48 dynamic bytes.
            fed = std::stoul(line.substr(prefix.size())) > 48;
        } else if (line == rdseed || line == rdrand) {
            hardware.push_back(line);
        } else {
            std::exit(3);
        }
    }
    const bool ordered = hardware.size() < 2 || (hardware[0] == rdseed && hardware[1] == rdrand);
    std::exit(fed && ordered ? 0 : 1);
}

} // namespace

TEST(RandomPoolDeathTest, StartupSeedingLogsItsEnvironmentBytesAndHardwareSources)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckStartupSeedingLines(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLogger, PeriodicEntropyReportsTheDynamicEnvironmentBytes)
{
    InitRandomness(); // the startup seeding is done before the lines are collected
    m_lines.clear();
    m_logger.EnableCategoryFlags(VNLog::RAND);
    AddPeriodicEntropy();
    EXPECT_EQ(m_lines, std::vector<std::string>{"[rand] Feeding 48 bytes of dynamic environment data into RNG\n"});
}

TEST(RandomPoolDeathTest, FirstDrawSeedsTheProcessForAtLeast100ms)
{
    // A re-executed child, so that the pool is really fresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TimeFirstDraw(), ::testing::ExitedWithCode(0), "");
}

TEST(RandomPoolDeathTest, DeterministicModeAnswersOnlyNonStrongDraws)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckDeterministicMode(), ::testing::ExitedWithCode(0), "") << SeedText(TEST_SEED);
}

TEST(RandomPoolTest, SanityCheckPasses) { EXPECT_TRUE(RandomSanityCheck()); }

TEST(RandomPoolTest, ConcurrentUseFromManyThreads)
{
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &done] {
            std::array<uint8_t, 32> buf;
            for (int i = 0; i < 200; ++i) {
                GetRandomBytes(buf);
                AddEventEntropy(uint32_t(i * 4 + t));
                if (i % 50 == 0) GetStrongRandomBytes(buf);
                FastRandomContext ctx;
                (void)ctx.Next64();
            }
            ++done;
        });
    }
    AddPeriodicEntropy();
    for (auto& th : threads) th.join();
    EXPECT_EQ(done.load(), 4);
}

TEST(RandomEnvTest, DynamicEnvironmentAddsExactly48Bytes)
{
    CSHA512 h;
    EXPECT_EQ(AddDynamicEnvironment(h), 48u);
    EXPECT_EQ(AddDynamicEnvironment(h), 48u);
    // The build constants, version text, addresses and ids alone are over 100 bytes.
    EXPECT_GT(AddStaticEnvironment(h), 100u);
}

namespace {

/** A made-up processor: leaf -> (subleaf -> registers), everything else zero. */
struct FakeCpu {
    static inline std::vector<CpuIdRecord> answers;
    static void Query(uint32_t leaf, uint32_t subleaf, CpuIdRecord& out)
    {
        for (const auto& a : answers) {
            if (a.leaf == leaf && (a.subleaf == subleaf || a.subleaf == 0xFFFFFFFF)) {
                out = a;
                return;
            }
        }
    }
};

std::vector<std::pair<uint32_t, uint32_t>> Walk(std::vector<CpuIdRecord> answers)
{
    FakeCpu::answers = std::move(answers);
    std::vector<std::pair<uint32_t, uint32_t>> queries;
    for (const CpuIdRecord& r : WalkCpuIdLeaves(FakeCpu::Query)) queries.emplace_back(r.leaf, r.subleaf);
    return queries;
}

constexpr uint32_t ANY = 0xFFFFFFFF; // matches every sub-leaf
constexpr uint32_t EXT = 0x80000000;

} // namespace

TEST(RandomEnvTest, CpuIdWalkFollowsEachLeafsRule)
{
    using Q = std::vector<std::pair<uint32_t, uint32_t>>;
    // Leaf 0 reports max 0: no standard leaf beyond 0; extended max at 0x80000000 adds nothing.
    EXPECT_EQ(Walk({{0, 0, 0, 0, 0, 0}, {EXT, 0, EXT, 0, 0, 0}}), (Q{{0, 0}, {EXT, 0}}));
    EXPECT_EQ(Walk({{0, 0, 0, 0, 0, 0}, {EXT, 0, 5, 0, 0, 0}}), (Q{{0, 0}, {EXT, 0}}));
    // Extended leaves up to the maximum.
    EXPECT_EQ(Walk({{EXT, 0, EXT + 2, 0, 0, 0}}), (Q{{0, 0}, {EXT, 0}, {EXT + 1, 0}, {EXT + 2, 0}}));
    // Leaf 7 with EAX = 2 in sub-leaf 0: sub-leaves 0, 1, 2.
    EXPECT_EQ(Walk({{0, 0, 7, 0, 0, 0}, {7, 0, 2, 0, 0, 0}}),
              (Q{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {7, 1}, {7, 2}, {EXT, 0}}));
    // Leaf 4 stops after the record with cache type 0; leaf 11 after level type 0; leaf 13 after
    // an all-zero record.
    const auto q = Walk({{0, 0, 13, 0, 0, 0},
                         {4, 0, 1, 0, 0, 0}, {4, 1, 2, 0, 0, 0}, {4, 2, 0x20, 0, 0, 0},
                         {11, 0, 0, 0, 0x100, 0}, {11, 1, 0, 0, 0x200, 0},
                         {13, 0, 1, 0, 0, 0}, {13, 1, 0, 1, 0, 0}});
    const Q leaf4{{4, 0}, {4, 1}, {4, 2}};
    const Q leaf11{{11, 0}, {11, 1}, {11, 2}};
    const Q leaf13{{13, 0}, {13, 1}, {13, 2}};
    for (const auto& expected : {leaf4, leaf11, leaf13}) {
        Q got;
        std::copy_if(q.begin(), q.end(), std::back_inserter(got), [&](auto p) { return p.first == expected[0].first; });
        EXPECT_EQ(got, expected) << "leaf " << expected[0].first;
    }
    // A leaf that never terminates is cut at sub-leaf 255; a huge maximum at leaf 255.
    const auto capped = Walk({{0, 0, 0xFFFFFFFF, 0, 0, 0}, {4, ANY, 1, 0, 0, 0}});
    EXPECT_EQ(std::count_if(capped.begin(), capped.end(), [](auto p) { return p.first == 4; }), 256);
    // Leaf 0, 256 records of leaf 4, one for each of the other 254 leaves (7, 11 and 13 answer
    // zeros, which ends each of them at once).
    EXPECT_EQ(std::count_if(capped.begin(), capped.end(), [](auto p) { return p.first < EXT; }), 1 + 256 + 254);
}
