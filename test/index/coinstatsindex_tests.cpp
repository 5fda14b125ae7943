/*
 * Checks the coin statistics index by comparing its stored totals with a fresh walk over the
 * coins, which does not depend on the index. The index carries running totals from block to block
 * and stores a record for each, so the tests append, reverse and reorganise blocks and then look
 * whether totals and records still agree. Some tests stop the sync and call CustomAppend and
 * ReverseBlock themselves, which requires handing over blocks in chain order. The last test reads
 * the index through the gettxoutsetinfo command.
 */
#include <index/index_fixture.h>

#include <crypto/muhash.h>
#include <node/context.h>
#include <rpc/blockchain_utxo.h>
#include <rpc/request.h>
#include <script/script.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace index_test {
namespace {

using regtest_chain::SpendingChain;

class CoinStatsIndexTest : public IndexTest
{
protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        MakeChainstate();
    }

    // Reports a missing entry or record as a test failure and returns empty statistics, so the
    // calling test goes on without dereferencing nothing.
    CCoinsStats Stats(const CoinStatsIndex& index, const uint256& hash)
    {
        const CBlockIndex* entry{Entry(hash)};
        EXPECT_NE(entry, nullptr);
        const auto stats{entry ? index.FindStats(*entry) : std::nullopt};
        EXPECT_TRUE(stats.has_value()) << hash.ToString();
        return stats.value_or(CCoinsStats{});
    }

    //! The index at the tip holds what a walk over the coins finds, and its amounts balance.
    void ExpectMatchesWalk(const CoinStatsIndex& index)
    {
        // The walk describes the coins at the current tip, so the index must have reached the tip
        // before this is called.
        const CCoinsStats walk{WalkStats()};
        const CCoinsStats stats{Stats(index, TipHash())};
        EXPECT_TRUE(stats.from_index);
        EXPECT_EQ(stats.height, walk.height);
        EXPECT_EQ(stats.hash_serialized, walk.hash_serialized);
        EXPECT_EQ(stats.output_count, walk.output_count);
        EXPECT_EQ(stats.bogo_size, walk.bogo_size);
        EXPECT_EQ(stats.total_amount, walk.total_amount);
        // Value that comes in, spent outputs and subsidy, must equal value that goes out, new
        // outputs, coinbase and unspendable amounts. For genesis alone this reads 0 + 5000000000 =
        // 0 + 0 + 5000000000. Fees need no term: they are spent value that reappears in the
        // coinbase or among the unclaimed rewards.
        EXPECT_EQ(stats.total_prevout_spent_amount + stats.total_subsidy,
                  stats.total_new_outputs_ex_coinbase_amount + stats.total_coinbase_amount +
                      stats.total_unspendable_amount);
        CAmount subsidies{0};
        for (int h = 0; h <= stats.height; ++h) subsidies += BlockSubsidyForHeight(h, m_params->GetConsensus());
        EXPECT_EQ(stats.total_subsidy, subsidies);
    }

    // Turns statistics into the stored form so that whole records compare at once. The values are
    // given by position and must follow the member order of CoinStatsRecord. A missing total
    // amount becomes -1, which no real total can equal.
    static CoinStatsRecord RecordOf(const CCoinsStats& s)
    {
        return CoinStatsRecord{s.hash_serialized, s.output_count, s.bogo_size, s.total_amount.value_or(-1),
                               s.total_subsidy, s.total_unspendable_amount, s.total_prevout_spent_amount,
                               s.total_new_outputs_ex_coinbase_amount, s.total_coinbase_amount,
                               s.total_unspendables_genesis_block, s.total_unspendables_bip30,
                               s.total_unspendables_scripts, s.total_unspendables_unclaimed_rewards};
    }

    CBlock ReadBlock(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_EQ(m_node.chainman->m_blockman.ReadBlockAtIndex(block, entry), node::ReadBackResult{});
        return block;
    }

    //! Writes the height record of `height` with its total amount off by one, as a damaged database would hold.
    void DamageHeightRecord(TestCoinStatsIndex& index, int32_t height, const uint256& hash)
    {
        CoinStatsRecord record{RecordOf(Stats(index, hash))};
        // The block hash stays right, so the record is still found and accepted as that of the
        // block; only the amount can give it away.
        record.total_amount += 1;
        const uint32_t h{uint32_t(height)};
        // The height follows the prefix in big-endian order, so height 3 gives 't' 0 0 0 3 and
        // keys sort by height in the database.
        const std::vector<uint8_t> key{'t', uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
        DataStream value;
        // The value is the block hash followed by the record; the hash tells which block holds the
        // height.
        value << hash << record;
        CDBBatch batch{index.IndexDatabase()};
        batch.PutSerialized(std::as_bytes(std::span{key}), value);
        ASSERT_TRUE(index.IndexDatabase().WriteBatch(batch));
    }

    SpendingChain m_spending{m_builder};
};

// The genesis output never enters the coin set, so the hash is that of an empty set and the counts
// stay zero, while its 5000000000 units appear as subsidy and as unspendable.
TEST_F(CoinStatsIndexTest, GenesisRecordHoldsOnlyItsSubsidyAsUnspendable)
{
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    const CCoinsStats stats{Stats(index, m_params->GenesisBlock().GetHash())};
    uint256 empty_set;
    MuHash3072{}.Finalize(empty_set);
    CoinStatsRecord expected;
    expected.muhash = empty_set;
    expected.total_subsidy = expected.total_unspendable_amount = expected.total_unspendables_genesis_block =
        5000000000;
    EXPECT_EQ(RecordOf(stats), expected);
}

TEST(CoinStatsRuleTest, UnspendableScripts)
{
    // The index leaves these outputs out of the set and counts their value as unspendable.
    struct Case {
        CScript script;
        bool unspendable;
    };
    // OP_RETURN counts only as the first opcode. By size, 10000 bytes are still spendable and
    // 10001 are not. An empty script is spendable.
    const std::vector<Case> cases{
        {CScript{}, false},
        {BuildScriptFrom(OP_RETURN), true},
        {BuildScriptFrom(OP_RETURN, std::vector<unsigned char>(40, 1)), true},
        {CScript{std::vector<uint8_t>(10000, OP_TRUE)}, false},
        {CScript{std::vector<uint8_t>(10001, OP_TRUE)}, true},
        {BuildScriptFrom(OP_TRUE, OP_RETURN), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.script.IsUnspendable(), c.unspendable) << c.script.size();
}

TEST_F(CoinStatsIndexTest, CatchUpAndFollowMatchTheCoinsOfEveryWorkKind)
{
    // Blocks of all four work kinds take turns; spends from height 101, ML-DSA outputs at height 110.
    for (const auto& block : m_spending.Extend(TipHash(), 106)) ASSERT_TRUE(Process(block));
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    ExpectMatchesWalk(index);

    // Blocks 107 to 112 arrive while the index follows, so the ML-DSA outputs at height 110 are
    // counted on that path and not during catch-up.
    for (const auto& block : m_spending.Extend(TipHash(), 6)) ASSERT_TRUE(Process(block));
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    ExpectMatchesWalk(index);
    // Without any spends the comparisons above would hold even if spending were never counted.
    EXPECT_GT(Stats(index, TipHash()).total_prevout_spent_amount, 0);
}

TEST_F(CoinStatsIndexTest, ReversingAndAppendingAgainGivesTheSameRecord)
{
    for (const auto& block : m_spending.Extend(TipHash(), 103)) ASSERT_TRUE(Process(block));
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    index.StopSync(); // the events of the next block stay away from the index
    const CBlockIndex* tip{Entry(TipHash())};
    const CoinStatsRecord before{RecordOf(Stats(index, tip->GetBlockHash()))};
    const CBlock block{ReadBlock(*tip)};
    {
        // ReverseBlock is called with cs_main held, here as in the reversal test further down.
        std::lock_guard lock{cs_main};
        // Takes the totals in memory back to height 102, from where appending the same block must
        // lead to the same record.
        ASSERT_TRUE(index.ReverseBlock(block, *tip));
    }
    ASSERT_TRUE(index.CustomAppend(kernel::BuildBlockInfo(tip, &block)));
    EXPECT_EQ(RecordOf(Stats(index, tip->GetBlockHash())), before);

    // The values in memory are those of the tip again: the next block's record agrees with the coins.
    Mine(1);
    const CBlockIndex* next{Entry(TipHash())};
    const CBlock next_block{ReadBlock(*next)};
    ASSERT_TRUE(index.CustomAppend(kernel::BuildBlockInfo(next, &next_block)));
    ExpectMatchesWalk(index);
}

TEST_F(CoinStatsIndexTest, FailedAppendLeavesTheValuesOfTheBestBlock)
{
    for (const auto& block : m_spending.Extend(TipHash(), 102)) ASSERT_TRUE(Process(block));
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    index.StopSync();
    for (const auto& block : m_spending.Extend(TipHash(), 1)) ASSERT_TRUE(Process(block));
    const CBlockIndex* next{Entry(TipHash())};
    const CBlock block{ReadBlock(*next)};

    // Claimed at a height whose parent record does not exist, the block fails after its subsidy was counted.
    interfaces::BlockInfo wrong{kernel::BuildBlockInfo(next, &block)};
    // The block at height 103 is presented as 108, and no record exists for height 107.
    wrong.height += 5;
    EXPECT_FALSE(index.CustomAppend(wrong));
    // Succeeds with correct totals only if the failed attempt was undone; otherwise the subsidy of
    // this block would be counted twice.
    ASSERT_TRUE(index.CustomAppend(kernel::BuildBlockInfo(next, &block)));
    ExpectMatchesWalk(index);
}

TEST_F(CoinStatsIndexTest, BestBlockOnALeftBranchIsRewoundAndKeepsItsRecord)
{
    Mine(3);
    const uint256 fork{TipHash()};
    const auto left{Mine(1)};
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    const CoinStatsRecord left_record{RecordOf(Stats(index, GetBlockIdentity(*left[0])))};
    // Stopped at the left block of height 4, the index learns of the reorganisation only at the
    // next SyncIndex.
    index.StopSync();

    for (const auto& block : m_builder.Extend(fork, 2)) ASSERT_TRUE(Process(block));
    // Makes sure the right branch really took over height 4; otherwise there would be nothing to
    // rewind.
    ASSERT_NE(Entry(TipHash())->GetAncestor(4), Entry(GetBlockIdentity(*left[0])));
    SyncIndex(index);
    EXPECT_EQ(LineIndex("does not connect"), -1);
    ExpectMatchesWalk(index);
    // The block taken off the chain is still answered, through its hash record.
    EXPECT_EQ(RecordOf(Stats(index, GetBlockIdentity(*left[0]))), left_record);
}

TEST_F(CoinStatsIndexTest, RecordThatDisagreesWithAReversalStopsTheNodeInOrder)
{
    Mine(3);
    const uint256 fork{TipHash()};
    const auto left{Mine(1)};
    TestCoinStatsIndex& index{MakeCoinStatsIndex()};
    SyncIndex(index);
    // Reversing the block at height 4 must arrive at the totals recorded for height 3, which are
    // now off by one.
    DamageHeightRecord(index, 3, fork);

    const CBlockIndex* left_entry{Entry(GetBlockIdentity(*left[0]))};
    {
        std::lock_guard lock{cs_main};
        // Called directly, the reversal just returns false and the exit status stays 0. Stopping
        // the node is left to the code that handles the reorganisation.
        EXPECT_FALSE(index.ReverseBlock(ReadBlock(*left_entry), *left_entry));
    }
    EXPECT_EQ(m_node.exit_status.load(), 0);

    // A reorganisation makes the index step back over the block: the disagreement stops the node.
    for (const auto& block : m_builder.Extend(fork, 2)) ASSERT_TRUE(Process(block));
    DrainEvents();
    const auto reports{Reports()};
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().find("BlockConnected: Failed to rewind index coinstatsindex to a previous chain tip"),
              std::string::npos)
        << reports.back();
    EXPECT_EQ(m_node.exit_status.load(), 1);
    EXPECT_TRUE(node::ShutdownRequested(m_node));
    EXPECT_EQ(index.Summary().best_block_height, 4) << "the index stays at its best block";
}

} // namespace
} // namespace index_test

namespace index_test {
namespace {

// The index ends at height 5 and the chain at 8. A height the index holds is answered; a later
// one, or the tip when no height is given, is refused with the syncing message.
TEST_F(CoinStatsIndexTest, StatisticsCommandServesWhatTheIndexHoldsWhileItCatchesUp)
{
    Mine(5);
    // The command looks the index up through this global, so a local one would not be seen.
    g_coin_statistics_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(m_node), 0);
    SyncIndex(*g_coin_statistics_index);
    g_coin_statistics_index->StopSync();
    Mine(3);
    // Initialised at height 5 below a tip at 8, not started: still catching up.
    ASSERT_TRUE(g_coin_statistics_index->Initialize());
    const auto run = [this](const std::string& params) {
        const RPCHelpMan command{gettxoutsetinfo()};
        JSONRPCRequest request{rpc_test::Request(command.m_name, params)};
        request.context = &m_node;
        return command.HandleRequest(request);
    };
    const JsonValue at5{run("[\"muhash\", 5]")};
    EXPECT_EQ(at5["height"].AsInt<int64_t>(), 5);
    EXPECT_TRUE(at5.HasKey("block_info"));
    const std::string syncing{"-32603 Unable to get data because coinstatsindex is still syncing. Current height: 5"};
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { run("[\"muhash\", 6]"); }), syncing);
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { run("[\"none\"]"); }), syncing);
    // The serialized hash walks the coins, yet the index being behind refuses it, as long as the index may be used.
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { run("[]"); }), syncing);
    // The third argument turns the index off, so the coins are walked and the answer is for the
    // tip at height 8.
    EXPECT_EQ(run("[\"muhash\", null, false]")["height"].AsInt<int64_t>(), 8);
    g_coin_statistics_index->StopSync();
    // The global would outlive the fixture, so the index is destroyed here while its node still
    // exists.
    g_coin_statistics_index.reset();
}

} // namespace
} // namespace index_test
