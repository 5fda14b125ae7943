// The pieces of the block statistics and UTXO commands: the hash-type argument, the truncated median, the fee-rate
// percentiles by weight, and the schema of a block's inputs with their spent outputs.

#include <rpc/blockchain.h>

#include <json/json_value.h>
#include <kernel/coinstats.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(BlockchainHashType, ExactNamesOnly)
{
    EXPECT_EQ(ParseCoinStatsHashKind("hash_serialized_3"), CoinStatsHashKind::Serialized);
    EXPECT_EQ(ParseCoinStatsHashKind("muhash"), CoinStatsHashKind::MuHash);
    EXPECT_EQ(ParseCoinStatsHashKind("none"), CoinStatsHashKind::None);
    for (const char* text : {"MuHash", "", "hash_serialized_2", "none "}) {
        const JsonValue error{rpc_test::ThrownError([&] { ParseCoinStatsHashKind(text); })};
        EXPECT_EQ(error.WriteJson(), R"({"code":-8,"message":"')" + std::string{text} + R"(' is not a valid hash_type"})");
    }
}

TEST(BlockchainMedian, TruncatedTowardZero)
{
    const struct {
        std::vector<int64_t> values;
        int64_t median;
    } cases[]{
        {{5}, 5}, {{1, 4}, 2}, {{3, 1, 2}, 2}, {{}, 0}, {{-1, -2}, -1}, {{10, 0, 7, 3}, 5},
    };
    for (auto c : cases) EXPECT_EQ(TruncatedMedian(c.values), c.median);
}

TEST(BlockchainFeeratePercentiles, ByCumulativeWeight)
{
    using Results = std::array<CAmount, FEERATE_PERCENTILE_COUNT>;
    const struct {
        std::vector<FeeRateWeight> scores;
        int64_t total_weight;
        Results results;
    } cases[]{
        {{{7, 100}}, 100, {7, 7, 7, 7, 7}},
        // Given out of order: sorted by fee rate first.
        {{{10, 10}, {9, 10}, {8, 10}, {7, 10}, {6, 10}, {5, 10}, {4, 10}, {3, 10}, {2, 10}, {1, 10}},
         100,
         {1, 3, 5, 8, 9}},
        // Weight beyond the scores' own: the upper percentiles take the highest fee rate.
        {{{1, 10}, {2, 10}}, 100, {1, 2, 2, 2, 2}},
        // Equal fee rates order by weight; a heavy transaction covers several percentiles.
        {{{4, 80}, {2, 5}, {2, 15}}, 100, {2, 4, 4, 4, 4}},
    };
    for (auto c : cases) {
        Results results{};
        FeeratePercentilesByWeight(results, c.scores, c.total_weight);
        EXPECT_EQ(results, c.results);
    }
    Results untouched{1, 2, 3, 4, 5};
    std::vector<FeeRateWeight> none;
    FeeratePercentilesByWeight(untouched, none, 100);
    EXPECT_EQ(untouched, (Results{1, 2, 3, 4, 5}));
}

TEST(BlockchainPrevoutDoc, AnyInputConforms)
{
    const RPCResult& doc{BlockVinPrevoutResultDoc()};
    EXPECT_EQ(&doc, &BlockVinPrevoutResultDoc()); // built once
    EXPECT_EQ(doc.m_key, "vin");
    JsonValue inputs;
    ASSERT_TRUE(inputs.ParseJson(R"([{"txid":"00","vout":0},{"coinbase":"00","prevout":{"generated":true}}])"));
    EXPECT_TRUE(doc.CheckResultShape(inputs).IsTrue());
    const RPCResult& prevout{doc.m_inner.at(0).m_inner.at(1)};
    EXPECT_EQ(prevout.m_key, "prevout");
    std::vector<std::string> members;
    for (const RPCResult& member : prevout.m_inner) members.push_back(member.m_key);
    EXPECT_EQ(members, (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_EQ(prevout.m_inner[2].m_description, "The value in COIN");
    EXPECT_EQ(prevout.m_inner[3].m_inner.size(), 5u);
}

} // namespace
