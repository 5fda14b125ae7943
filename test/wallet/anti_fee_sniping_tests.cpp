// The lock time of new wallet transactions over a real regtest chainstate: initial download, the age of the tip
// against the node's (mocked) clock, the one-in-ten lowering drawn from seeded generators, and the caller's duties.

#include <wallet/anti_fee_sniping.h>

#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <random.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/time.h>

#include <node_init/node_interfaces_fixture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace wallet;
using iface_test::BlockPtr;

namespace {

constexpr int32_t TIP_HEIGHT{50};

/** The first seed (counting up from 1) whose generator draws first_draw from 0-9, then, when that is 0, second_draw
 *  from 0-99: the draws the lock-time rule makes. */
uint256 SeedDrawing(uint64_t first_draw, uint64_t second_draw = 0)
{
    for (uint64_t n = 1;; ++n) {
        uint256 seed;
        for (int i = 0; i < 8; ++i) seed.data()[i] = uint8_t(n >> (8 * i));
        FastRandomContext rng{seed};
        if (rng.NextBelow(uint64_t{10}) != first_draw) continue;
        if (first_draw == 0 && rng.NextBelow(uint64_t{100}) != second_draw) continue;
        return seed;
    }
}

CMutableTransaction TxWithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < sequences.size(); ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), uint32_t(i)}, CScript{}, sequences[i]);
    }
    tx.nLockTime = 12345;
    return tx;
}

class AntiFeeSnipingTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate(/*with_mempool=*/false);
        m_blocks = Mine(TIP_HEIGHT);
        m_chain = interfaces::MakeChain(m_node);
        m_tip_hash = TipHash();
        m_tip_time = m_blocks.back()->GetBlockTime();
    }

    void TearDown() override
    {
        SetMockTime(0);
        m_chain.reset();
        NodeInterfacesTest::TearDown();
    }

    /** Ends the initial download for good: a block is connected while the clock stands at its time. */
    void LeaveInitialDownload()
    {
        const BlockPtr block{m_builder.Build(TipHash())};
        SetMockTime(block->GetBlockTime());
        ASSERT_TRUE(Process(block));
        ASSERT_FALSE(m_chain->inInitialBlockDownload());
    }

    uint32_t LockTimeFor(const uint256& seed, int32_t height = TIP_HEIGHT)
    {
        CMutableTransaction tx{TxWithSequences({MAX_BIP125_RBF_SEQUENCE, CTxIn::SEQUENCE_FINAL - 1})};
        FastRandomContext rng{seed};
        SetAntiFeeSnipingLockTime(tx, rng, *m_chain, m_tip_hash, height);
        return tx.nLockTime;
    }

    std::vector<BlockPtr> m_blocks;
    std::unique_ptr<interfaces::Chain> m_chain;
    uint256 m_tip_hash;
    int64_t m_tip_time{0};
};

} // namespace

TEST_F(AntiFeeSnipingTest, InitialDownloadGivesZeroWhateverTheTip)
{
    // The tip is current by the clock, but the node has not yet left its initial download.
    SetMockTime(m_tip_time);
    ASSERT_TRUE(m_chain->inInitialBlockDownload());
    EXPECT_TRUE(IsCurrentForAntiFeeSniping(*m_chain, m_tip_hash));
    EXPECT_EQ(LockTimeFor(SeedDrawing(3)), 0u);
}

TEST_F(AntiFeeSnipingTest, TipUpToEightHoursOldCounts)
{
    LeaveInitialDownload();
    SetMockTime(m_tip_time + 28800);
    EXPECT_TRUE(IsCurrentForAntiFeeSniping(*m_chain, m_tip_hash));
    EXPECT_EQ(LockTimeFor(SeedDrawing(3)), uint32_t(TIP_HEIGHT));

    SetMockTime(m_tip_time + 28801);
    EXPECT_FALSE(IsCurrentForAntiFeeSniping(*m_chain, m_tip_hash));
    EXPECT_EQ(LockTimeFor(SeedDrawing(3)), 0u);
}

TEST_F(AntiFeeSnipingTest, OneInTenGoesBackUpToNinetyNineBlocks)
{
    LeaveInitialDownload();
    SetMockTime(m_tip_time);
    struct Case {
        uint64_t first_draw;
        uint64_t second_draw;
        uint32_t expected;
    };
    const Case cases[]{
        {1, 0, 50}, {9, 0, 50}, {0, 0, 50}, {0, 7, 43}, {0, 50, 0}, {0, 99, 0} // never below 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LockTimeFor(SeedDrawing(c.first_draw, c.second_draw)), c.expected)
            << c.first_draw << " " << c.second_draw;
    }
    // An older block of the wallet's: its own height, by the same rule.
    m_tip_hash = GetBlockIdentity(*m_blocks[19]);
    EXPECT_EQ(LockTimeFor(SeedDrawing(0, 7), 20), 13u);
}

TEST_F(AntiFeeSnipingTest, NeverTheLockTimeRelayPolicyRefuses)
{
    // Lock time 21 marks an overlay protocol that the node's standardness rules refuse: drawn, or as the tip's own
    // height, it would leave the wallet with a transaction its node does not take. One block lower instead.
    LeaveInitialDownload();
    SetMockTime(m_tip_time);
    EXPECT_EQ(LockTimeFor(SeedDrawing(0, 29)), 20u);
    EXPECT_EQ(LockTimeFor(SeedDrawing(0, 28)), 22u);
    EXPECT_EQ(LockTimeFor(SeedDrawing(0, 30)), 20u);
    m_tip_hash = GetBlockIdentity(*m_blocks[20]);
    EXPECT_EQ(LockTimeFor(SeedDrawing(3), 21), 20u);
    EXPECT_EQ(LockTimeFor(SeedDrawing(0, 1), 21), 20u);
}

TEST_F(AntiFeeSnipingTest, UnknownBlockIsAnInternalError)
{
    EXPECT_THROW(IsCurrentForAntiFeeSniping(*m_chain, uint256::ONE), NonFatalCheckError);
    LeaveInitialDownload();
    CMutableTransaction tx{TxWithSequences({MAX_BIP125_RBF_SEQUENCE})};
    FastRandomContext rng{SeedDrawing(3)};
    EXPECT_THROW(SetAntiFeeSnipingLockTime(tx, rng, *m_chain, uint256::ONE, TIP_HEIGHT), NonFatalCheckError);
}

TEST_F(AntiFeeSnipingTest, CallerMustGiveInputsWithNonFinalSequences)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FastRandomContext rng{SeedDrawing(3)};
    CMutableTransaction empty;
    EXPECT_DEATH(SetAntiFeeSnipingLockTime(empty, rng, *m_chain, m_tip_hash, TIP_HEIGHT), "!tx.vin.empty\\(\\)");
    // Checked also when the lock time is 0 (here: during the initial download).
    CMutableTransaction final_input{TxWithSequences({MAX_BIP125_RBF_SEQUENCE, CTxIn::SEQUENCE_FINAL})};
    EXPECT_DEATH(SetAntiFeeSnipingLockTime(final_input, rng, *m_chain, m_tip_hash, TIP_HEIGHT),
                 "in.nSequence != CTxIn::SEQUENCE_FINAL");
    for (const uint32_t sequence : {0u, 0xfffffffcu}) {
        CMutableTransaction other{TxWithSequences({sequence})};
        EXPECT_DEATH(SetAntiFeeSnipingLockTime(other, rng, *m_chain, m_tip_hash, TIP_HEIGHT), "false") << sequence;
    }
}
