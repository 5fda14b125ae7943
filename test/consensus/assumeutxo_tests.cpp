/*
 * Checks the list of assumeutxo entries held by the chain parameters. The built-in networks must
 * have an empty list, while regtest takes its list from the options. Lookups by height and by
 * block hash then run against a list with duplicates, which shows that list order decides and that
 * a miss gives an empty optional.
 */
#include <kernel/chainparams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// Sets the first byte in memory, which uint256 prints last: Hash(10) ends in "0a" with zeros
// before it.
uint256 Hash(uint8_t last)
{
    uint256 hash;
    *hash.begin() = last;
    return hash;
}

TEST(AssumeutxoEntries, RegtestHasNoneUnlessItsOptionsGiveSome)
{
    EXPECT_TRUE(CChainParams::CreateRegtest({})->AssumeutxoEntries().empty());
    EXPECT_EQ(CChainParams::CreateRegtest({})->AssumeutxoForHeight(0), std::nullopt);
    std::vector<std::unique_ptr<const CChainParams>> built_in;
    built_in.push_back(CChainParams::CreateMain());
    built_in.push_back(CChainParams::CreateTest());
    built_in.push_back(CChainParams::CreateTestnet4());
    built_in.push_back(CChainParams::CreateSignet({}));
    for (const auto& params : built_in) EXPECT_TRUE(params->AssumeutxoEntries().empty());
}

TEST(AssumeutxoEntries, LookupsTakeTheFirstEntryThatMatches)
{
    CChainParams::RegTestOptions options;
    // Two entries share height 110 and two share a block hash: the first in list order answers.
    options.assumeutxo_entries = {
        {.height = 110, .utxo_set_hash = Hash(1), .chain_tx_count = 111, .block_hash = Hash(10)},
        {.height = 110, .utxo_set_hash = Hash(2), .chain_tx_count = 112, .block_hash = Hash(20)},
        {.height = 200, .utxo_set_hash = Hash(3), .chain_tx_count = 201, .block_hash = Hash(20)},
    };
    const auto params{CChainParams::CreateRegtest(options)};
    EXPECT_EQ(params->ListAssumeutxoHeights(), (std::vector<int32_t>{110, 110, 200}));

    // An empty chain_tx_count means that the lookup must find nothing.
    struct Case {
        std::optional<AssumeutxoEntry> found;
        std::optional<uint64_t> chain_tx_count;
    };
    // The three counts differ, so each one tells which entry answered. Hash(20) must give 112 from
    // the second entry and not 201 from the third.
    const std::vector<Case> cases{
        {params->AssumeutxoForHeight(110), 111},
        {params->AssumeutxoForHeight(200), 201},
        {params->AssumeutxoForHeight(111), std::nullopt},
        {params->AssumeutxoForBlockhash(Hash(10)), 111},
        {params->AssumeutxoForBlockhash(Hash(20)), 112},
        {params->AssumeutxoForBlockhash(Hash(30)), std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Must be fatal: the comparison below dereferences both optionals after testing just one.
        ASSERT_EQ(cases[i].found.has_value(), cases[i].chain_tx_count.has_value());
        if (cases[i].found) {
            EXPECT_EQ(cases[i].found->chain_tx_count, *cases[i].chain_tx_count);
        }
    }
}

} // namespace
