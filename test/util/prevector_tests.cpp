/*
 * Checks prevector, a vector that keeps up to N elements inline and moves to a heap block beyond
 * that. The tests read the form from the size word: up to N it is the size of an inline vector,
 * above N it is size + N + 1 for a heap-held one. Fixed cases pin that word and the capacity after
 * growth, copy, move, assignment and shrinking. The last test runs random operations on a
 * prevector and a std::vector side by side and compares their contents.
 */
#include <prevector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Script = prevector<36, uint8_t>;
using AddrBytes = prevector<16, uint8_t>;

// Consecutive values make a misplaced byte visible. They wrap at 256: Bytes(3, 254) gives 254,
// 255, 0.
std::vector<uint8_t> Bytes(size_t n, uint8_t start = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
    return v;
}

TEST(Prevector, InlineUpToNWithSizeWordEqualToSize)
{
    Script s;
    for (uint32_t i = 0; i < 36; ++i) {
        EXPECT_EQ(s.size_word(), i);
        EXPECT_EQ(s.capacity(), 36u);
        s.push_back(uint8_t(i));
    }
    EXPECT_EQ(s.size_word(), 36u);
    EXPECT_EQ(s.allocated_memory(), 0u);

    // One more byte leaves the inline form: 37 + 37/2 = 55, size word 37 + 37.
    s.push_back(36);
    EXPECT_EQ(s.size(), 37u);
    EXPECT_EQ(s.capacity(), 55u);
    EXPECT_EQ(s.size_word(), 74u);
    // The 36 inline bytes must survive the move into the heap block.
    for (uint32_t i = 0; i < 37; ++i) EXPECT_EQ(s[i], i);
}

TEST(Prevector, ResizeCopyShrinkAndAssignKeepTheDocumentedForms)
{
    Script s;
    // resize allocates exactly what is asked, 40 and not 40 + 40/2 = 60.
    s.resize(40);
    EXPECT_EQ(s.capacity(), 40u);
    EXPECT_EQ(s.size_word(), 77u);
    for (uint8_t b : s) EXPECT_EQ(b, 0);

    // Shrinking below N keeps the heap block, so the word is 10 + 37 = 47.
    s.resize(10);
    EXPECT_EQ(s.capacity(), 40u);
    EXPECT_EQ(s.size_word(), 47u);

    // A copy picks its form from the size alone: 10 bytes fit inline. Equality compares contents,
    // so words 10 and 47 still match.
    const Script copy{s};
    EXPECT_EQ(copy.size_word(), 10u);
    EXPECT_EQ(copy, s);

    s.clear();
    EXPECT_EQ(s.size_word(), 37u); // an empty heap-held vector
    EXPECT_EQ(s.capacity(), 40u);

    const auto five = Bytes(5);
    s.assign(five.begin(), five.end());
    EXPECT_EQ(s.size_word(), 37u + 5u);
    EXPECT_EQ(s.capacity(), 40u);

    s.shrink_to_fit();
    EXPECT_EQ(s.size_word(), 5u);
    EXPECT_EQ(s.capacity(), 36u);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), five.begin(), five.end()));
}

TEST(Prevector, ExactGrowthForRangeConstructionAndCopy)
{
    const auto addr = Bytes(32);
    // 32 bytes exceed the 16 inline ones; growth by half would give 48 here.
    AddrBytes a(addr.begin(), addr.end());
    EXPECT_EQ(a.capacity(), 32u);
    EXPECT_EQ(a.size_word(), 17u + 32u);

    AddrBytes b;
    b.assign(addr.begin(), addr.end());
    EXPECT_EQ(b.capacity(), 32u);

    AddrBytes c{b};
    EXPECT_EQ(c.capacity(), 32u);

    AddrBytes d;
    d = c;
    EXPECT_EQ(d.capacity(), 32u);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), addr.begin(), addr.end()));
}

TEST(Prevector, MoveTakesTheBlockAndLeavesSourceEmptyInline)
{
    const auto big = Bytes(50);
    Script heap(big.begin(), big.end());
    // The same address after each move shows that the block was handed over, not copied.
    const uint8_t* block = heap.data();

    Script moved{std::move(heap)};
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(heap.size_word(), 0u); // NOLINT(bugprone-use-after-move)

    Script target(big.begin(), big.end()); // its own block must be freed (the sanitizer checks)
    target = std::move(moved);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(moved.size_word(), 0u); // NOLINT(bugprone-use-after-move)

    // An inline source has no block to give, so the target must drop its own and return to the
    // inline form.
    Script small{1, 2, 3};
    target = std::move(small);
    EXPECT_EQ(target.size_word(), 3u);
    EXPECT_EQ(target.capacity(), 36u);
}

TEST(Prevector, OrderIsBySizeThenUnsignedBytes)
{
    // Size decides first; a plain lexicographic order would put 0xff after 0x00.
    EXPECT_LT((Script{0xff, 0xff}), (Script{0x00, 0x00, 0x00}));
    EXPECT_FALSE((Script{0x00, 0x00, 0x00}) < (Script{0xff, 0xff}));
    // As signed bytes 0x80 would be -128 and sort before 0x7f.
    EXPECT_LT((Script{0x01, 0x7f}), (Script{0x01, 0x80}));
    EXPECT_FALSE((Script{1, 2}) < (Script{1, 2}));
    EXPECT_EQ((Script{1, 2}), (Script{1, 2}));
    EXPECT_NE((Script{1, 2}), (Script{1, 2, 3}));
}

TEST(Prevector, InsertRangeInTheMiddleMovesTheTail)
{
    Script s{1, 2, 3, 4};
    const std::vector<uint8_t> mid{9, 8, 7};
    s.insert(s.begin() + 1, mid.begin(), mid.end());
    EXPECT_EQ(s, (Script{1, 9, 8, 7, 2, 3, 4}));

    // Crossing N by a range insert grows to S + S/2 from the new size.
    const auto more = Bytes(33);
    s.insert(s.begin() + 2, more.begin(), more.end());
    EXPECT_EQ(s.size(), 40u);
    EXPECT_EQ(s.capacity(), 60u);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 9);
    EXPECT_EQ(s[2], 1);
    // The 33 new bytes fill indexes 2 to 34, so the old tail 8, 7, 2, 3, 4 starts at 35.
    EXPECT_EQ(s[35], 8);
    EXPECT_EQ(s[39], 4);
}

// Random operations against std::vector, checking content after each step.
TEST(Prevector, BehavesLikeVectorUnderRandomOperations)
{
    const unsigned seed = 20240601;
    std::mt19937 rng(seed);
    Script p;
    std::vector<uint8_t> v;
    for (int step = 0; step < 20000; ++step) {
        const int op = int(rng() % 9);
        const uint8_t val = uint8_t(rng());
        switch (op) {
        case 0: p.push_back(val); v.push_back(val); break;
        case 1: if (!v.empty()) { p.pop_back(); v.pop_back(); } break;
        // The position may equal the size, which inserts at the end; erase below must stay under
        // it.
        case 2: { const size_t pos = v.empty() ? 0 : rng() % (v.size() + 1);
                  p.insert(p.begin() + pos, val); v.insert(v.begin() + pos, val); break; }
        // Sizes 0 to 79 cross the inline limit of 36 in both directions.
        case 3: { const size_t n = rng() % 80; p.resize(uint32_t(n)); v.resize(n); break; }
        case 4: if (!v.empty()) { const size_t pos = rng() % v.size();
                  p.erase(p.begin() + pos); v.erase(v.begin() + pos); } break;
        case 5: { const auto r = Bytes(rng() % 20, val); const size_t pos = v.empty() ? 0 : rng() % (v.size() + 1);
                  p.insert(p.begin() + pos, r.begin(), r.end()); v.insert(v.begin() + pos, r.begin(), r.end()); break; }
        case 6: p.shrink_to_fit(); break;
        // Copying and moving back lets the size choose the form again, while the contents must not
        // change.
        case 7: { Script c{p}; p = std::move(c); break; }
        case 8: if (rng() % 10 == 0) { p.clear(); v.clear(); } break;
        }
        // ASSERT stops at the first difference, as later steps would only build on it.
        ASSERT_EQ(p.size(), v.size()) << "seed " << seed << " step " << step;
        ASSERT_TRUE(std::equal(p.begin(), p.end(), v.begin(), v.end())) << "seed " << seed << " step " << step;
        ASSERT_GE(p.capacity(), p.size());
    }
}

} // namespace
