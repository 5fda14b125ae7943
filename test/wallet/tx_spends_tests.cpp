// The spends index: entries per input (none for a coinbase), the spent test by the spender's state, the conflict
// sets of double spends, the annotations shared by equivalent spenders (order positions beyond 32 bits too), and
// the load-time insertion: order index, refusal, inherited block conflicts, birth time and the release of locks
// without opening a batch per input.

#include <wallet/wallet.h>

#include <wallet/wallet_tx_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace wallet;
using namespace wallet_tx_test;

namespace {

/** A database that cannot open a batch while m_refuse is on, so that a load step needing one throws. */
class RefusingBatchDatabase : public OpenCountingDatabase
{
public:
    using OpenCountingDatabase::OpenCountingDatabase;
    bool m_refuse{false};

    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        if (m_refuse) throw std::runtime_error{"no batch"};
        return OpenCountingDatabase::OpenBatch(flush_on_close);
    }
};

class TxSpendsTest : public WalletTxTest
{
protected:
    /** A wallet over a refusing database of the name, which db is set to, its last block at height 20. */
    std::unique_ptr<CWallet> MakeRefusingWallet(const std::string& name, RefusingBatchDatabase*& db)
    {
        auto owned{std::make_unique<RefusingBatchDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / name),
                                                           m_journal)};
        db = owned.get();
        auto wallet{std::make_unique<CWallet>(nullptr, name, std::move(owned))};
        wallet->SetLastBlockProcessed(20, uint256::ONE);
        return wallet;
    }
};

TEST_F(TxSpendsTest, EveryInputButACoinbasesIsIndexed)
{
    auto wallet{MakeWallet("w")};
    const auto coinbase{wallet_object_test::CoinbaseTxRef()};
    const auto spend{TxSpending({ForeignOutpoint(1, 0), ForeignOutpoint(1, 3)})};
    std::lock_guard lock{wallet->m_wallet_mutex};
    Load(*wallet, coinbase, TxStateInactive{});
    Load(*wallet, spend, TxStateInactive{});

    ASSERT_EQ(wallet->m_tx_spends.size(), 2u);
    EXPECT_EQ(wallet->m_tx_spends.find(ForeignOutpoint(1, 0))->second, spend->GetHash());
    EXPECT_EQ(wallet->m_tx_spends.find(ForeignOutpoint(1, 3))->second, spend->GetHash());
    EXPECT_FALSE(wallet->IsOutputSpent(coinbase->vin[0].prevout));
    EXPECT_TRUE(wallet->IsOutputSpent(ForeignOutpoint(1, 3)));
    EXPECT_FALSE(wallet->IsOutputSpent(ForeignOutpoint(1, 1)));
}

TEST_F(TxSpendsTest, AnOutputCountsAsSpentOnlyByASpenderInEarnest)
{
    struct Row {
        const char* what;
        TxState state;
        bool mempool_conflict;
        bool spent;
    };
    const std::vector<Row> rows{
        {"abandoned", TxStateInactive{/*abandoned=*/true}, false, false},
        {"block-conflicted", TxStateBlockConflicted{uint256::ONE, 3}, false, false},
        {"in mempool with a mempool conflict", TxStateInMempool{}, true, false},
        {"in mempool", TxStateInMempool{}, false, true},
        {"inactive", TxStateInactive{}, false, true},
        {"confirmed", TxStateConfirmed{uint256::ONE, 3, 0}, false, true},
        {"unrecognised", TxStateUnrecognized{uint256::ONE, -7}, false, true},
    };
    uint32_t tag{0};
    for (const Row& row : rows) {
        auto wallet{MakeWallet("w" + std::to_string(tag))};
        const auto parent{TxSpending({ForeignOutpoint(9)}, 2, ++tag)};
        const auto spend{ChildOf(parent, 1)};
        std::lock_guard lock{wallet->m_wallet_mutex};
        Load(*wallet, parent, TxStateInactive{});
        CWalletTx& wtx{Load(*wallet, spend, row.state)};
        if (row.mempool_conflict) wtx.m_mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
        EXPECT_EQ(wallet->IsOutputSpent(COutPoint{parent->GetHash(), 1}), row.spent) << row.what;
        EXPECT_EQ(wallet->IsAnyOutputSpent(*parent), row.spent) << row.what;
        EXPECT_FALSE(wallet->IsOutputSpent(COutPoint{parent->GetHash(), 0})) << row.what;
    }
}

TEST_F(TxSpendsTest, ConflictsAreTheOtherSpendersOfTheSameOutputs)
{
    auto wallet{MakeWallet("w")};
    const auto a{TxSpending({ForeignOutpoint(1), ForeignOutpoint(2)}, 1, 1)};
    const auto b{TxSpending({ForeignOutpoint(2)}, 1, 2)};
    const auto c{TxSpending({ForeignOutpoint(3)}, 1, 3)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    CWalletTx& wa{Load(*wallet, a, TxStateInactive{})};
    CWalletTx& wb{Load(*wallet, b, TxStateInMempool{})};
    CWalletTx& wc{Load(*wallet, c, TxStateInMempool{})};

    EXPECT_EQ(wallet->CollectTxConflicts(wa), std::set<Txid>{b->GetHash()});
    EXPECT_EQ(wallet->CollectTxConflicts(wb), std::set<Txid>{a->GetHash()});
    EXPECT_TRUE(wallet->CollectTxConflicts(wc).empty());
    EXPECT_EQ(wallet->CollectConflicts(a->GetHash()), (std::set<Txid>{a->GetHash(), b->GetHash()}));
    EXPECT_TRUE(wallet->CollectConflicts(c->GetHash()).empty());
    EXPECT_TRUE(wallet->CollectConflicts(ForeignOutpoint(7).hash).empty());
}

/** A spend of the outpoint whose signature script (not its id without signatures) depends on `signature`. */
CTransactionRef SignedVariant(const COutPoint& outpoint, uint8_t signature, CAmount value = 500)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(outpoint);
    mtx.vin[0].scriptSig = BuildScriptFrom(std::vector<unsigned char>(4, signature));
    mtx.vout.emplace_back(value, BuildScriptFrom(OP_TRUE));
    return MakeTransactionRef(mtx);
}

TEST_F(TxSpendsTest, TheOldestSpenderLendsItsAnnotationsToEquivalentSpenders)
{
    constexpr int64_t BEYOND_32_BITS{int64_t{1} << 31};
    // The order positions of the older and the newer spender, small and beyond 31 bits.
    for (const auto& [older, newer] : std::vector<std::pair<int64_t, int64_t>>{
             {3, 7}, {BEYOND_32_BITS + 1, BEYOND_32_BITS + 2}, {std::numeric_limits<int64_t>::max() - 1,
                                                                std::numeric_limits<int64_t>::max()}}) {
        auto wallet{MakeWallet("w" + std::to_string(older))};
        const auto a{SignedVariant(ForeignOutpoint(4), 0x01)};
        const auto b{SignedVariant(ForeignOutpoint(4), 0x02)};
        const auto replacement{SignedVariant(ForeignOutpoint(4), 0x03, /*value=*/400)};
        ASSERT_NE(a->GetHash(), b->GetHash());
        std::lock_guard lock{wallet->m_wallet_mutex};
        const bool loaded{wallet->InsertLoadedTx(a->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = a;
            wtx.m_order_pos = older;
            wtx.mapValue["comment"] = "rent";
            wtx.vOrderForm = {{"Message", "paid"}};
            wtx.m_time_smart = 1234;
            wtx.m_from_me = true;
            wtx.m_time_received = 99;
            return true;
        })};
        ASSERT_TRUE(loaded);
        CWalletTx& wb{Load(*wallet, b, TxStateInMempool{}, newer, /*time_received=*/555)};
        CWalletTx& wr{Load(*wallet, replacement, TxStateInMempool{}, newer + 0, /*time_received=*/556)};

        EXPECT_EQ(wb.mapValue, (std::map<std::string, std::string>{{"comment", "rent"}})) << older;
        EXPECT_EQ(wb.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "paid"}}));
        EXPECT_EQ(wb.m_time_smart, 1234u);
        EXPECT_TRUE(wb.m_from_me);
        EXPECT_EQ(wb.m_time_received, 555u);
        EXPECT_EQ(wb.m_order_pos, newer);
        EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(wb.m_state));
        // Other outputs make another transaction: it keeps its own annotations.
        EXPECT_TRUE(wr.mapValue.empty());
        EXPECT_EQ(wr.m_time_smart, 0u);
        EXPECT_EQ(wallet->mapWallet.at(a->GetHash()).mapValue.at("comment"), "rent");
    }
}

TEST_F(TxSpendsTest, ASpenderMissingFromTheTransactionMapFailsTheAnnotationSync)
{
    auto wallet{MakeWallet("w")};
    std::lock_guard lock{wallet->m_wallet_mutex};
    wallet->m_tx_spends.emplace(ForeignOutpoint(1), ForeignOutpoint(2).hash);
    EXPECT_THROW(wallet->SyncSpendMetadata(wallet->m_tx_spends.equal_range(ForeignOutpoint(1))), std::out_of_range);
}

TEST_F(TxSpendsTest, LoadingJoinsTheOrderIndexOnceAndLowersTheBirthTime)
{
    auto wallet{MakeWallet("w")};
    const auto tx{TxSpending({ForeignOutpoint(1)})};
    std::lock_guard lock{wallet->m_wallet_mutex};
    CWalletTx& wtx{Load(*wallet, tx, TxStateInactive{}, /*order_pos=*/4, /*time_received=*/5000)};
    ASSERT_EQ(wallet->m_tx_ordered.size(), 1u);
    EXPECT_EQ(wallet->m_tx_ordered.begin()->first, 4);
    EXPECT_EQ(wtx.m_ordered_entry, wallet->m_tx_ordered.begin());
    EXPECT_EQ(wallet->m_wallet_birth_time.load(), 5000);

    // The same id again: the existing record is handed over, not a new one, and the order index keeps one entry.
    bool saw_new{true};
    EXPECT_TRUE(wallet->InsertLoadedTx(tx->GetHash(), [&](CWalletTx& again, bool is_new) {
        saw_new = is_new;
        EXPECT_EQ(&again, &wtx);
        again.m_time_smart = 4000;
        return true;
    }));
    EXPECT_FALSE(saw_new);
    EXPECT_EQ(wallet->m_tx_ordered.size(), 1u);
    EXPECT_EQ(wallet->m_wallet_birth_time.load(), 4000);

    // A refused fresh record stays as the fill step left it, outside every index.
    const auto refused{TxSpending({ForeignOutpoint(2)})};
    EXPECT_FALSE(wallet->InsertLoadedTx(refused->GetHash(), [&](CWalletTx& fresh, bool is_new) {
        EXPECT_TRUE(is_new);
        EXPECT_TRUE(fresh.isInactive() && !fresh.isAbandoned() && !fresh.tx);
        fresh.tx = refused;
        return false;
    }));
    EXPECT_TRUE(wallet->mapWallet.contains(refused->GetHash()));
    EXPECT_EQ(wallet->m_tx_ordered.size(), 1u);
    EXPECT_FALSE(wallet->m_tx_spends.contains(ForeignOutpoint(2)));
}

TEST_F(TxSpendsTest, ALoadedChildOfABlockConflictedParentIsConflictedByTheSameBlock)
{
    // Alone; within a scan that loads the parent too; within a scan begun after the parent was already in the
    // wallet, which the scan must learn from the wallet since it never saw the parent's record; and a grandchild
    // loaded after the child, conflicted by the conflict the child inherited.
    enum class Mode { ALONE, SCAN_OF_ALL, SCAN_AFTER_PARENT };
    for (const Mode mode : {Mode::ALONE, Mode::SCAN_OF_ALL, Mode::SCAN_AFTER_PARENT}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto wallet{MakeWallet("w" + std::to_string(static_cast<int>(mode)))};
        wallet->SetLastBlockProcessed(20, uint256::ONE);
        const uint256 block{wallet_object_test::FilledHash(0xb7)};
        const auto parent{TxSpending({ForeignOutpoint(1)})};
        const auto child{ChildOf(parent)};
        const auto grandchild{ChildOf(child)};
        const auto unrelated{TxSpending({ForeignOutpoint(2)})};
        std::lock_guard lock{wallet->m_wallet_mutex};
        std::optional<CWallet::LoadedTxScan> scan;
        if (mode == Mode::SCAN_OF_ALL) scan = wallet->BeginLoadedTxScan();
        Load(*wallet, parent, TxStateBlockConflicted{block, 18}, -1, 0, scan ? &*scan : nullptr);
        if (mode == Mode::SCAN_AFTER_PARENT) scan = wallet->BeginLoadedTxScan();
        const CWalletTx& wchild{Load(*wallet, child, TxStateInactive{}, -1, 0, scan ? &*scan : nullptr)};
        const CWalletTx& wgrandchild{Load(*wallet, grandchild, TxStateInactive{}, -1, 0, scan ? &*scan : nullptr)};
        const CWalletTx& wunrelated{Load(*wallet, unrelated, TxStateInactive{}, -1, 0, scan ? &*scan : nullptr)};
        if (scan) wallet->IndexPendingOrder(scan->pending_order);

        for (const CWalletTx* wtx : {&wchild, &wgrandchild}) {
            const auto* conflict{std::get_if<TxStateBlockConflicted>(&wtx->m_state)};
            ASSERT_NE(conflict, nullptr);
            EXPECT_EQ(conflict->conflicting_block_hash, block);
            EXPECT_EQ(conflict->conflicting_block_height, 18);
        }
        EXPECT_TRUE(wunrelated.isInactive());
        EXPECT_EQ(wallet->m_tx_ordered.size(), 4u);
    }
}

TEST_F(TxSpendsTest, ARecordedSpendOfALockedOutputUnlocksItInMemoryAndStorage)
{
    auto wallet{MakeCountingWallet()};
    const COutPoint locked{ForeignOutpoint(1, 1)};
    const COutPoint other{ForeignOutpoint(1, 2)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    {
        WalletBatch batch{wallet->GetWalletDatabase()};
        ASSERT_TRUE(wallet->LockOutput(locked, &batch));
        ASSERT_TRUE(wallet->LockOutput(other, &batch));
    }
    ASSERT_TRUE(wallet_object_test::StoredValue(*m_db, WalletRecordKeys::LOCKED_UTXO, locked));

    // With the adding transaction's batch.
    const auto spend{TxSpending({locked})};
    CWalletTx& wtx{wallet->mapWallet.try_emplace(spend->GetHash(), spend, TxStateInMempool{}).first->second};
    {
        WalletBatch batch{wallet->GetWalletDatabase()};
        wallet->IndexTxSpends(wtx, &batch);
    }
    EXPECT_FALSE(wallet->IsOutputLocked(locked));
    EXPECT_FALSE(wallet_object_test::StoredValue(*m_db, WalletRecordKeys::LOCKED_UTXO, locked));

    // Without a batch, as loading indexes: one is opened for the locked output only.
    ClearJournal();
    Load(*wallet, TxSpending({ForeignOutpoint(3, 0), ForeignOutpoint(3, 1), ForeignOutpoint(3, 2)}),
         TxStateInactive{});
    EXPECT_EQ(m_db->m_batches_opened, 0);
    Load(*wallet, TxSpending({ForeignOutpoint(4, 0), other}), TxStateInactive{});
    EXPECT_EQ(m_db->m_batches_opened, 1);
    EXPECT_EQ(Erases(WalletRecordKeys::LOCKED_UTXO), 1);
    EXPECT_FALSE(wallet->IsOutputLocked(other));
    EXPECT_FALSE(wallet_object_test::StoredValue(*m_db, WalletRecordKeys::LOCKED_UTXO, other));
}

TEST_F(TxSpendsTest, ALoadStepThatThrowsLeavesNoSpendsEntryOfTheDroppedRecord)
{
    // The batch a step opens cannot be had: once every input is indexed, for the block conflict the record inherits
    // from its parent; and half way through indexing, for the release of the output its second input spends.
    enum class Step { INHERITED_CONFLICT, LOCKED_SECOND_INPUT };
    for (const Step step : {Step::INHERITED_CONFLICT, Step::LOCKED_SECOND_INPUT}) {
        SCOPED_TRACE(static_cast<int>(step));
        RefusingBatchDatabase* refusing{nullptr};
        auto owned{MakeRefusingWallet("w" + std::to_string(static_cast<int>(step)), refusing)};
        CWallet& wallet{*owned};
        RefusingBatchDatabase& db{*refusing};
        const auto parent{TxSpending({ForeignOutpoint(1)})};
        const COutPoint spent{parent->GetHash(), 0};
        const COutPoint second{ForeignOutpoint(2)};
        std::lock_guard lock{wallet.m_wallet_mutex};
        if (step == Step::INHERITED_CONFLICT) {
            Load(wallet, parent, TxStateBlockConflicted{wallet_object_test::FilledHash(0xb7), 18});
        } else {
            Load(wallet, parent, TxStateInactive{});
            WalletBatch batch{wallet.GetWalletDatabase()};
            ASSERT_TRUE(wallet.LockOutput(second, &batch));
        }

        const auto child{TxSpending({spent, second}, 2, 1)};
        db.m_refuse = true;
        EXPECT_THROW(wallet.InsertLoadedTx(child->GetHash(),
                                           [&](CWalletTx& wtx, bool) {
                                               wtx.tx = child;
                                               return true;
                                           }),
                     std::runtime_error);
        db.m_refuse = false;
        // What the record loader does with a record whose load threw.
        wallet.mapWallet.erase(child->GetHash());

        for (const auto& [outpoint, spender] : wallet.m_tx_spends) EXPECT_NE(spender, child->GetHash());
        EXPECT_FALSE(wallet.IsOutputSpent(spent));
        EXPECT_EQ(wallet.m_tx_ordered.size(), 1u);
        // Another spender of the same outputs loads: sharing annotations among the spenders meets no missing one.
        const auto other{TxSpending({spent, second}, 2, 2)};
        EXPECT_NO_THROW(Load(wallet, other, TxStateInactive{}));
        for (const COutPoint& outpoint : {spent, second}) {
            ASSERT_EQ(wallet.m_tx_spends.count(outpoint), 1u);
            EXPECT_EQ(wallet.m_tx_spends.find(outpoint)->second, other->GetHash());
        }
    }
}

TEST_F(TxSpendsTest, ARecordAlreadyLoadedKeepsItsSpendsWhenAStepOfItsReloadThrows)
{
    RefusingBatchDatabase* refusing{nullptr};
    auto owned{MakeRefusingWallet("reloaded", refusing)};
    CWallet& wallet{*owned};
    RefusingBatchDatabase& db{*refusing};
    const auto parent{TxSpending({ForeignOutpoint(1)})};
    const auto child{ChildOf(parent)};
    std::lock_guard lock{wallet.m_wallet_mutex};
    Load(wallet, parent, TxStateBlockConflicted{wallet_object_test::FilledHash(0xb7), 18});
    Load(wallet, child, TxStateInactive{});

    db.m_refuse = true;
    EXPECT_THROW(wallet.InsertLoadedTx(child->GetHash(),
                                       [&](CWalletTx& wtx, bool is_new) {
                                           EXPECT_FALSE(is_new);
                                           wtx.m_state = TxStateInactive{};
                                           return true;
                                       }),
                 std::runtime_error);
    db.m_refuse = false;

    // The record stays in the wallet, so the output it spends must still name it.
    const auto range{wallet.m_tx_spends.equal_range(COutPoint{parent->GetHash(), 0})};
    EXPECT_TRUE(std::any_of(range.first, range.second,
                            [&](const auto& entry) { return entry.second == child->GetHash(); }));
}

} // namespace
