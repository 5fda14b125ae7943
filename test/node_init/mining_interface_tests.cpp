// The mining interface: the tip wait on the kernel notifications, templates and their submission.

#include <interfaces/mining.h>

#include <node_init/node_interfaces_fixture.h>

#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <script/script.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using interfaces::BlockRef;
using iface_test::BlockPtr;
using iface_test::NodeInterfacesTest;

// Runs the mining interface against an in-process node, covering the wait for a tip change,
// template creation, the witness commitment lookup and solution submission. Waits that may block
// run on a second thread through std::async, so the test thread can see that they are still
// pending and then release them with a block, the genesis activation or a shutdown request. The
// tests build the chainstate themselves, with or without an active tip, after the fixture has made
// the interface. The submission tests share one template whose solution is known beforehand.
constexpr uint256 MINING_TEST_OTHER_HASH{"4343434343434343434343434343434343434343434343434343434343434343"};

class MiningTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        // The interface is given m_node before the test calls MakeChainstate, so its methods have
        // to work with components that are added to the node later.
        m_mining = interfaces::MakeMining(m_node);
    }
    // The option is set on the node so that one test can ask for the opposite in its own settings
    // and see which side wins.
    std::vector<std::string> ExtraArgs() override { return {"-printpriority=1"}; }

    std::unique_ptr<interfaces::Mining> m_mining;
};

TEST_F(MiningTest, TipWaitReturnsAtOnceForAnotherHashOrNoTime)
{
    MakeChainstate();
    Mine(2);
    const BlockRef tip{TipHash(), 2};
    EXPECT_EQ(m_mining->getTip(), tip);
    EXPECT_TRUE(m_mining->isTestChain());
    EXPECT_EQ(m_mining->context(), &m_node);

    struct Case {
        const char* name;
        uint256 current;
        double timeout_ms;
    };
    // Each row has to end the wait without a new block. The first does so because the tip already
    // differs from the given hash: 1e9 ms is more than eleven days, so an answer within 20 seconds
    // cannot be the timeout. The others pass the current tip, where a zero, negative or NaN
    // timeout leaves no time to wait.
    const Case cases[]{
        {"another hash, long timeout", MINING_TEST_OTHER_HASH, 1e9},
        {"the tip, no time", tip.hash, 0},
        {"the tip, a negative timeout", tip.hash, -5},
        {"the tip, NaN", tip.hash, std::nan("")},
        {"the tip, minus infinity", tip.hash, -std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures c by reference, which is sound because the future's destructor waits
        // for the task before the loop moves on to the next case.
        auto wait{std::async(std::launch::async, [&] { return m_mining->waitForTipChange(c.current, c.timeout_ms); })};
        ASSERT_EQ(wait.wait_for(std::chrono::seconds{20}), std::future_status::ready);
        EXPECT_EQ(wait.get(), tip);
    }
}

TEST_F(MiningTest, TipWaitEndsWithTheNextBlockOrItsTimeout)
{
    MakeChainstate();
    Mine(1);
    // Copied before the thread starts, so the wait is for a change from height 1 even if the
    // second block arrives before the thread gets going.
    const uint256 old_tip{TipHash()};
    auto wait{std::async(std::launch::async, [&] { return m_mining->waitForTipChange(old_tip, 60'000); })};
    // Still pending after 50 ms shows that the unchanged tip really blocks the call. Its own limit
    // of 60 seconds lies well beyond the 20 seconds allowed below, so only the new block can
    // explain a timely return.
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    Mine(1);
    ASSERT_EQ(wait.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(wait.get(), (BlockRef{TipHash(), 2}));

    const auto start{std::chrono::steady_clock::now()};
    // No block comes this time, so the call runs out its 30 ms and answers with the unchanged tip
    // rather than with an empty value. Only a lower bound is checked, since a busy machine may
    // take longer.
    EXPECT_EQ(m_mining->waitForTipChange(TipHash(), 30), (BlockRef{TipHash(), 2}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{30});
}

TEST_F(MiningTest, BeforeAnyTipTheWaitOutlastsItsTimeout)
{
    MakeChainstate(/*with_mempool=*/true, /*activate=*/false);
    EXPECT_EQ(m_mining->getTip(), std::nullopt);
    // The 1 ms limit has long passed when the pending state is checked at 100 ms, so the timeout
    // does not end a wait that has no tip to report. Once genesis is active its hash differs from
    // the null hash passed here, and the call returns with height 0.
    auto wait{std::async(std::launch::async, [&] { return m_mining->waitForTipChange(uint256{}, 1); })};
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    ActivateGenesis();
    ASSERT_EQ(wait.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(wait.get(), (BlockRef{m_params->GetConsensus().hashGenesisBlock, 0}));
}

TEST_F(MiningTest, ShutdownEndsTheWaitAndStopsTemplates)
{
    MakeChainstate(/*with_mempool=*/true, /*activate=*/false);
    auto before_tip{std::async(std::launch::async, [&] { return m_mining->waitForTipChange(uint256{}, 1e9); })};
    // Creating a template also needs a tip, so this call depends on the shutdown request to end.
    // If its thread starts only after the request, the result is the same null, as the direct call
    // at the end shows.
    auto block{std::async(std::launch::async, [&] { return m_mining->createNewBlock({}); })};
    EXPECT_EQ(before_tip.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    ASSERT_TRUE(m_node.shutdown_request());
    ASSERT_EQ(before_tip.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    // An empty result is how a caller tells shutdown from a timeout, which yields a tip.
    EXPECT_EQ(before_tip.get(), std::nullopt);
    ASSERT_EQ(block.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_EQ(block.get(), nullptr);
    EXPECT_EQ(m_mining->createNewBlock({}), nullptr);
}

TEST_F(MiningTest, NewBlocksExtendTheTipAndTakeTheNodesOptionsOverTheCallers)
{
    MakeChainstate();
    Mine(1);
    node::BlockAssemblySettings settings;
    settings.log_priority = false;
    settings.work_kind = 1;
    const auto tmpl{m_mining->createNewBlock(settings)};
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(tmpl->block().hashPrevBlock, TipHash());
    // Nothing was put into the mempool, so the template holds the coinbase alone.
    ASSERT_EQ(tmpl->block().vtx.size(), 1u);
    EXPECT_TRUE(tmpl->block().vtx[0]->IsCoinBase());
    EXPECT_GE(tmpl->witnessCommitmentIndex(), 0);
    // "-printpriority" of the node wins over the caller's false: the coinbase's priority entry is recorded.
    EXPECT_EQ(tmpl->txPriorities(), std::vector<double>{-1.0});

    // makeBlockTemplate takes the settings as they are: no priorities without the caller asking.
    const auto plain{m_mining->makeBlockTemplate(settings)};
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->txPriorities().empty());
    EXPECT_EQ(plain->block().hashPrevBlock, TipHash());
}

TEST(BlockAssemblySettingsTest, DefaultsAreThoseOfTheMiningCommands)
{
    // The expected values are written out as literals, so a changed default fails here instead of
    // silently altering what callers with default settings get.
    const node::BlockAssemblySettings settings;
    EXPECT_TRUE(settings.include_mempool);
    EXPECT_EQ(settings.block_reserved_size, 1000u);
    EXPECT_EQ(settings.block_reserved_weight, 8000u);
    EXPECT_EQ(settings.coinbase_output_max_additional_sigops, 400u);
    EXPECT_EQ(EncodeHex(settings.coinbase_script), "0014" + std::string(40, '0'));
    EXPECT_EQ(settings.nBlockMaxWeight, 2'400'000u);
    EXPECT_EQ(settings.nBlockMaxSize, 87'841'638'446'235u);
    EXPECT_EQ(settings.block_min_fee_rate, CFeeRate{0});
    EXPECT_TRUE(settings.check_validity);
    EXPECT_FALSE(settings.log_priority);
    EXPECT_EQ(settings.work_kind, 0);
}

// --- Templates ------------------------------------------------------------------------------------------------------

/** A coinbase with an output per script. */
CTransactionRef CoinbaseWithOutputs(const std::vector<CScript>& scripts)
{
    CMutableTransaction coinbase;
    // A single input with a null outpoint is what makes the transaction a coinbase.
    coinbase.vin.emplace_back(COutPoint{}, BuildScriptFrom(OP_1));
    for (const CScript& script : scripts) coinbase.vout.emplace_back(0, script);
    return MakeTransactionRef(std::move(coinbase));
}

// Starts with the six bytes that mark a witness commitment output: OP_RETURN, a push of 36 bytes
// and the four-byte tag. Filler bytes follow up to the requested length; a full commitment has 2 +
// 4 + 32 = 38 bytes. A length below six still gives the six-byte start.
CScript CommitmentScript(size_t length)
{
    CScript script{std::span<const uint8_t>{std::vector<uint8_t>{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}}};
    while (script.size() < length) script.push_back(0x01);
    return script;
}

TEST_F(MiningTest, WitnessCommitmentIndexIsTheLastFullLengthCommitment)
{
    struct Case {
        const char* name;
        std::vector<CScript> outputs;
        int32_t expected;
    };
    // In the third row outputs 0 and 2 both match, the 40-byte script included, so extra bytes
    // after the commitment do no harm and the last match, 2, is the answer. At 37 bytes the script
    // is one short and does not count.
    const Case cases[]{
        {"none", {BuildScriptFrom(OP_1)}, -1},
        {"one", {BuildScriptFrom(OP_1), CommitmentScript(38)}, 1},
        {"two: the higher", {CommitmentScript(38), BuildScriptFrom(OP_1), CommitmentScript(40)}, 2},
        {"37 bytes is too short", {CommitmentScript(37)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block_template{std::make_shared<node::CBlockTemplate>()};
        block_template->block.vtx.push_back(CoinbaseWithOutputs(c.outputs));
        EXPECT_EQ(interfaces::MakeBlockTemplate(block_template, m_node)->witnessCommitmentIndex(), c.expected);
    }
    // A block without transactions has no coinbase to search, and the answer is the same -1 as for
    // a coinbase without commitment.
    EXPECT_EQ(interfaces::MakeBlockTemplate(std::make_shared<node::CBlockTemplate>(), m_node)->witnessCommitmentIndex(),
              -1);
}

class SubmitSolutionTest : public MiningTest
{
protected:
    void SetUp() override
    {
        MiningTest::SetUp();
        MakeChainstate();
        Mine(2);
        // A template as block assembly leaves it: solved below, but with no merkle root yet.
        m_solved = m_builder.Build(TipHash());
        auto block_template{std::make_shared<node::CBlockTemplate>()};
        block_template->block = *m_solved;
        // m_solved keeps its root, because the template got a copy of the block. The nonce was
        // found for a header with that root, so a submission can only succeed if the root is
        // computed again from the transactions.
        block_template->block.hashMerkleRoot.SetNull();
        block_template->tx_fees = {0};
        block_template->tx_sigops = {4};
        m_template = interfaces::MakeBlockTemplate(block_template, m_node);
        // Taken while the root is null, as the reference for checking that submissions do not
        // alter the template.
        m_header_before = GetBlockIdentity(m_template->blockHeader());
    }

    // Version, time and coinbase are those of the solved block, so the nonce alone decides whether
    // the submission meets the target.
    bool Submit(uint32_t nonce)
    {
        return m_template->submitSolution(static_cast<uint32_t>(m_solved->nVersion), m_solved->nTime, nonce,
                                          m_solved->vtx[0]);
    }

    BlockPtr m_solved;
    std::unique_ptr<interfaces::BlockTemplate> m_template;
    uint256 m_header_before;
};

TEST_F(SubmitSolutionTest, ASolvedNonceRaisesTheTipAndLeavesTheTemplate)
{
    EXPECT_EQ(m_template->coinbaseTx(), m_solved->vtx[0]);
    EXPECT_EQ(m_template->coinbaseMerklePath(), TxMerklePathForIndex(*m_solved, 0));
    ASSERT_TRUE(Submit(m_solved->nNonce));
    EXPECT_EQ(TipHeightNow(), 3);
    EXPECT_EQ(TipHash(), GetBlockIdentity(*m_solved));
    EXPECT_EQ(GetBlockIdentity(m_template->blockHeader()), m_header_before);
    // The accepted block needed a merkle root, yet the template's is still null: the solution was
    // applied to a copy.
    EXPECT_TRUE(m_template->block().hashMerkleRoot.IsNull());
}

TEST_F(SubmitSolutionTest, ABadNonceLeavesTheTip)
{
    CBlockHeader header{*m_solved};
    // Searches upward from the solved nonce for one that fails the proof-of-work check. Simply
    // adding one would not do, since with an easy target the next nonce may pass too. The header
    // copy carries the real merkle root, so the check applies to the same hash that the submission
    // will have.
    do {
        ++header.nNonce;
    } while (CheckProofOfWork(header, m_params->GetConsensus()));
    const uint256 tip{TipHash()};
    EXPECT_FALSE(Submit(header.nNonce));
    EXPECT_EQ(TipHash(), tip);
    EXPECT_EQ(GetBlockIdentity(m_template->blockHeader()), m_header_before);
    // The same template still takes the right solution afterwards.
    EXPECT_TRUE(Submit(m_solved->nNonce));
    EXPECT_EQ(TipHeightNow(), 3);
}

} // namespace
