// Upkeep of the transaction records: order positions handed out and persisted, the load-time repair of positions,
// the wallet-wide cache reset and whether a record may be abandoned.

#include <wallet/wallet.h>

#include <wallet/wallet_tx_test_util.h>

#include <gtest/gtest.h>

#include <vector>

using namespace wallet;
using namespace wallet_tx_test;

namespace {

// Checks how the wallet maintains its transaction records, using a database that journals writes
// and can be told to fail chosen ones. A test loads records with a chosen state, position and time
// straight into the wallet, runs one upkeep operation, and compares the memory with what was
// stored. The order counter is followed in both places, because a failed write lets the two
// differ. Journal counts are cleared after the setup, so that they cover only the operation under
// test.
class TxRecordsTest : public WalletTxTest
{
protected:
    void SetUp() override
    {
        WalletTxTest::SetUp();
        m_wallet = MakeCountingWallet();
    }

    // Gives nullopt when the counter was never written, which the failed reordering test needs to
    // tell apart from a stored zero.
    std::optional<int64_t> StoredCounter() const
    {
        const auto value{wallet_object_test::StoredValue(*m_db, WalletRecordKeys::ORDERPOSNEXT)};
        if (!value) return std::nullopt;
        DataStream s{Stream(*value)};
        int64_t counter;
        s >> counter;
        return counter;
    }

    std::unique_ptr<CWallet> m_wallet;
};

TEST_F(TxRecordsTest, PositionsAdvanceAndTheCounterIsWrittenEvenWhenTheWriteFails)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The counter holds the next free position: the call returns 5 and stores 6.
    m_wallet->m_order_pos_next = 5;
    EXPECT_EQ(m_wallet->NextOrderPosition(nullptr), 5);
    EXPECT_EQ(StoredCounter(), 6);
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        // Cleared after the batch is constructed, so that its own opening is not counted. The zero
        // below then shows that the call wrote through the given batch and opened none itself.
        ClearJournal();
        EXPECT_EQ(m_wallet->NextOrderPosition(&batch), 6);
        EXPECT_EQ(m_db->m_batches_opened, 0);
        EXPECT_EQ(Writes(WalletRecordKeys::ORDERPOSNEXT), 1);
    }
    EXPECT_EQ(StoredCounter(), 7);
    // With the write failing, position 7 is still handed out and memory moves on to 8, while the
    // database keeps 7. The caller gets no sign of the failure.
    m_journal.failing_writes = {WalletRecordKeys::ORDERPOSNEXT};
    EXPECT_EQ(m_wallet->NextOrderPosition(nullptr), 7);
    EXPECT_EQ(m_wallet->m_order_pos_next, 8);
    EXPECT_EQ(StoredCounter(), 7);
}

TEST_F(TxRecordsTest, ReorderingGivesRecordsWithoutAPositionOneByTimeAndShiftsTheOthers)
{
    const auto first{TxSpending({ForeignOutpoint(1)})};
    const auto second{TxSpending({ForeignOutpoint(2)})};
    const auto third{TxSpending({ForeignOutpoint(3)})};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Loaded out of time order; the map's order must not matter.
    Load(*m_wallet, third, TxStateInactive{}, -1, 30);
    Load(*m_wallet, first, TxStateInactive{}, -1, 10);
    Load(*m_wallet, second, TxStateInactive{}, 0, 20);
    // Drops whatever the loads recorded, so the three record writes counted below are those of the
    // reordering.
    ClearJournal();

    EXPECT_EQ(m_wallet->ReorderTransactions(), WalletLoadError{0});
    // By time, the record at 10 has no position and gets 0. The one at 20 held 0, now taken, and
    // shifts to 1. The one at 30 gets the next free position, 2, which leaves the counter at 3.
    EXPECT_EQ(m_wallet->mapWallet.at(first->GetHash()).m_order_pos, 0);
    EXPECT_EQ(m_wallet->mapWallet.at(second->GetHash()).m_order_pos, 1);
    EXPECT_EQ(m_wallet->mapWallet.at(third->GetHash()).m_order_pos, 2);
    EXPECT_EQ(m_wallet->m_order_pos_next, 3);
    EXPECT_EQ(StoredCounter(), 3);
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 3);
    // The second record was only shifted, not newly numbered, and its new position must be stored
    // all the same.
    const auto stored{StoredTx(*m_db, second->GetHash())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->m_order_pos, 1);

    // Every record has a position now: nothing is shifted and no record is written again.
    ClearJournal();
    EXPECT_EQ(m_wallet->ReorderTransactions(), WalletLoadError{0});
    EXPECT_EQ(m_wallet->mapWallet.at(third->GetHash()).m_order_pos, 2);
    EXPECT_EQ(m_wallet->m_order_pos_next, 3);
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 0);
}

TEST_F(TxRecordsTest, ReorderingStopsAtAFailedRecordWrite)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    Load(*m_wallet, TxSpending({ForeignOutpoint(1)}), TxStateInactive{}, -1, 10);
    m_journal.failing_writes = {WalletRecordKeys::TX};
    EXPECT_EQ(m_wallet->ReorderTransactions(), WalletLoadError{7});
    // Position 0 was handed out before the record write failed, so the counter in memory is
    // already 1. The reordering stops there and never stores the counter.
    EXPECT_EQ(m_wallet->m_order_pos_next, 1);
    EXPECT_FALSE(StoredCounter());
}

TEST_F(TxRecordsTest, EveryCacheIsReset)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Two records, so that a reset reaching only one of them would be noticed.
    for (uint8_t seed : {1, 2}) {
        CWalletTx& wtx{Load(*m_wallet, TxSpending({ForeignOutpoint(seed)}), TxStateInactive{})};
        wtx.m_cached_amounts[AVAILABLE_CREDIT].Set(ISMINE_ALL, 3);
        wtx.m_cache_empty = false;
        wtx.m_change_cached = true;
    }
    m_wallet->ResetAllCachedAmounts();
    for (const auto& [txid, wtx] : m_wallet->mapWallet) {
        EXPECT_TRUE(wtx.m_cache_empty);
        EXPECT_FALSE(wtx.m_change_cached);
        EXPECT_FALSE(wtx.m_cached_amounts[AVAILABLE_CREDIT].IsCached(ISMINE_ALL));
    }
}

TEST_F(TxRecordsTest, OnlyAnInactiveRecordThatIsNotAbandonedCanBeAbandoned)
{
    // Puts the tip at height 20, so the confirmed and conflicted rows at height 19 have depths of
    // 2 and -2 and are refused. An unrecognized state counts as inactive and may be abandoned.
    m_wallet->SetLastBlockProcessed(20, uint256::ONE);
    const std::vector<std::pair<TxState, bool>> rows{
        {TxStateInactive{}, true},
        {TxStateUnrecognized{uint256::ONE, -3}, true},
        {TxStateInactive{/*abandoned=*/true}, false},
        {TxStateConfirmed{uint256::ONE, 19, 0}, false},
        {TxStateBlockConflicted{uint256::ONE, 19}, false},
        {TxStateInMempool{}, false},
    };
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    uint8_t seed{0};
    for (const auto& [state, can] : rows) {
        // A new outpoint for each row keeps the ids distinct and the records from spending the
        // same input.
        const auto tx{TxSpending({ForeignOutpoint(++seed)})};
        Load(*m_wallet, tx, state);
        EXPECT_EQ(m_wallet->CanAbandonTransaction(tx->GetHash().ToUint256()), can) << TxStateText(state);
    }
    // No record has this id, and an unknown transaction is answered with false.
    EXPECT_FALSE(m_wallet->CanAbandonTransaction(uint256::ONE));
}

} // namespace
