#include <node/miner.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <util/check.h>
#include <util/time.h>

#include <validation/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace {

using node::BlockAssembler;
using node::BlockAssemblySettings;
using node::Clamped;

std::string ClampFailure(const BlockAssemblySettings& settings)
{
    try {
        Clamped(settings);
    } catch (const NonFatalCheckError& e) {
        return e.what();
    }
    return "";
}

TEST(BlockAssemblySettingsTest, DefaultsPassClampedUnchanged)
{
    const BlockAssemblySettings settings{Clamped(BlockAssemblySettings{})};
    EXPECT_EQ(settings.block_reserved_size, 1000u);
    EXPECT_EQ(settings.block_reserved_weight, 8000u);
    EXPECT_EQ(settings.nBlockMaxWeight, 2'400'000u);
    EXPECT_EQ(settings.nBlockMaxSize, 87'841'638'446'235u);
    EXPECT_EQ(settings.coinbase_script.size(), 22u);
    EXPECT_EQ(settings.coinbase_script[0], OP_0);
    EXPECT_EQ(settings.coinbase_script[1], 0x14);
}

TEST(BlockAssemblySettingsTest, ClampedChecksReservedAmountsAgainstCeilings)
{
    struct Row {
        uint64_t reserved_weight;
        uint64_t sigops;
        uint64_t max_weight;
        const char* failure; // empty: passes
    };
    const Row rows[]{
        {1999, 400, 2'400'000, "options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT"},
        {2000, 400, 2'400'000, ""},
        {87'841'638'446'236, 400, 2'400'000, "options.block_reserved_weight <= weight_ceiling"},
        {8000, 1'756'832'768'925, 2'400'000, "options.coinbase_output_max_additional_sigops"},
        {8000, 1'756'832'768'924, 2'400'000, ""},
        {8000, 400, 87'841'638'446'236, "options.nBlockMaxWeight <= weight_ceiling"},
    };
    for (const Row& row : rows) {
        BlockAssemblySettings settings;
        settings.block_reserved_weight = row.reserved_weight;
        settings.coinbase_output_max_additional_sigops = row.sigops;
        settings.nBlockMaxWeight = row.max_weight;
        const std::string failure{ClampFailure(settings)};
        if (*row.failure == '\0') {
            EXPECT_EQ(failure, "") << row.reserved_weight;
        } else {
            EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
            EXPECT_NE(failure.find("Clamped"), std::string::npos) << failure;
        }
    }
}

TEST(BlockAssemblySettingsTest, ClampedRaisesMaximaToReservedAmounts)
{
    BlockAssemblySettings settings;
    settings.nBlockMaxWeight = 5000;
    settings.nBlockMaxSize = 10;
    const BlockAssemblySettings clamped{Clamped(settings)};
    EXPECT_EQ(clamped.nBlockMaxWeight, 8000u);
    EXPECT_EQ(clamped.nBlockMaxSize, 1000u);
}

TEST(BlockAssemblySettingsTest, OptionsOverlayInOrder)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> options;
        uint64_t weight;
        uint64_t size;
        CAmount min_fee_per_kvb;
    };
    const uint64_t ceiling{87'841'638'446'235};
    const Row rows[]{
        {{}, 2'400'000, ceiling, 0},
        {{{"-blockmaxweight", "4000000"}}, 4'000'000, ceiling, 0},
        {{{"-blockmaxsize", "500000"}}, 2'400'000, 500'000, 0},
        {{{"-blockmaxsize", "500000"}, {"-blockmaxweight", "4000000"}}, 4'000'000, 500'000, 0},
        {{{"-blockmintxfee", "0.00001"}}, 2'400'000, ceiling, 1000},
        {{{"-blockmintxfee", "abc"}}, 2'400'000, ceiling, 0},
    };
    for (const Row& row : rows) {
        ArgsManager args;
        for (const auto& [name, value] : row.options) args.OverrideOption(name, value);
        BlockAssemblySettings settings;
        node::ApplyBlockAssemblerArgs(args, settings);
        EXPECT_EQ(settings.nBlockMaxWeight, row.weight);
        EXPECT_EQ(settings.nBlockMaxSize, row.size);
        EXPECT_EQ(settings.block_min_fee_rate.GetFeePerK(), row.min_fee_per_kvb);
    }
    ArgsManager args;
    args.OverrideOption("-blockmaxweight", "3000000");
    args.OverrideOption("-blockreservedweight", "1999");
    args.OverrideOption("-printpriority", "1");
    BlockAssemblySettings settings;
    settings.nBlockMaxSize = 500'000; // a weight option lifts a size limit set before
    node::ApplyBlockAssemblerArgs(args, settings);
    EXPECT_EQ(settings.nBlockMaxSize, ceiling);
    EXPECT_EQ(settings.block_reserved_weight, 1999u);
    EXPECT_TRUE(settings.log_priority);
}

TEST(BlockTimeTest, MinimumTimeOnFirstBlockOfIntervalFollowsParentTime)
{
    // Eleven entries with times 1000, 1010, ...; the parent's median past time is 1050.
    std::vector<CBlockIndex> entries(11);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].nHeight = int32_t(i);
        entries[i].nTime = uint32_t(1000 + 10 * i);
        if (i > 0) entries[i].pprev = &entries[i - 1];
    }
    CBlockIndex& parent{entries.back()};
    ASSERT_EQ(parent.GetMedianPastTime(), 1050);
    EXPECT_EQ(node::GetMinimumBlockTime(&parent, 5), 1051); // height 11 starts no interval
    EXPECT_EQ(node::GetMinimumBlockTime(&parent, 11), 1051); // 1100 - 600 is earlier
    parent.nTime = 1050 + 1 + 700;
    EXPECT_EQ(node::GetMinimumBlockTime(&parent, 11), 1751 - 600);
    EXPECT_EQ(node::GetMinimumBlockTime(&parent, 0), 1051); // no interval: no first block
}

/** The mempool fixture with an assembler at hand; the priority area is off unless a test turns it on. */
class MinerTest : public mempool_accept::MempoolAcceptTest
{
protected:
    MinerTest() { SetPriorityArea(0); }
    ~MinerTest() override
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("blockprioritysize"); });
    }

    static void SetPriorityArea(int64_t bytes) { g_args_manager.OverrideOption("-blockprioritysize", bytes); }

    std::shared_ptr<node::CBlockTemplate> Create(BlockAssemblySettings settings = {})
    {
        settings.coinbase_script = m_key.Script();
        BlockAssembler assembler{Active(), m_pool.get(), settings, m_node};
        return assembler.CreateNewBlock();
    }

    /** Submits a spend and asserts that the pool took it. */
    CTransactionRef Add(const CMutableTransaction& mtx)
    {
        const MempoolAcceptResult result{Submit(mtx)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(result);
        return MakeTransactionRef(mtx);
    }

    /** Position of the transaction in the block, or -1. */
    static int Position(const CBlock& block, const CTransactionRef& tx)
    {
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            if (block.vtx[i]->GetHash() == tx->GetHash()) return int(i);
        }
        return -1;
    }

    /** Sets the modified fee of a pool entry to exactly fee. */
    void SetModifiedFee(const CTransactionRef& tx, CAmount fee)
    {
        const CTxMemPoolEntry* entry{m_pool->GetEntry(tx->GetHash())};
        ASSERT_NE(entry, nullptr);
        m_pool->PrioritiseTransaction(tx->GetHash(), 0.0, fee - entry->GetModFee());
    }

    int64_t VirtualSize(const CTransactionRef& tx)
    {
        std::lock_guard lock{m_pool->cs_mempool};
        return m_pool->GetEntry(tx->GetHash())->GetTxSize();
    }

    /** Mines the template and hands it to validation. */
    bool Mine(node::CBlockTemplate& tmpl)
    {
        auto block{std::make_shared<CBlock>(tmpl.block)};
        block->hashMerkleRoot = ComputeBlockMerkleRoot(*block);
        if (!GrindHeaderNonce(*block, m_params->GetConsensus())) return false;
        bool new_block{false};
        return m_chainman->ProcessNewBlock(block, true, true, &new_block) && new_block;
    }

    node::NodeContext m_node;
};

TEST_F(MinerTest, EmptyPoolGivesCoinbaseOnlyBlockPayingSubsidy)
{
    BlockAssemblySettings settings;
    settings.include_mempool = false;
    Add(Pay(Mature(1), 10'000, m_other)); // ignored without the mempool
    const auto tmpl{Create(settings)};
    ASSERT_EQ(tmpl->block.vtx.size(), 1u);
    const CTransaction& coinbase{*tmpl->block.vtx[0]};
    EXPECT_EQ(coinbase.vout[0].nValue, BlockSubsidyForHeight(HEIGHT + 1, m_params->GetConsensus()));
    EXPECT_EQ(coinbase.vout[0].scriptPubKey, m_key.Script());
    EXPECT_EQ(coinbase.vin[0].scriptSig, BuildScriptFrom(int64_t{HEIGHT + 1}, OP_0));
    EXPECT_EQ(BlockAssembler::m_last_assembled_tx_count, 0);
    EXPECT_TRUE(tmpl->package_fee_rates.empty());
    EXPECT_TRUE(tmpl->tx_priorities.empty());
    EXPECT_EQ(tmpl->tx_fees, std::vector<CAmount>{0});
    EXPECT_FALSE(tmpl->coinbase_commitment.empty());
}

TEST_F(MinerTest, TemplateOfSignedSpendsIsAcceptedForEveryKind)
{
    for (uint8_t kind = 0; kind < 4; ++kind) {
        const auto [parent, child] = ParentAndChild(Mature(1 + kind), 20'000, 30'000);
        const CTransactionRef p{Add(parent)}, c{Add(child)};
        BlockAssemblySettings settings;
        settings.work_kind = kind;
        const auto tmpl{Create(settings)};
        const CBlock& block{tmpl->block};
        EXPECT_TRUE(block.is_v2);
        EXPECT_EQ((uint32_t(block.nVersion) >> 8) & 3, kind);
        ASSERT_EQ(block.vtx.size(), 3u);
        EXPECT_EQ(Position(block, p), 1); // a parent before its child
        EXPECT_EQ(Position(block, c), 2);
        EXPECT_EQ(tmpl->tx_fees, (std::vector<CAmount>{-50'000, 20'000, 30'000}));
        EXPECT_EQ(block.vtx[0]->vout[0].nValue,
                  50'000 + BlockSubsidyForHeight(Active().m_chain.Height() + 1, m_params->GetConsensus()));
        EXPECT_EQ(block.txcount, 3u);
        EXPECT_EQ(block.committed_height, Active().m_chain.Height() + 1);
        ASSERT_TRUE(Mine(*tmpl)) << int(kind);
        EXPECT_EQ(m_pool->size(), 0u);
    }
}

TEST_F(MinerTest, InvalidTemplateThrowsTestBlockValidityFailure)
{
    BlockAssemblySettings settings;
    settings.coinbase_script = BuildScriptFrom(OP_1); // no payable output script
    BlockAssembler bad{Active(), m_pool.get(), settings, m_node};
    try {
        bad.CreateNewBlock();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("CreateNewBlock: TestBlockValidity failed: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(BlockAssembler::m_last_assembled_tx_count, 0); // the figures are updated all the same
}

TEST_F(MinerTest, TestPackageFailsExactlyAtWeightLimit)
{
    BlockAssembler assembler{Active(), m_pool.get(), BlockAssemblySettings{}, m_node};
    assembler.ResetBlock();
    assembler.nBlockWeightLimit = 100'000;
    assembler.nBlockWeightUsed = 8000;
    EXPECT_FALSE(assembler.TestPackage(23'000, 0)); // 8000 + 92000 reaches the limit
    assembler.nBlockWeightUsed = 7999;
    EXPECT_TRUE(assembler.TestPackage(23'000, 0));
    // The sigop cap follows the weight limit: 100000 / 50.
    assembler.nBlockSigOpsCost = 1999;
    EXPECT_FALSE(assembler.TestPackage(1, 1));
    EXPECT_TRUE(assembler.TestPackage(1, 0));
}

TEST_F(MinerTest, PackageNeedsATwelfthOfItsSizeInFees)
{
    const CTransactionRef tx{Add(Pay(Mature(1), 10'000, m_other))};
    const int64_t vsize{VirtualSize(tx)};
    SetModifiedFee(tx, vsize / 12);
    auto tmpl{Create()};
    ASSERT_EQ(tmpl->block.vtx.size(), 2u);
    ASSERT_EQ(tmpl->package_fee_rates.size(), 1u);
    EXPECT_EQ(tmpl->package_fee_rates[0], FeeFrac(vsize / 12, int32_t(vsize)));
    EXPECT_EQ(tmpl->tx_fees[1], 10'000); // the base fee, not the modified one
    SetModifiedFee(tx, vsize / 12 - 1);
    tmpl = Create();
    EXPECT_EQ(tmpl->block.vtx.size(), 1u);
}

TEST_F(MinerTest, MinimumFeeRateEndsSelection)
{
    const CTransactionRef tx{Add(Pay(Mature(1), 10'000, m_other))};
    const int64_t vsize{VirtualSize(tx)};
    BlockAssemblySettings settings;
    settings.block_min_fee_rate = CFeeRate{10'000 * 1000 / vsize};
    EXPECT_EQ(Create(settings)->block.vtx.size(), 2u);
    settings.block_min_fee_rate = CFeeRate{10'000 * 1000 / vsize + 20};
    EXPECT_EQ(Create(settings)->block.vtx.size(), 1u);
}

TEST_F(MinerTest, ChildPaysForParentAndPackagesGoByScore)
{
    // A low-fee parent with a rich child outbids a lone transaction of middling rate.
    const auto [parent, child] = ParentAndChild(Mature(1), 1000, 200'000);
    const CTransactionRef p{Add(parent)}, c{Add(child)};
    const CTransactionRef lone{Add(Pay(Mature(2), 50'000, m_other))};
    const auto tmpl{Create()};
    ASSERT_EQ(tmpl->block.vtx.size(), 4u);
    EXPECT_EQ(Position(tmpl->block, p), 1);
    EXPECT_EQ(Position(tmpl->block, c), 2);
    EXPECT_EQ(Position(tmpl->block, lone), 3);
    ASSERT_EQ(tmpl->package_fee_rates.size(), 2u);
    EXPECT_EQ(tmpl->package_fee_rates[0].fee, 201'000);
}

TEST_F(MinerTest, WeightLimitKeepsPackagesOut)
{
    const CTransactionRef tx{Add(Pay(Mature(1), 10'000, m_other))};
    BlockAssemblySettings settings;
    settings.coinbase_output_max_additional_sigops = 0; // the sigop cap follows the small weight limit
    settings.nBlockMaxWeight = 5000; // raised to the reserved 8000: nothing fits
    EXPECT_EQ(Create(settings)->block.vtx.size(), 1u);
    settings.nBlockMaxWeight = 8000 + 4 * uint64_t(VirtualSize(tx)) + 1;
    EXPECT_EQ(Create(settings)->block.vtx.size(), 2u);
}

TEST_F(MinerTest, SizeLimitTurnsOnSizeAccounting)
{
    const CTransactionRef a{Add(Pay(Mature(1), 20'000, m_other))}, b{Add(Pay(Mature(2), 10'000, m_other))};
    EXPECT_EQ(Create()->block.vtx.size(), 3u);
    EXPECT_FALSE(BlockAssembler::m_last_assembled_size); // no size limit: sizes are not counted

    BlockAssemblySettings settings;
    settings.nBlockMaxSize = 1000 + a->SerializedSizeWithWitness() + 1; // room for one of the two
    const auto tmpl{Create(settings)};
    ASSERT_EQ(tmpl->block.vtx.size(), 2u);
    EXPECT_EQ(Position(tmpl->block, a), 1); // the better fee rate first
    EXPECT_EQ(BlockAssembler::m_last_assembled_size, int64_t{1000 + a->SerializedSizeWithWitness()});
    EXPECT_EQ(BlockAssembler::m_last_assembled_weight, int64_t{8000 + GetTransactionWeight(*a)});
}

TEST_F(MinerTest, BlockTimeIsRaisedToTheMinimumButNeverLowered)
{
    std::lock_guard lock{cs_main};
    const CBlockIndex* tip{Active().m_chain.Tip()};
    const Consensus::Params& consensus{m_params->GetConsensus()};
    CBlockHeader header;
    header.nTime = uint32_t(GetTimeSeconds() + 7200);
    const uint32_t bits{header.nBits};
    EXPECT_LT(node::UpdateBlockTime(&header, consensus, tip), 0);
    EXPECT_EQ(int64_t{header.nTime}, GetTimeSeconds() + 7200);
    if (!consensus.fAllowMinDifficultyBlocks) {
        EXPECT_EQ(header.nBits, bits);
    }
    header.nTime = 0;
    EXPECT_GT(node::UpdateBlockTime(&header, consensus, tip), 0);
    EXPECT_GE(int64_t{header.nTime}, tip->GetMedianPastTime() + 1);
}

TEST_F(MinerTest, SaturatedPackageFeesDoNotWrapWhenAParentIsTaken)
{
    // The child of two parents, it and the second parent prioritised down to the negative limit: the child's
    // package fees stay saturated there. Taking the first parent must keep them there; wrapping would turn them
    // into a huge positive value and pull the child and its second parent into the block.
    const CTransactionRef p1{Add(Pay(Mature(1), 10'000, m_key))}, p2{Add(Pay(Mature(2), 10'000, m_key))};
    const CTransactionRef c{Add(SignedSpend({OutputOf(*p1, 0, m_key), OutputOf(*p2, 0, m_key)}, m_other, 10'000))};
    m_pool->PrioritiseTransaction(p2->GetHash(), 0.0, std::numeric_limits<CAmount>::min());
    m_pool->PrioritiseTransaction(c->GetHash(), 0.0, std::numeric_limits<CAmount>::min());
    ASSERT_EQ(m_pool->GetEntry(c->GetHash())->GetModFeesWithAncestors(), std::numeric_limits<CAmount>::min());
    const auto tmpl{Create()};
    EXPECT_EQ(Position(tmpl->block, p1), 1);
    EXPECT_EQ(Position(tmpl->block, p2), -1);
    EXPECT_EQ(Position(tmpl->block, c), -1);
}

TEST_F(MinerTest, PriorityAreaTakesByPriorityAndEndsAtFreeThreshold)
{
    SetPriorityArea(DEFAULT_PRIORITY_AREA_BYTES);
    // Priorities a > b > c > d, fee rates in the opposite order; b sits exactly at the free threshold.
    const CTransactionRef a{Add(Pay(Mature(1), 5'000, m_other))}, b{Add(Pay(Mature(2), 6'000, m_other))},
        c{Add(Pay(Mature(3), 7'000, m_other))}, d{Add(Pay(Mature(4), 90'000, m_other))};
    const int32_t height{Active().m_chain.Height() + 1};
    const auto set_priority = [&](const CTransactionRef& tx, double target) {
        const double base{m_pool->GetEntry(tx->GetHash())->PriorityAtHeight(height)};
        double delta{target - base};
        while (base + delta > target) delta = std::nextafter(delta, -INFINITY);
        m_pool->PrioritiseTransaction(tx->GetHash(), delta, 0);
    };
    set_priority(a, 4 * FREE_PRIORITY_THRESHOLD);
    set_priority(c, FREE_PRIORITY_THRESHOLD / 2);
    set_priority(d, FREE_PRIORITY_THRESHOLD / 4);

    set_priority(b, FREE_PRIORITY_THRESHOLD + 1000);
    auto tmpl{Create()};
    EXPECT_EQ(Position(tmpl->block, a), 1);
    EXPECT_EQ(Position(tmpl->block, b), 2);
    EXPECT_EQ(Position(tmpl->block, c), 3); // the area went on past b and ended at c
    EXPECT_EQ(Position(tmpl->block, d), 4);
    EXPECT_EQ(tmpl->package_fee_rates.size(), 1u);

    m_pool->ClearDeltas(b->GetHash());
    set_priority(b, FREE_PRIORITY_THRESHOLD);
    BlockAssemblySettings settings;
    settings.log_priority = true;
    tmpl = Create(settings);
    EXPECT_EQ(Position(tmpl->block, a), 1);
    EXPECT_EQ(Position(tmpl->block, b), 2);
    EXPECT_EQ(Position(tmpl->block, d), 3); // the area ended at b; the fee rates order the rest
    EXPECT_EQ(Position(tmpl->block, c), 4);
    ASSERT_EQ(tmpl->tx_priorities.size(), tmpl->block.vtx.size());
    EXPECT_EQ(tmpl->tx_priorities[0], -1.0);
    EXPECT_LE(tmpl->tx_priorities[2], FREE_PRIORITY_THRESHOLD);
    EXPECT_EQ(tmpl->package_fee_rates.size(), 2u);
}

TEST_F(MinerTest, PriorityAreaHoldsChildBackUntilItsParentIsPlaced)
{
    SetPriorityArea(DEFAULT_PRIORITY_AREA_BYTES);
    const auto [parent, child] = ParentAndChild(Mature(1), 5'000, 5'000);
    const CTransactionRef p{Add(parent)}, c{Add(child)};
    const CTransactionRef other{Add(Pay(Mature(2), 5'000, m_other))};
    // The child is highest and the parent lowest; the child has to wait for the parent.
    m_pool->PrioritiseTransaction(c->GetHash(), 1e15, 0);
    m_pool->PrioritiseTransaction(other->GetHash(), 1e14, 0);
    const auto tmpl{Create()};
    EXPECT_EQ(Position(tmpl->block, other), 1);
    EXPECT_EQ(Position(tmpl->block, p), 2);
    EXPECT_EQ(Position(tmpl->block, c), 3);
    EXPECT_TRUE(tmpl->package_fee_rates.empty());
}

} // namespace
