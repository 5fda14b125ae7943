#include <script/keyorigin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(KeyOriginInfo, OrdersByFingerprintThenShorterPathThenElements)
{
    const std::vector<KeyOriginInfo> sorted{
        {{0, 0, 0, 1}, {}},
        {{0, 0, 0, 1}, {5}},
        {{0, 0, 0, 1}, {0x80000000U, 0}},
        {{0, 0, 0, 1}, {0x80000000U, 1}},
        {{0, 0, 0, 2}, {}},
        {{1, 0, 0, 0}, {0}},
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j) {
            EXPECT_EQ(sorted[i] < sorted[j], i < j) << i << " " << j;
        }
    }
    // A longer path sorts after a shorter one even when its first element is smaller.
    EXPECT_TRUE((KeyOriginInfo{{}, {9}}) < (KeyOriginInfo{{}, {0, 0}}));
}

} // namespace
