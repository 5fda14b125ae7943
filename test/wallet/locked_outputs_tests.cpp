// Locked outputs in memory and as "lockedutxo" records, and the removal of wallet transactions: all or nothing in
// storage, memory changed only when the database transaction commits.

#include <wallet/wallet.h>

#include <wallet/walletdb.h>
#include <wallet/wallet_tx_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_tx_test;

namespace {

// Gives each test a wallet over a database that counts writes and erases by record type and fails
// those named in m_journal. The tests compare the wallet's set in memory, the stored records and
// these counts, since a lock operation must leave memory and storage in step whether it succeeds
// or fails.
class LockedOutputsTest : public WalletTxTest
{
protected:
    void SetUp() override
    {
        WalletTxTest::SetUp();
        m_wallet = MakeCountingWallet();
    }

    bool StoredLock(const COutPoint& output) const
    {
        // Asks the database itself and not the wallet, so a lock that exists only in memory reads
        // as not stored.
        return wallet_object_test::StoredValue(*m_db, WalletRecordKeys::LOCKED_UTXO, output).has_value();
    }

    std::unique_ptr<CWallet> m_wallet;
};

TEST_F(LockedOutputsTest, LocksWithABatchAreStoredAndWithoutOneKeptInMemoryOnly)
{
    const COutPoint stored{ForeignOutpoint(1, 0)};
    const COutPoint memory_only{ForeignOutpoint(1, 1)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    WalletBatch batch{m_wallet->GetWalletDatabase()};
    // Locking the same output again succeeds and writes its record again: two writes, yet one
    // entry in the set. The memory-only lock adds the second entry and no write.
    EXPECT_TRUE(m_wallet->LockOutput(stored, &batch));
    EXPECT_TRUE(m_wallet->LockOutput(stored, &batch));
    EXPECT_TRUE(m_wallet->LockOutput(memory_only, nullptr));
    EXPECT_EQ(Writes(WalletRecordKeys::LOCKED_UTXO), 2);
    EXPECT_EQ(m_wallet->m_locked_outputs.size(), 2u);
    EXPECT_TRUE(m_wallet->IsOutputLocked(stored) && m_wallet->IsOutputLocked(memory_only));
    EXPECT_TRUE(StoredLock(stored));
    EXPECT_FALSE(StoredLock(memory_only));

    // Unlocking an output that is not locked erases nothing.
    EXPECT_TRUE(m_wallet->UnlockOutput(ForeignOutpoint(2), &batch));
    EXPECT_EQ(Erases(WalletRecordKeys::LOCKED_UTXO), 0);
    EXPECT_TRUE(m_wallet->UnlockOutput(stored, &batch));
    EXPECT_EQ(Erases(WalletRecordKeys::LOCKED_UTXO), 1);
    EXPECT_FALSE(m_wallet->IsOutputLocked(stored));
    EXPECT_FALSE(StoredLock(stored));

    // A failed write is reported and locks nothing, so memory and file still agree.
    m_journal.failing_writes = {WalletRecordKeys::LOCKED_UTXO};
    const COutPoint unstored{ForeignOutpoint(3)};
    EXPECT_FALSE(m_wallet->LockOutput(unstored, &batch));
    EXPECT_FALSE(m_wallet->IsOutputLocked(unstored));

    // A failed erase is reported and keeps the output locked, as its record still says.
    m_journal.failing_erases = {WalletRecordKeys::LOCKED_UTXO};
    // The write fault is still on here, and this lock passes because it writes nothing. After the
    // fault is lifted, locking again with a batch must still store the record, although the output
    // is already in the set; otherwise the failing erase below would have no record to work on.
    EXPECT_TRUE(m_wallet->LockOutput(stored, nullptr));
    m_journal.failing_writes.clear();
    EXPECT_TRUE(m_wallet->LockOutput(stored, &batch));
    EXPECT_FALSE(m_wallet->UnlockOutput(stored, &batch));
    EXPECT_TRUE(m_wallet->IsOutputLocked(stored));
    EXPECT_TRUE(StoredLock(stored));
}

TEST_F(LockedOutputsTest, ABatchOfLocksInOneTransactionChangesNothingWhenAnyStepFails)
{
    const std::vector<COutPoint> outputs{ForeignOutpoint(6, 0), ForeignOutpoint(6, 1), ForeignOutpoint(6, 2)};
    const auto apply{[&](bool unlock) {
        // The callback's false tells RunWithinTxn to give up, and its own false reports either
        // that or a failed commit. The caller cannot tell the two apart and need not, as both must
        // leave the state unchanged.
        return RunWithinTxn(m_wallet->GetWalletDatabase(), "test locks", [&](WalletBatch& batch) {
            for (const COutPoint& output : outputs) {
                if (!(unlock ? m_wallet->UnlockOutput(output, &batch) : m_wallet->LockOutput(output, &batch))) {
                    return false;
                }
            }
            return true;
        });
    }};
    // Memory and storage are checked against the same expected value, so a change that reached
    // just one of them fails here.
    const auto expect_state{[&](bool locked, const std::string& label) {
        for (const COutPoint& output : outputs) {
            EXPECT_EQ(m_wallet->IsOutputLocked(output), locked) << label;
            EXPECT_EQ(StoredLock(output), locked) << label;
        }
    }};
    std::lock_guard lock{m_wallet->m_wallet_mutex};

    // Inside the transaction the set waits for the commit.
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        ASSERT_TRUE(batch.BeginTxn());
        // The call reports success as soon as the record is written, but the output does not count
        // as locked until the commit. After the abort there is nothing to undo in memory.
        EXPECT_TRUE(m_wallet->LockOutput(outputs[0], &batch));
        EXPECT_FALSE(m_wallet->IsOutputLocked(outputs[0]));
        ASSERT_TRUE(batch.AbortTxn());
        EXPECT_FALSE(m_wallet->IsOutputLocked(outputs[0]));
    }

    // Locking from the unlocked state, then unlocking from the locked one: the record step fails, then the commit.
    for (const bool unlock : {false, true}) {
        const auto record_fault{[this, unlock](bool on) {
            // Locking writes records and unlocking erases them, so the round picks the set of
            // faults that its own record step will meet.
            std::set<std::string>& failing{unlock ? m_journal.failing_erases : m_journal.failing_writes};
            failing = on ? std::set<std::string>{WalletRecordKeys::LOCKED_UTXO} : std::set<std::string>{};
        }};
        const auto commit_fault{[this](bool on) { m_journal.fail_commit = on; }};
        const std::string action{unlock ? "unlock" : "lock"};
        // The first entry spells out its type so that the list's element type can be deduced. The
        // record fault stops at the first output; the commit fault strikes after all three records
        // went through.
        for (const auto& [fail, label] : {std::pair<std::function<void(bool)>, std::string>{record_fault, "record"},
                                          {commit_fault, "commit"}}) {
            fail(true);
            EXPECT_FALSE(apply(unlock)) << action << ", failing " << label;
            // The state before each round equals the value of unlock: false, so not locked, before
            // locking, and true before unlocking. A failed attempt must leave exactly that, and
            // the successful one below turns it round.
            expect_state(unlock, action + ", failing " + label);
            fail(false);
        }
        ASSERT_TRUE(apply(unlock));
        expect_state(!unlock, action + " done");
    }
}

TEST_F(LockedOutputsTest, LockedOutputsAreListedByIdBytesThenIndex)
{
    // First stored bytes 01 and 02: the id starting 01 comes first although its last byte is larger.
    uint256 first_id{wallet_object_test::FilledHash(0xff)};
    uint256 second_id{wallet_object_test::FilledHash(0x00)};
    *first_id.begin() = 0x01;
    *second_id.begin() = 0x02;
    const Txid first{Txid::FromUint256(first_id)};
    const Txid second{Txid::FromUint256(second_id)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Added out of order on purpose. The index 0x80000000 has its top bit set: compared as a
    // signed number it would be negative and come before 2, but as an unsigned one it follows 5.
    for (const COutPoint& output : {COutPoint{second, 1}, COutPoint{first, 0x80000000}, COutPoint{first, 5},
                                    COutPoint{first, 2}}) {
        m_wallet->LockOutput(output, nullptr);
    }
    // The vector starts with an entry of its own, which must still be there in front afterwards:
    // the call appends and neither clears nor sorts what it is given.
    std::vector<COutPoint> listed{ForeignOutpoint(9)};
    m_wallet->CollectLockedOutputs(listed);
    EXPECT_EQ(listed, (std::vector<COutPoint>{ForeignOutpoint(9), COutPoint{first, 2}, COutPoint{first, 5},
                                              COutPoint{first, 0x80000000}, COutPoint{second, 1}}));
}

TEST_F(LockedOutputsTest, UnlockingAllErasesEveryRecordAndReportsAFailedErase)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    {
        // The batch ends with this block. UnlockAllOutputs takes none and does its erasing without
        // the caller's help.
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        for (uint32_t n = 0; n < 3; ++n) m_wallet->LockOutput(ForeignOutpoint(4, n), &batch);
    }
    EXPECT_TRUE(m_wallet->UnlockAllOutputs());
    EXPECT_TRUE(m_wallet->m_locked_outputs.empty());
    EXPECT_EQ(Erases(WalletRecordKeys::LOCKED_UTXO), 3);
    for (uint32_t n = 0; n < 3; ++n) EXPECT_FALSE(StoredLock(ForeignOutpoint(4, n)));

    // The outputs whose record could not be erased stay locked; the others are unlocked.
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        m_wallet->LockOutput(ForeignOutpoint(5, 0), &batch);
        m_wallet->LockOutput(ForeignOutpoint(5, 1), &batch);
    }
    m_journal.failing_erases = {WalletRecordKeys::LOCKED_UTXO};
    EXPECT_FALSE(m_wallet->UnlockAllOutputs());
    // The fault applies to the record type, so both erases fail. The call reports false, and both
    // outputs remain in the set and in storage.
    EXPECT_EQ(m_wallet->m_locked_outputs, (std::set<COutPoint>{ForeignOutpoint(5, 0), ForeignOutpoint(5, 1)}));
    EXPECT_TRUE(StoredLock(ForeignOutpoint(5, 0)) && StoredLock(ForeignOutpoint(5, 1)));
}

// --- Removal ------------------------------------------------------------------------------------------------------

class RemoveTxsTest : public LockedOutputsTest
{
protected:
    void SetUp() override
    {
        LockedOutputsTest::SetUp();
        // Connected once the base has made the wallet and before any transaction is loaded. The
        // failure tests expect no notification at all, so the preparation below must not raise one
        // either.
        m_connection = m_wallet->NotifyWalletTxChanged.connect(
            [this](const Txid& txid, ChangeType status) { m_notified.emplace_back(txid, status); });
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // A spends a foreign output and one of parent's; B double-spends A's foreign input.
        Load(*m_wallet, m_parent, TxStateConfirmed{uint256::ONE, 3, 0}, 0);
        Load(*m_wallet, m_a, TxStateInactive{}, 1);
        Load(*m_wallet, m_b, TxStateInactive{}, 2);
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        // Each transaction gets a stored record, which the removal has to erase, and a made-up
        // cached amount. The 7 has no meaning beyond being present: it shows whether a removal
        // clears the caches of the transactions that stay.
        for (const auto& tx : {m_parent, m_a, m_b}) {
            CWalletTx& wtx{m_wallet->mapWallet.at(tx->GetHash())};
            EXPECT_TRUE(batch.StoreTx(wtx));
            wtx.m_cached_amounts[DEBIT].Set(ISMINE_SPENDABLE, 7);
            wtx.m_cache_empty = false;
        }
    }

    void TearDown() override
    {
        // The slot appends to m_notified, which belongs to this class and is destroyed before the
        // base's m_wallet. Cutting the connection first keeps a late signal from reaching a dead
        // vector.
        m_connection.disconnect();
        LockedOutputsTest::TearDown();
    }

    /** A is in memory, in the order index, in the spends index and stored. */
    void ExpectAStillThere()
    {
        // Some callers already hold this mutex on the same thread, so the second lock relies on
        // the mutex being recursive.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(m_wallet->mapWallet.contains(m_a->GetHash()));
        EXPECT_EQ(m_wallet->m_tx_ordered.size(), 3u);
        // The count of 2 is A and B, which both spend this output. It would be 1 if A had been
        // dropped from the index.
        EXPECT_EQ(m_wallet->m_tx_spends.count(m_a->vin[0].prevout), 2u);
        EXPECT_TRUE(StoredTx(*m_db, m_a->GetHash()));
        EXPECT_TRUE(m_notified.empty());
    }

    static std::string ErrorOf(const util::Result<void>& result) { return util::ResultErrorText(result).untranslated; }

    // The declaration order counts: members are initialised from top to bottom, and A needs the
    // parent's hash for its second input.
    const CTransactionRef m_parent{TxSpending({ForeignOutpoint(1)}, 2, 1)};
    const CTransactionRef m_a{TxSpending({ForeignOutpoint(2), COutPoint{m_parent->GetHash(), 1}}, 1, 2)};
    const CTransactionRef m_b{TxSpending({ForeignOutpoint(2)}, 1, 3)};
    std::vector<std::pair<Txid, ChangeType>> m_notified;
    boost::signals2::connection m_connection;
};

TEST_F(RemoveTxsTest, AForeignIdFailsTheWholeRemoval)
{
    const Txid foreign{ForeignOutpoint(0x77).hash};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The wallet's own transaction is named first, so work done on it before the foreign id is
    // found would show in the check below.
    const auto result{m_wallet->RemoveTxs({m_a->GetHash(), foreign})};
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorOf(result), "Transaction " + foreign.GetHex() + " does not belong to this wallet");
    ExpectAStillThere();
}

TEST_F(RemoveTxsTest, RemovingARecordClearsItsSpendsAndEveryCache)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    ASSERT_TRUE(m_wallet->RemoveTxs({m_a->GetHash()}));

    EXPECT_FALSE(m_wallet->mapWallet.contains(m_a->GetHash()));
    EXPECT_FALSE(StoredTx(*m_db, m_a->GetHash()));
    EXPECT_TRUE(StoredTx(*m_db, m_b->GetHash()));
    // A's entries are gone; B, which double-spends A's first input and stays, still marks that output spent.
    EXPECT_EQ(m_wallet->m_tx_spends.count(m_a->vin[1].prevout), 0u);
    const auto [first, end] = m_wallet->m_tx_spends.equal_range(m_a->vin[0].prevout);
    ASSERT_EQ(std::distance(first, end), 1);
    EXPECT_EQ(first->second, m_b->GetHash());
    EXPECT_TRUE(m_wallet->IsOutputSpent(m_a->vin[0].prevout));
    ASSERT_EQ(m_wallet->m_tx_ordered.size(), 2u);
    for (const auto& [position, wtx] : m_wallet->m_tx_ordered) EXPECT_NE(wtx->GetHash(), m_a->GetHash());
    // Every remaining transaction is checked, related to A or not, because a removal can change
    // amounts derived from other transactions.
    for (const auto& [txid, wtx] : m_wallet->mapWallet) {
        EXPECT_TRUE(wtx.m_cache_empty);
        EXPECT_FALSE(wtx.m_cached_amounts[DEBIT].IsCached(ISMINE_SPENDABLE));
    }
    EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{{m_a->GetHash(), CT_DELETED}}));
}

TEST_F(RemoveTxsTest, FailuresOfTheDatabaseLeaveEverythingInPlace)
{
    // Each row pairs a switch for one fault with the error it must give. The first stops the erase
    // of the transaction record; the second lets the erase pass and fails at the commit, when the
    // record is already gone inside the transaction.
    const std::vector<std::pair<std::function<void(bool)>, std::string>> rows{
        {[this](bool on) { m_journal.failing_erases = on ? std::set<std::string>{WalletRecordKeys::TX}
                                                         : std::set<std::string>{}; },
         "Failure removing transaction: " + m_a->GetHash().GetHex()},
        {[this](bool on) { m_journal.fail_commit = on; },
         "Error starting/committing db txn for wallet transactions removal process"},
    };
    for (const auto& [fail, message] : rows) {
        fail(true);
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            const auto result{m_wallet->RemoveTxs({m_a->GetHash()})};
            ASSERT_FALSE(result);
            EXPECT_EQ(ErrorOf(result), message);
        }
        fail(false);
        ExpectAStillThere();
    }
}

TEST_F(RemoveTxsTest, MemoryFollowsTheCallersTransaction)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    WalletBatch batch{m_wallet->GetWalletDatabase()};
    // This overload leaves the commit to its caller, so it refuses to run when the batch has no
    // open transaction.
    EXPECT_EQ(ErrorOf(m_wallet->RemoveTxs(batch, {m_a->GetHash()})),
              "The transactions removal process can only be executed within a db txn");

    ASSERT_TRUE(batch.BeginTxn());
    ASSERT_TRUE(m_wallet->RemoveTxs(batch, {m_a->GetHash()}));
    // The removal has succeeded inside the transaction, but the wallet still shows A. Memory
    // follows at the commit, so an abort only has to discard the pending change.
    EXPECT_TRUE(m_wallet->mapWallet.contains(m_a->GetHash()));
    ASSERT_TRUE(batch.AbortTxn());
    ExpectAStillThere();

    ASSERT_TRUE(batch.BeginTxn());
    ASSERT_TRUE(m_wallet->RemoveTxs(batch, {m_a->GetHash(), m_a->GetHash()})); // named twice: removed once
    EXPECT_TRUE(m_wallet->mapWallet.contains(m_a->GetHash()));
    // The commit is what makes the pending change in memory take effect. Although A was named
    // twice, it leaves once, and one notification goes out.
    ASSERT_TRUE(batch.CommitTxn());
    EXPECT_FALSE(m_wallet->mapWallet.contains(m_a->GetHash()));
    EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{{m_a->GetHash(), CT_DELETED}}));
}

} // namespace
