// A mempool of signed transactions dumped and read back through acceptance on the same regtest chain.

#include <node/mempool_persist.h>

#include <util/logging_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <kernel/mempool_removal_reason.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::BlockRef;
using mempool_accept::MempoolAcceptTest;

/** The global logger's capture, held by a fixture that is not itself a logging fixture. */
class LogCapture : public GlobalLogger
{
public:
    using GlobalLogger::Logged;
    using GlobalLogger::SetUp;
    using GlobalLogger::TearDown;

private:
    // Google Test leaves the test body pure virtual; without this override the class could not be
    // instantiated as a plain member.
    void TestBody() override {}
};

/** The acceptance fixture whose pool writes "mempool.dat" in version 1 (parameter true) or 2. */
class PersistOnChainTest : public MempoolAcceptTest, public ::testing::WithParamInterface<bool>
{
protected:
    PersistOnChainTest() : MempoolAcceptTest{Options(GetParam())} {}

    // Static because it is called while the base class is still waiting for its constructor
    // argument, before any part of the fixture exists.
    static kernel::MemPoolOptions Options(bool legacy)
    {
        kernel::MemPoolOptions opts{DefaultOptions()};
        opts.persist_legacy_format = legacy;
        return opts;
    }

    // The framework calls SetUp and TearDown on the running test only, so the capture held as a
    // member has to be started and stopped by hand.
    void SetUp() override { m_log.SetUp(); }
    void TearDown() override { m_log.TearDown(); }

    void Accept(const CMutableTransaction& mtx)
    {
        const MempoolAcceptResult result{Submit(mtx)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    }

    /** Empties the pool of the given roots (with their descendants), its deltas and its unbroadcast set. */
    void Empty(const std::vector<CMutableTransaction>& roots)
    {
        {
            std::lock_guard lock{m_pool->cs_mempool};
            // Naming the roots is enough: removing a parent takes its child along.
            for (const auto& mtx : roots) m_pool->RemoveTxAndDescendants(CTransaction{mtx}, MemPoolRemovalReason::EXPIRY);
        }
        for (const auto& [txid, deltas] : m_pool->CopyDeltas()) {
            // Adding the opposite amounts brings a record to zero, for instance (1.5, 5'000) plus
            // (-1.5, -5'000), and a record at zero is no longer listed, as the assertion below
            // checks.
            m_pool->PrioritiseTransaction(txid, -deltas.first, -deltas.second);
        }
        ASSERT_EQ(m_pool->size(), 0u);
        ASSERT_TRUE(m_pool->CopyDeltas().empty());
        // Nothing here clears the unbroadcast set directly; it has to empty through the removals
        // above.
        ASSERT_TRUE(m_pool->CopyUnbroadcastSet().empty());
    }

    static Txid Id(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetHash(); }

    LogCapture m_log;
    fs::path m_path{m_scratch.Path() / "mempool.dat"};
};

TEST_P(PersistOnChainTest, TheSameTransactionsDeltasAndUnbroadcastSetComeBackAndASpentInputFails)
{
    const auto [parent, child] = ParentAndChild(Mature(1), 20'000, 30'000);
    const CMutableTransaction lone{Pay(Mature(2), 25'000, m_other)};
    const CMutableTransaction doomed{Pay(Mature(3), 22'000, m_other)};
    const CMutableTransaction outside{Pay(Mature(4), 21'000, m_other)}; // never submitted
    for (const auto* mtx : {&parent, &child, &lone, &doomed}) Accept(*mtx);

    // The four records cover different shapes: both deltas, a negative fee alone, a transaction
    // that is not in the pool, and a priority alone. The doomed transaction is left out of the
    // unbroadcast set, so that set can be compared unchanged after the load.
    m_pool->PrioritiseTransaction(Id(child), 1.5, 5'000);
    m_pool->PrioritiseTransaction(Id(lone), 0.0, -3'000);
    m_pool->PrioritiseTransaction(Id(outside), 0.0, 777);
    m_pool->PrioritiseTransaction(Id(doomed), 2.25, 0);
    m_pool->MarkUnbroadcast(Id(child));
    m_pool->MarkUnbroadcast(Id(lone));
    // Both snapshots must be taken before Empty() wipes the pool, as they are what the loaded
    // state is compared with.
    const std::map<Txid, std::pair<double, CAmount>> deltas{m_pool->CopyDeltas()};
    const std::set<Txid> unbroadcast{m_pool->CopyUnbroadcastSet()};
    ASSERT_EQ(unbroadcast.size(), 2u);

    ASSERT_TRUE(node::DumpMempool(*m_pool, m_path));
    // The child is not named, since it goes with its parent. Everything found in the pool later
    // must therefore have come from the file.
    Empty({parent, lone, doomed});

    // A block spends the doomed transaction's input in another way.
    const CMutableTransaction rival{Pay(Mature(3), 40'000, m_key)};
    BlockSpec spec;
    spec.txs = {rival};
    spec.fees = 40'000;
    const BlockRef block{m_builder.Build(m_tip, spec)};
    Connect(block);
    // The load is only meaningful once this block is the tip, for only then is the doomed
    // transaction's input spent.
    ASSERT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*block));

    ASSERT_EQ(node::LoadMempool(*m_pool, m_path, Active(), {}), node::MempoolFileLoad::LOADED);
    // The refused entry is counted under the pool's reason.
    EXPECT_TRUE(m_log.Logged("Imported mempool transactions from file: 3 succeeded, 1 failed, 0 expired, 0 already "
                             "there, 2 waiting for initial broadcast; refused: bad-txns-inputs-missingorspent 1\n"));
    EXPECT_EQ(m_pool->size(), 3u);
    for (const auto* mtx : {&parent, &child, &lone}) {
        const CTransactionRef pooled{m_pool->get(Id(*mtx))};
        ASSERT_TRUE(pooled);
        EXPECT_EQ(pooled->GetWtxid(), CTransaction{*mtx}.GetWtxid()) << "the witness comes back too";
    }
    EXPECT_FALSE(InPool(doomed));
    // All four records must match exactly, the priority doubles included.
    EXPECT_EQ(m_pool->CopyDeltas(), deltas) << "the failed and the outside transaction keep their deltas";
    EXPECT_EQ(m_pool->CopyUnbroadcastSet(), unbroadcast);
    {
        // The entry pointers refer into the pool, so the lock is held for as long as they are
        // read.
        std::lock_guard lock{m_pool->cs_mempool};
        const CTxMemPoolEntry* entry{m_pool->GetEntry(Id(child))};
        ASSERT_NE(entry, nullptr);
        // The child's fee of 30'000 plus its delta of 5'000 gives 35'000; with the parent's 20'000
        // that makes 55'000. The lone transaction comes to 25'000 - 3'000 = 22'000.
        EXPECT_EQ(entry->GetModFee(), 35'000);
        EXPECT_EQ(entry->GetModFeesWithAncestors(), 55'000);
        EXPECT_EQ(m_pool->GetEntry(Id(lone))->GetModFee(), 22'000);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, PersistOnChainTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "V1" : "V2"; });

} // namespace
