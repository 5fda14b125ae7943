// The wallet object: its initial members, log label, birth and tip times, key-store answers, the assertions that
// guard its use, the lock order between the wallet, its key managers and the key-store lock, and, over a real
// chainstate through the chain interface, the refresh of loaded records, depth and maturity, and the best block.

#include <wallet/wallet.h>

#include <wallet/wallet_object_test_util.h>

#include <node_init/node_interfaces_fixture.h>

#include <chain.h>
#include <logging/ratelimit.h>
#include <primitives/block.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <tuple>

using namespace wallet;
using namespace wallet_object_test;

namespace {

class WalletObjectFreshTest : public WalletObjectTest
{
};

TEST_F(WalletObjectFreshTest, AFreshObjectHasTheInitialValues)
{
    auto wallet{MakeWallet("")};
    EXPECT_EQ(wallet->GetVersion(), 10500);
    EXPECT_EQ(wallet->GetWalletFlags(), 0u);
    EXPECT_EQ(wallet->m_wallet_birth_time.load(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(wallet->m_best_block_time.load(), 0);
    EXPECT_TRUE(wallet->GetLastBlockHash().IsNull());
    EXPECT_EQ(wallet->m_background_validated_height, -1);
    EXPECT_FALSE(wallet->m_broadcast_transactions);
    EXPECT_FALSE(wallet->m_abort_rescan || wallet->m_scanning || wallet->m_scanning_with_passphrase);
    EXPECT_EQ(wallet->m_scan_progress.load(), 0.0);
    EXPECT_EQ(wallet->m_confirm_target, 144u);
    EXPECT_EQ(wallet->m_pay_tx_fee, CFeeRate{0});
    EXPECT_EQ(wallet->m_min_fee, CFeeRate{0});
    EXPECT_EQ(wallet->m_fallback_fee, CFeeRate{84});
    EXPECT_EQ(wallet->m_discard_rate, CFeeRate{10000});
    EXPECT_EQ(wallet->m_consolidate_feerate, CFeeRate{10000});
    EXPECT_TRUE(wallet->m_spend_zero_conf_change && wallet->m_signal_rbf && wallet->m_allow_fallback_fee);
    EXPECT_EQ(wallet->m_max_aps_fee, 0);
    EXPECT_EQ(wallet->m_default_address_type, OutputType::MLDSA87);
    EXPECT_FALSE(wallet->m_default_change_type.has_value());
    EXPECT_EQ(wallet->m_default_max_tx_fee, 10000000);
    EXPECT_EQ(wallet->m_keypool_size, 1000);
    EXPECT_EQ(wallet->m_order_pos_next, 0);
    EXPECT_EQ(wallet->m_relock_time, 0);
    EXPECT_TRUE(wallet->mapWallet.empty() && wallet->m_spk_managers.empty() && wallet->m_address_book.empty());
    EXPECT_FALSE(wallet->HaveChain());
    EXPECT_FALSE(wallet->HasMasterKeys());
    EXPECT_FALSE(wallet->IsKeyStoreLocked()); // no master key held, but nothing to unlock either
}

TEST_F(WalletObjectFreshTest, LogLinesBeginWithTheLabel)
{
    const std::vector<std::pair<std::string, std::string>> rows{{"", "[default wallet]"}, {"w1", "[w1]"}};
    for (const auto& [name, label] : rows) {
        auto wallet{MakeWallet(name)};
        EXPECT_EQ(wallet->DisplayLabel(), label);
        wallet->WalletLogPrintf("Loaded %d records\n", 7);
        EXPECT_TRUE(Logged(label + " Loaded 7 records")) << label;
    }
}

TEST_F(WalletObjectFreshTest, WalletLogLinesAreRateLimitedAtTheirCallers)
{
    auto wallet{MakeWallet("w")};
    m_logger.DetachDebugFile();
    m_logger.m_to_file = true;
    m_logger.SetFilePath(Dir() / "debug.log");
    m_logger.PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
    ASSERT_TRUE(m_logger.StartLogging());
    m_logger.SetRateLimiting(VNLog::LogRateLimiter::Create([](auto, auto) {}, 200, std::chrono::seconds{3600}));
    for (int i = 0; i < 50; ++i) wallet->WalletLogPrintf("Flooding line number %d\n", i);
    // The suppressed place is this file's loop, not the one function every wallet line passes through.
    EXPECT_TRUE(Logged("Excessive logging detected from"));
    EXPECT_TRUE(Logged("wallet_tests.cpp:"));
    EXPECT_FALSE(Logged("wallet.h:"));
}

TEST_F(WalletObjectFreshTest, TheFirstResendIsTwelveToThirtySixHoursAway)
{
    using namespace std::chrono_literals;
    const auto before{NodeClock::now()};
    auto wallet{MakeWallet("w")};
    const auto after{NodeClock::now()};
    EXPECT_GE(wallet->m_next_resend_time, before + 12h);
    EXPECT_LT(wallet->m_next_resend_time, after + 36h);
}

TEST_F(WalletObjectFreshTest, BirthTimeOnlyFalls)
{
    auto wallet{MakeWallet("w")};
    for (const auto& [time, expected] : std::vector<std::pair<int64_t, int64_t>>{
             {1700000000, 1700000000}, {1800000000, 1700000000}, {1600000000, 1600000000}, {0, 0}}) {
        wallet->MaybeUpdateBirthTime(time);
        EXPECT_EQ(wallet->m_wallet_birth_time.load(), expected);
    }
}

TEST_F(WalletObjectFreshTest, TipUpdatesStoreTheCurrentTime)
{
    auto wallet{MakeWallet("w")};
    SetMockTime(std::chrono::seconds{1234567});
    wallet->tipUpdated();
    SetMockTime(std::chrono::seconds{0});
    EXPECT_EQ(wallet->m_best_block_time.load(), 1234567);
}

TEST_F(WalletObjectFreshTest, AStoredMasterKeyMakesTheWalletEncryptedAndLocked)
{
    auto wallet{MakeWallet("w")};
    CMasterKey key;
    key.vchCryptedKey.assign(48, 1);
    wallet->LoadMasterKey(3, key);
    wallet->LoadMasterKey(2, key);
    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(wallet->m_master_key_max_id, 3u);
    bool seen_empty{false};
    EXPECT_TRUE(wallet->RunWithMasterKey([&](const CKeyingMaterial& k) { return seen_empty = k.empty(); }));
    EXPECT_TRUE(seen_empty);
}

TEST_F(WalletObjectFreshTest, ToppedUpScriptsRememberEachManagerOnce)
{
    auto wallet{MakeWallet("w")};
    auto* first{reinterpret_cast<ScriptPubKeyMan*>(0x1000)};
    auto* second{reinterpret_cast<ScriptPubKeyMan*>(0x2000)};
    const CScript a{BuildScriptFrom(OP_1)}, b{BuildScriptFrom(OP_2)};
    wallet->OnKeysToppedUp({a, b}, first);
    wallet->OnKeysToppedUp({a}, second);
    wallet->OnKeysToppedUp({a}, first);
    EXPECT_EQ(wallet->m_cached_script_managers.at(a), (std::vector<ScriptPubKeyMan*>{first, second}));
    EXPECT_EQ(wallet->m_cached_script_managers.at(b), (std::vector<ScriptPubKeyMan*>{first}));
}

TEST_F(WalletObjectFreshTest, PersistingWithoutAProcessedBlockWritesNothing)
{
    auto wallet{MakeWallet("w")};
    wallet->PersistBestBlock(); // no chain either: it must not be asked
    EXPECT_EQ(StoredValue(wallet->GetWalletDatabase(), "bestblock_nomerkle"), std::nullopt);
    EXPECT_EQ(StoredValue(wallet->GetWalletDatabase(), "bestblock"), std::nullopt);
}

TEST_F(WalletObjectFreshTest, GetWalletTxAndResetInputCaches)
{
    auto wallet{MakeWallet("w")};
    const CTransactionRef parent{SpendingTxRef(1)};
    CMutableTransaction child_mtx{SpendingTx(2)};
    child_mtx.vin[0].prevout = COutPoint{parent->GetHash(), 1};
    const CTransactionRef child{MakeTransactionRef(child_mtx)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    auto [it, inserted] = wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(parent->GetHash()),
                                                    std::forward_as_tuple(parent, TxStateInactive{}));
    ASSERT_TRUE(inserted);
    it->second.m_cached_amounts[CREDIT].Set(2, 5);
    it->second.m_cache_empty = false;

    EXPECT_EQ(wallet->GetWalletTx(parent->GetHash()), &it->second);
    EXPECT_EQ(wallet->GetWalletTx(child->GetHash()), nullptr);
    wallet->ResetInputCaches(*parent); // spends nothing of the wallet's
    EXPECT_FALSE(it->second.m_cache_empty);
    wallet->ResetInputCaches(*child);
    EXPECT_TRUE(it->second.m_cache_empty);
    EXPECT_FALSE(it->second.m_cached_amounts[CREDIT].IsCached(2));
}

TEST_F(WalletObjectFreshTest, ConfirmationIsAssumedOnlyAboveTheBackgroundValidatedHeight)
{
    auto wallet{MakeWallet("w")};
    struct Row {
        int32_t background_height;
        TxState state;
        bool assumed;
    };
    const std::vector<Row> rows{
        {-1, TxStateConfirmed{uint256::ONE, 50, 0}, false},
        {49, TxStateConfirmed{uint256::ONE, 50, 0}, true},
        {50, TxStateConfirmed{uint256::ONE, 50, 0}, false},
        {49, TxStateBlockConflicted{uint256::ONE, 50}, false},
        {49, TxStateInMempool{}, false},
    };
    for (const Row& row : rows) {
        wallet->m_background_validated_height = row.background_height;
        EXPECT_EQ(wallet->IsConfirmationAssumed(CWalletTx{SpendingTxRef(3), row.state}), row.assumed)
            << row.background_height << " " << TxStateText(row.state);
    }
}

TEST_F(WalletObjectFreshTest, DepthOfStatesWithoutABlockIsZeroAndOnlyCoinbasesMature)
{
    auto wallet{MakeWallet("w")};
    wallet->SetLastBlockProcessed(10, uint256::ONE);
    for (const TxState& state : {TxState{TxStateInMempool{}}, TxState{TxStateInactive{true}},
                                 TxState{TxStateUnrecognized{uint256::ONE, 4}}}) {
        EXPECT_EQ(wallet->TxDepthInMainChain(CWalletTx{SpendingTxRef(4), state}), 0);
    }
    const CWalletTx spend{SpendingTxRef(4), TxStateConfirmed{uint256::ONE, 10, 1}};
    EXPECT_EQ(wallet->TxBlocksUntilMature(spend), 0);
    for (const auto& [height, remaining] : std::vector<std::pair<int, int>>{{10, 100}, {0, 90}}) {
        const CWalletTx coinbase{CoinbaseTxRef(), TxStateConfirmed{uint256::ONE, height, 0}};
        EXPECT_EQ(wallet->TxBlocksUntilMature(coinbase), remaining);
    }
    // At depth 101 and beyond a coinbase is mature.
    wallet->SetLastBlockProcessed(110, uint256::ONE);
    EXPECT_EQ(wallet->TxBlocksUntilMature(CWalletTx{CoinbaseTxRef(), TxStateConfirmed{uint256::ONE, 10, 0}}), 0);
    EXPECT_FALSE(wallet->IsImmatureCoinbaseTx(CWalletTx{CoinbaseTxRef(), TxStateConfirmed{uint256::ONE, 10, 0}}));
    EXPECT_TRUE(wallet->IsImmatureCoinbaseTx(CWalletTx{CoinbaseTxRef(), TxStateConfirmed{uint256::ONE, 11, 0}}));
}

TEST_F(WalletObjectFreshTest, MisuseStopsTheProcessWithTheAssertion)
{
    EXPECT_DEATH(
        {
            auto wallet{MakeWallet("w")};
            wallet->NotifyUnload.connect([] {});
            wallet.reset();
        },
        "NotifyUnload.empty\\(\\)");
    auto wallet{MakeWallet("w")};
    EXPECT_DEATH(wallet->chain(), "m_chain");
    EXPECT_DEATH(wallet->GetLastBlockHeight(), "m_last_block_processed_height >= 0");
    // A record read back as confirmed has no height until the chain fills it in.
    wallet->SetLastBlockProcessed(5, uint256::ONE);
    EXPECT_DEATH(wallet->TxDepthInMainChain(CWalletTx{SpendingTxRef(5), TxStateConfirmed{uint256::ONE, -1, 0}}),
                 "conf->confirmed_block_height >= 0");
}

// --- Lock order ---------------------------------------------------------------------------------------------------

/** A key manager with a lock of its own that it holds while it asks the wallet about the master key or reports new
 *  scripts. */
class SelfLockingManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;

    bool IsActiveScript(const CScript&) const override
    {
        std::lock_guard lock{m_mutex};
        return !m_storage.IsKeyStoreLocked();
    }
    bool HasEncryptedKeys() const override
    {
        std::lock_guard lock{m_mutex};
        return m_storage.RunWithMasterKey([](const CKeyingMaterial& key) { return key.empty(); });
    }
    bool TopUp(unsigned int) override
    {
        std::lock_guard lock{m_mutex};
        m_storage.OnKeysToppedUp({BuildScriptFrom(OP_1)}, this);
        return true;
    }

private:
    mutable std::mutex m_mutex;
};

TEST_F(WalletObjectFreshTest, ManagersUsingTheMasterKeyAndTheWalletCallingManagersDoNotDeadlock)
{
    auto wallet{MakeWallet("w")};
    wallet->LoadMasterKey(1, CMasterKey{});
    SelfLockingManager manager{*wallet};
    constexpr int ROUNDS{10000};

    std::mutex done_mutex;
    std::condition_variable done_cv;
    int done{0};
    std::atomic<int> answers{0};
    const auto finish{[&] {
        std::lock_guard lock{done_mutex};
        ++done;
        done_cv.notify_all();
    }};
    // Entered without the wallet lock, as a manager is from a descriptor import or a signing request.
    std::thread in_manager{[&] {
        for (int i = 0; i < ROUNDS; ++i) answers += manager.HasEncryptedKeys() && manager.TopUp(0);
        finish();
    }};
    // The wallet's own path: its lock first, then the manager's.
    std::thread in_wallet{[&] {
        for (int i = 0; i < ROUNDS; ++i) {
            std::lock_guard lock{wallet->m_wallet_mutex};
            answers += !manager.IsActiveScript(CScript{});
            answers += wallet->IsKeyStoreLocked();
        }
        finish();
    }};
    std::unique_lock lock{done_mutex};
    if (!done_cv.wait_for(lock, std::chrono::minutes{2}, [&] { return done == 2; })) {
        std::cerr << "the two threads deadlocked" << std::endl;
        std::abort();
    }
    lock.unlock();
    in_manager.join();
    in_wallet.join();
    EXPECT_EQ(answers.load(), 3 * ROUNDS);
}

// --- Over a real chainstate ------------------------------------------------------------------------------------------

class WalletChainTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_blocks = Mine(10);
        m_chain = interfaces::MakeChain(m_node);
        m_wallet = std::make_unique<CWallet>(m_chain.get(), "chained", OpenSQLiteWallet(m_dir / "chained"));
        m_wallet->SetLastBlockProcessed(TipHeightNow(), TipHash());
    }

    void TearDown() override
    {
        m_wallet.reset();
        m_chain.reset();
        NodeInterfacesTest::TearDown();
    }

    uint256 HashAt(int height) const { return GetBlockIdentity(*m_blocks.at(height - 1)); }

    /** The record after a reload with the chain: its state refreshed. */
    std::unique_ptr<CWalletTx> Refreshed(const CTransactionRef& tx, const TxState& stored)
    {
        auto back{ReadRecord(RecordValue(CWalletTx{tx, stored}))};
        back->RefreshBlockState(*m_chain);
        return back;
    }

    std::vector<iface_test::BlockPtr> m_blocks; // heights 1 to 10
    std::unique_ptr<interfaces::Chain> m_chain;
    std::unique_ptr<CWallet> m_wallet;
};

TEST_F(WalletChainTest, LoadedRecordsTakeTheHeightOfTheirBlockOrBecomeInactive)
{
    // A block at height 9 on a fork with less work than the active chain.
    const auto fork{m_builder.Extend(HashAt(8), 1)};
    ASSERT_TRUE(Process(fork[0]));
    ASSERT_EQ(TipHash(), HashAt(10));
    const uint256 unknown{FilledHash(0x42)};
    const CTransactionRef tx{SpendingTxRef(20)};

    struct Row {
        const char* what;
        TxState stored;
        TxState refreshed;
    };
    const std::vector<Row> rows{
        {"confirmed in the active chain", TxStateConfirmed{HashAt(3), 99, 2}, TxStateConfirmed{HashAt(3), 3, 2}},
        {"conflicted in the active chain", TxStateBlockConflicted{HashAt(7), 99}, TxStateBlockConflicted{HashAt(7), 7}},
        {"confirmed in an unknown block", TxStateConfirmed{unknown, 99, 0}, TxStateInactive{false}},
        {"conflicted by an unknown block", TxStateBlockConflicted{unknown, 99}, TxStateInactive{false}},
        {"confirmed off the active chain", TxStateConfirmed{GetBlockIdentity(*fork[0]), 9, 1}, TxStateInactive{false}},
        {"abandoned", TxStateInactive{true}, TxStateInactive{true}},
        {"unrecognized", TxStateUnrecognized{unknown, -5}, TxStateUnrecognized{unknown, -5}},
    };
    for (const Row& row : rows) {
        const auto wtx{Refreshed(tx, row.stored)};
        EXPECT_EQ(TxStateText(wtx->m_state), TxStateText(row.refreshed)) << row.what;
        EXPECT_EQ(wtx->m_state.index(), row.refreshed.index()) << row.what;
    }
}

TEST_F(WalletChainTest, DepthAndMaturityFollowTheLastProcessedBlock)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    const auto tip_coinbase{Refreshed(m_blocks[9]->vtx[0], TxStateConfirmed{HashAt(10), -1, 0})};
    ASSERT_TRUE(tip_coinbase->IsCoinBase());
    EXPECT_EQ(m_wallet->TxDepthInMainChain(*tip_coinbase), 1);
    EXPECT_EQ(m_wallet->TxBlocksUntilMature(*tip_coinbase), 100);
    EXPECT_TRUE(m_wallet->IsImmatureCoinbaseTx(*tip_coinbase));

    const auto first_coinbase{Refreshed(m_blocks[0]->vtx[0], TxStateConfirmed{HashAt(1), -1, 0})};
    EXPECT_EQ(m_wallet->TxDepthInMainChain(*first_coinbase), 10);
    EXPECT_EQ(m_wallet->TxBlocksUntilMature(*first_coinbase), 91);

    const auto conflicted{Refreshed(SpendingTxRef(21), TxStateBlockConflicted{HashAt(7), -1})};
    EXPECT_EQ(m_wallet->TxDepthInMainChain(*conflicted), -4);
}

TEST_F(WalletChainTest, TheBestBlockIsPersistedAsTheChainsLocator)
{
    m_wallet->PersistBestBlock();
    const auto stored{StoredValue(m_wallet->GetWalletDatabase(), "bestblock_nomerkle")};
    ASSERT_TRUE(stored.has_value());
    CBlockLocator locator;
    DataStream s{Stream(*stored)};
    s >> locator;
    EXPECT_EQ(locator.vHave, m_chain->activeChainLocator(TipHash()).vHave);
    ASSERT_FALSE(locator.vHave.empty());
    EXPECT_EQ(locator.vHave.front(), TipHash());

    // A hash the node does not know has no locator: nothing is written over the record.
    m_wallet->SetLastBlockProcessed(11, FilledHash(0x42));
    m_wallet->PersistBestBlock();
    EXPECT_EQ(StoredValue(m_wallet->GetWalletDatabase(), "bestblock_nomerkle"), stored);
}

// --- Replacement and loading over the chain -----------------------------------------------------------------------

TEST_F(WalletChainTest, AReplacedTransactionIsAnnotatedFollowsTheMempoolAndIsWrittenAndAnnounced)
{
    auto owned{std::make_unique<SwitchedWritesDatabase>(OpenSQLiteWallet(m_dir / "replaced"))};
    SwitchedWritesDatabase& db{*owned};
    CWallet wallet{m_chain.get(), "replaced", std::move(owned)};
    std::vector<std::pair<Txid, ChangeType>> notified;
    auto connection{wallet.NotifyWalletTxChanged.connect(
        [&](const Txid& txid, ChangeType status) { notified.emplace_back(txid, status); })};
    const CTransactionRef original{SpendingTxRef(30)};
    const CTransactionRef failing{SpendingTxRef(31)};
    const Txid replacement{SpendingTxRef(32)->GetHash()};
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (const auto& tx : {original, failing}) {
        ASSERT_TRUE(wallet.InsertLoadedTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = TxStateInMempool{}; // the node no longer has it
            return true;
        }));
    }

    EXPECT_TRUE(wallet.MarkReplaced(original->GetHash(), replacement));
    const CWalletTx& wtx{wallet.mapWallet.at(original->GetHash())};
    EXPECT_EQ(wtx.mapValue.at("replaced_by_txid"), replacement.GetHex());
    EXPECT_TRUE(wtx.isInactive() && !wtx.isAbandoned());
    const auto stored{StoredValue(db, "tx", original->GetHash())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, RecordValue(wtx));
    EXPECT_EQ(notified, (std::vector<std::pair<Txid, ChangeType>>{{original->GetHash(), CT_UPDATED}}));

    // A failed write is reported and logged; the annotation stays and the change is still announced.
    ASSERT_TRUE(GetGlobalLogger().StartLogging());
    db.m_fail_writes = true;
    EXPECT_FALSE(wallet.MarkReplaced(failing->GetHash(), replacement));
    EXPECT_GE(LineIndex("[replaced] MarkReplaced: Updating batch tx " + failing->GetHash().GetHex() + " failed"), 0);
    EXPECT_EQ(wallet.mapWallet.at(failing->GetHash()).mapValue.at("replaced_by_txid"), replacement.GetHex());
    EXPECT_EQ(notified.size(), 2u);
    db.m_fail_writes = false;

    connection.disconnect();
}

TEST_F(WalletChainTest, ALoadedChildTakesTheConflictOfItsParentAtTheChainsHeight)
{
    const CTransactionRef parent{SpendingTxRef(40)};
    CMutableTransaction child_mtx{SpendingTx(41)};
    child_mtx.vin[0].prevout = COutPoint{parent->GetHash(), 1};
    const CTransactionRef child{MakeTransactionRef(child_mtx)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // As stored: no height; the chain fills it in before the child looks at its parent.
    for (const auto& [tx, state] : std::vector<std::pair<CTransactionRef, TxState>>{
             {parent, TxStateBlockConflicted{HashAt(7), -1}}, {child, TxStateInactive{}}}) {
        ASSERT_TRUE(m_wallet->InsertLoadedTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = state;
            return true;
        }));
    }
    const auto* conflict{std::get_if<TxStateBlockConflicted>(&m_wallet->mapWallet.at(child->GetHash()).m_state)};
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->conflicting_block_hash, HashAt(7));
    EXPECT_EQ(conflict->conflicting_block_height, 7);
    EXPECT_EQ(m_wallet->TxDepthInMainChain(m_wallet->mapWallet.at(child->GetHash())), -4);
}

} // namespace
