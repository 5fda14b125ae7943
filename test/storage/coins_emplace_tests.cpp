#include <coins.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

COutPoint EmplaceOutpoint(uint8_t id, uint32_t n)
{
    uint256 hash;
    hash.data()[0] = id;
    return COutPoint{Txid::FromUint256(hash), n};
}

// Bulk loading inserts without looking first. An outpoint that comes twice keeps its first coin, and the memory use
// stays that of the coins really held: a drifting count would flush a loading cache too early (or too late).
TEST(EmplaceCoinUnchecked, ARepeatedOutpointKeepsTheFirstCoinAndItsMemoryCount)
{
    CCoinsView empty;
    struct Case {
        size_t first_script;
        size_t second_script;
    };
    // Script sizes that live inline and on the heap, in both orders.
    for (const Case c : {Case{1, 1}, Case{1, 200}, Case{200, 1}, Case{300, 500}}) {
        SCOPED_TRACE(testing::Message() << c.first_script << " then " << c.second_script);
        CCoinsViewCache once{&empty};
        CCoinsViewCache twice{&empty};
        const auto coin{[](CAmount value, size_t script) {
            return Coin{CTxOut{value, CScript(std::vector<uint8_t>(script, 0x51))}, 7, false};
        }};
        once.EmplaceCoinUnchecked(EmplaceOutpoint(1, 0), coin(10, c.first_script));
        twice.EmplaceCoinUnchecked(EmplaceOutpoint(1, 0), coin(10, c.first_script));
        twice.EmplaceCoinUnchecked(EmplaceOutpoint(1, 0), coin(20, c.second_script));

        EXPECT_EQ(twice.MemoryUsage(), once.MemoryUsage());
        EXPECT_EQ(twice.CachedEntryCount(), 1u);
        EXPECT_EQ(twice.GetCoin(EmplaceOutpoint(1, 0))->out.nValue, 10);
        twice.CheckConsistency();
    }
}

} // namespace
