// Rescans over a real regtest node: the one-scan reservation, abort at and after the first block, an unreadable
// block in the middle of the range, a scan that meets a block the wallet's block notifications have not reached or
// have left (the two writers of a transaction's block, in either order), a record that cannot be written, a shutdown
// that moves a stored hold up to where the scan got (or keeps it when that write fails), a stored hold that the next
// load scans from whatever the wallet's birth time (and its mark, written with it or not at all), the scan from a
// time on, the wait for the chain notifications, and the key birth times of a legacy wallet.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <chain.h>
#include <key.h>
#include <scheduler.h>
#include <textformat.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_create_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;
using wallet_create_test::CompetingBlocksTest;

namespace {

class RescanTest : public CompetingBlocksTest
{
protected:
    /** A wallet made at the tip that stops following the chain: blocks mined afterwards reach it only by a scan.
     *  Its last processed block is moved to the tip by MissBlocks. */
    void StartDetachedWallet()
    {
        Mine(4);
        Flush();
        m_wallet = CreateAtTipTime("w");
        ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
        m_wallet->DisconnectChainNotifications();
    }

    /** Mines blocks the detached wallet does not see: one paying it after each of the others; returns the paying
     *  blocks. The wallet then counts the tip as processed, as it would after the notifications. */
    std::vector<BlockPtr> MissBlocks(int count)
    {
        std::vector<BlockPtr> paying;
        const CScript script{WalletScript()};
        for (int i = 0; i < count; ++i) {
            Mine(1);
            paying.push_back(MineBlock(script));
        }
        m_wallet->SetLastBlockProcessed(TipHeightNow(), TipHash());
        return paying;
    }

    CWallet::ScanResult Scan(int32_t start_height, std::optional<int32_t> max_height = std::nullopt)
    {
        WalletRescanReserver reserver{*m_wallet};
        EXPECT_TRUE(reserver.TryReserve());
        return m_wallet->ScanForWalletTransactions(m_chain->getBlockHash(start_height), start_height, max_height,
                                                   reserver, /*update_existing=*/true, /*save_progress=*/false);
    }

    bool Recorded(const BlockPtr& block)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return Record(block->vtx[0]->GetHash()) != nullptr;
    }

    /** The wallet's StoreScanHold on a batch of its own. */
    bool StoreHold()
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        return m_wallet->StoreScanHold(batch);
    }

    /** Loads "w" again over a file whose writes of chosen record types can be made to fail; the database, which
     *  the wallet owns. */
    wallet_object_test::SwitchedWritesDatabase& ReloadWithSwitchedWrites()
    {
        Release(m_wallet);
        auto owned{std::make_unique<wallet_object_test::SwitchedWritesDatabase>(
            wallet_object_test::OpenSQLiteWallet(WalletDir() / "w"))};
        wallet_object_test::SwitchedWritesDatabase& db{*owned};
        m_wallet = CWallet::Create(m_context, "w", std::move(owned), WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD,
                                   m_error, m_warnings);
        return db;
    }
};

TEST_F(RescanTest, OneReservationAtATime)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    {
        WalletRescanReserver first{*m_wallet};
        EXPECT_FALSE(first.isReserved());
        ASSERT_TRUE(first.TryReserve(/*with_passphrase=*/true));
        EXPECT_TRUE(first.isReserved());
        EXPECT_TRUE(m_wallet->m_scanning_with_passphrase);
        WalletRescanReserver second{*m_wallet};
        EXPECT_FALSE(second.TryReserve());
        EXPECT_FALSE(second.isReserved());
    }
    EXPECT_FALSE(m_wallet->m_scanning);
    EXPECT_FALSE(m_wallet->m_scanning_with_passphrase);
    WalletRescanReserver third{*m_wallet};
    EXPECT_TRUE(third.TryReserve());
}

TEST_F(RescanTest, ScanFindsTheMissedPaymentsUpToTheLastProcessedBlockOrTheMaximum)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const int32_t start{TipHeightNow()};
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    ASSERT_FALSE(Recorded(paying[0]));

    // A maximum height scans up to it only and leaves the mempool alone.
    const CWallet::ScanResult partial{Scan(start, start + 2)};
    EXPECT_EQ(partial.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(partial.last_scanned_block_height, start + 2);
    EXPECT_EQ(partial.last_scanned_block_hash, GetBlockIdentity(*paying[0]));
    EXPECT_TRUE(Recorded(paying[0]));
    EXPECT_FALSE(Recorded(paying[1]));
    EXPECT_FALSE(Logged("Scanning current mempool transactions."));

    const CWallet::ScanResult full{Scan(start)};
    EXPECT_EQ(full.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(full.last_scanned_block_hash, TipHash());
    EXPECT_EQ(full.last_scanned_block_height, TipHeightNow());
    for (const BlockPtr& block : paying) EXPECT_TRUE(Recorded(block));
    EXPECT_TRUE(Logged(textformat::format("[w] Rescan started from block %s... (slow variant inspecting all blocks)",
                                          m_chain->getBlockHash(start).ToString())));
    EXPECT_TRUE(Logged("[w] Rescan completed in"));
}

TEST_F(RescanTest, AnAbortRequestStopsOnlyAScanHoldingTheReservationAndOnlyOnce)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(m_wallet->RequestRescanAbort());
    EXPECT_FALSE(m_wallet->m_abort_rescan);
    {
        WalletRescanReserver reserver{*m_wallet};
        ASSERT_TRUE(reserver.TryReserve());
        EXPECT_TRUE(m_wallet->RequestRescanAbort());
        EXPECT_FALSE(m_wallet->RequestRescanAbort());
        EXPECT_TRUE(m_wallet->m_abort_rescan);
    }
    // Left over from a reservation whose scan never ran, the request does not reach the next reservation's.
    WalletRescanReserver next{*m_wallet};
    ASSERT_TRUE(next.TryReserve());
    EXPECT_FALSE(m_wallet->m_abort_rescan);
    EXPECT_EQ(m_wallet->ScanForWalletTransactions(m_chain->getBlockHash(0), 0, std::nullopt, next,
                                                  /*update_existing=*/true, /*save_progress=*/false)
                  .status,
              CWallet::ScanResult::SUCCESS);
}

TEST_F(RescanTest, AnAbortBeforeTheFirstBlockEndsTheScanThereWhateverItsStartHeight)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    MissBlocks(2);
    // An abort answered between the reservation and the scan (the time an import spends deriving its keys, or
    // rescanblockchain waiting for the wallet's locks), or with the first progress report.
    bool abort_at_progress{false};
    boost::signals2::scoped_connection abort{m_wallet->NotifyScanProgress.connect(
        [&](const std::string&, int progress) {
            if (abort_at_progress && progress == 0) {
                EXPECT_TRUE(m_wallet->RequestRescanAbort());
            }
        })};
    for (const bool at_progress : {false, true}) {
        for (const int32_t start : {3, 0}) {
            SCOPED_TRACE(textformat::format("start %d, abort %s", start,
                                            at_progress ? "at the first progress report" : "after the reservation"));
            abort_at_progress = at_progress;
            WalletRescanReserver reserver{*m_wallet};
            ASSERT_TRUE(reserver.TryReserve());
            if (!at_progress) {
                EXPECT_TRUE(m_wallet->RequestRescanAbort());
            }
            const CWallet::ScanResult aborted{m_wallet->ScanForWalletTransactions(
                m_chain->getBlockHash(start), start, std::nullopt, reserver, /*update_existing=*/true,
                /*save_progress=*/false)};
            EXPECT_EQ(aborted.status, CWallet::ScanResult::USER_ABORT);
            EXPECT_FALSE(aborted.stopped_by_shutdown);
            EXPECT_FALSE(aborted.last_scanned_block_height);
            EXPECT_EQ(aborted.first_unscanned_height, start);
            EXPECT_EQ(aborted.first_unscanned_block, m_chain->getBlockHash(start));
            EXPECT_TRUE(Logged(textformat::format("[w] Rescan aborted at block %d. Progress=", start)));
        }
    }
}

TEST_F(RescanTest, AShutdownCutsTheScanFromATimeAndTheStoredBestBlockStaysBelowTheFirstBlockNotScanned)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    const int32_t paid_height{TipHeightNow() - 4};
    const auto stored_best_block{[this] {
        CBlockLocator locator;
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        EXPECT_TRUE(batch.FetchBestBlock(locator));
        return locator;
    }};
    m_wallet->PersistBestBlock();
    ASSERT_EQ(stored_best_block().vHave.front(), TipHash());

    // The shutdown comes while the scan records the first payment: the next block is not scanned.
    boost::signals2::scoped_connection shutdown{m_wallet->NotifyWalletTxChanged.connect(
        [this](const Txid&, ChangeType) { EXPECT_TRUE(m_interrupt.Trigger()); })};
    {
        WalletRescanReserver reserver{*m_wallet};
        ASSERT_TRUE(reserver.TryReserve());
        CWallet::ScanResult outcome;
        const int64_t start_time{BlockTime(GetBlockIdentity(*paying[0]))};
        EXPECT_EQ(m_wallet->RescanFromTime(start_time, reserver, /*update_existing=*/true, &outcome), start_time);
        ASSERT_TRUE(m_interrupt.Reset());
        EXPECT_EQ(outcome.status, CWallet::ScanResult::USER_ABORT);
        EXPECT_TRUE(outcome.stopped_by_shutdown);
        EXPECT_EQ(outcome.first_unscanned_height, paid_height + 1);
        EXPECT_EQ(outcome.last_scanned_block_height, paid_height);
    }
    EXPECT_TRUE(Recorded(paying[0]));
    EXPECT_FALSE(Recorded(paying[1]));
    EXPECT_TRUE(Logged(textformat::format("[w] Rescan interrupted by shutdown request at block %d.", paid_height + 1)));
    EXPECT_EQ(stored_best_block().vHave.front(), GetBlockIdentity(*paying[0]));
    // Nothing later is written for the rest of the run: not for a processed block, not at the unload.
    const BlockPtr later{MineBlock(WalletScript())};
    Attach(later);
    EXPECT_TRUE(Recorded(later));
    m_wallet->RecordLastProcessedBlock(TipHeightNow(), TipHash());
    m_wallet->PersistBestBlock();
    EXPECT_EQ(stored_best_block().vHave.front(), GetBlockIdentity(*paying[0]));
}

TEST_F(RescanTest, AShutdownMovesAStoredHoldUpToTheLastBlockScannedAndAFailedWriteKeepsTheHold)
{
    Mine(4);
    Flush();
    m_wallet = CreateAtTipTime("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    for (const bool write_fails : {false, true}) {
        SCOPED_TRACE(write_fails ? "the stop's write fails" : "the stop's write succeeds");
        // A run of its own, over a file whose best-block writes can be made to fail, that missed three payments.
        wallet_object_test::SwitchedWritesDatabase& db{ReloadWithSwitchedWrites()};
        ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
        m_wallet->DisconnectChainNotifications();
        const std::vector<BlockPtr> paying{MissBlocks(3)};
        const int32_t paid_height{TipHeightNow() - 4};
        const int32_t start_height{paid_height - 1};

        // rescanblockchain's hold below its first block; the shutdown comes while the scan records the first
        // payment, and the next block is not scanned.
        boost::signals2::scoped_connection shutdown{m_wallet->NotifyWalletTxChanged.connect(
            [&](const Txid&, ChangeType) {
                if (write_fails) db.m_failures.types = {"bestblock", "bestblock_nomerkle"};
                EXPECT_TRUE(m_interrupt.Trigger());
            })};
        {
            WalletRescanReserver reserver{*m_wallet};
            ASSERT_TRUE(reserver.TryReserve());
            m_wallet->HoldBestBlockForScanAt(start_height, reserver);
            ASSERT_TRUE(StoreHold());
            ASSERT_EQ(StoredBestBlock(*m_wallet).vHave.front(), m_chain->getBlockHash(start_height - 1));
            const CWallet::ScanResult outcome{m_wallet->ScanForWalletTransactions(
                m_chain->getBlockHash(start_height), start_height, std::nullopt, reserver, /*update_existing=*/true,
                /*save_progress=*/true)};
            shutdown.disconnect();
            ASSERT_TRUE(m_interrupt.Reset());
            ASSERT_TRUE(outcome.stopped_by_shutdown);
            EXPECT_EQ(outcome.last_scanned_block_height, paid_height);
        }
        db.m_failures.types.clear();
        EXPECT_TRUE(Recorded(paying[0]));
        EXPECT_FALSE(Recorded(paying[1]));
        // The next load scans from the block the scan reached, or, when that could not be written, from the hold.
        const int32_t kept{write_fails ? start_height : paid_height + 1};
        EXPECT_EQ(StoredBestBlock(*m_wallet).vHave.front(), m_chain->getBlockHash(kept - 1));
        EXPECT_TRUE(Logged(textformat::format("[w] Best block kept below height %d for the rest of this run", kept)));
        // Nothing later is written for the rest of the run.
        m_wallet->RecordLastProcessedBlock(TipHeightNow(), TipHash());
        m_wallet->PersistBestBlock();
        EXPECT_EQ(StoredBestBlock(*m_wallet).vHave.front(), m_chain->getBlockHash(kept - 1));
    }
}

TEST_F(RescanTest, AFailedWriteEndsTheScanAtItsBlockAndTheStoredBestBlockStaysBelowIt)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    m_wallet->PersistBestBlock();
    ASSERT_EQ(StoredBestBlock(*m_wallet).vHave.front(), TipHash());
    int32_t failing_height{-1};
    ASSERT_TRUE(m_chain->findBlock(GetBlockIdentity(*paying[1]), interfaces::FoundBlock{}.height(failing_height)));

    // The record of the second payment cannot be written, as on a full disk.
    const Txid failing{paying[1]->vtx[0]->GetHash()};
    boost::signals2::scoped_connection full_disk{m_wallet->NotifyWalletTxChanged.connect(
        [&](const Txid& txid, ChangeType) {
            if (txid == failing) throw WalletWriteError{"DB error adding transaction to wallet, write failed"};
        })};
    CWallet::ScanResult outcome;
    {
        WalletRescanReserver reserver{*m_wallet};
        ASSERT_TRUE(reserver.TryReserve());
        const int64_t start_time{BlockTime(GetBlockIdentity(*paying[0]))};
        EXPECT_GT(m_wallet->RescanFromTime(start_time, reserver, /*update_existing=*/true, &outcome), start_time);
    }
    full_disk.disconnect();
    EXPECT_EQ(outcome.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(outcome.failure, CWallet::ScanResult::Failure::NOT_WRITTEN);
    EXPECT_EQ(outcome.last_failed_block_height, failing_height);
    EXPECT_EQ(outcome.last_scanned_block_height, failing_height - 1);
    // How the rest gets scanned: a descriptor import's stop names its descriptor; rescanblockchain on a pruned
    // node, which holds no best block below its scan, names the height to scan from again.
    const std::string stop{textformat::format(
        "Rescan stopped at block %d: the wallet file could not be written (is the disk full?). ", failing_height)};
    using Resume = CWallet::ScanResult::Resume;
    for (const auto& [resume, rest] : {
             std::pair{Resume::DESCRIPTOR_IMPORTED, std::string{"The descriptor is imported; once there is room, "
                                                                "the wallet scans the rest of the chain at its next "
                                                                "load."}},
             std::pair{Resume::NEXT_LOAD,
                       std::string{"Once there is room, the wallet scans the rest of the chain at its next load."}},
             std::pair{Resume::RESCAN_AGAIN,
                       textformat::format("Once there is room, run rescanblockchain %d again.", failing_height)},
         }) {
        EXPECT_EQ(outcome.FailureMessage(resume), stop + rest);
    }
    EXPECT_TRUE(Recorded(paying[0]));
    EXPECT_FALSE(Recorded(paying[2]));
    EXPECT_TRUE(Logged(textformat::format("[w] Rescan stopped at block %d: DB error adding transaction to wallet",
                                          failing_height)));
    const auto below{[&] { return StoredBestBlock(*m_wallet).vHave.front(); }};
    EXPECT_EQ(below(), m_chain->getBlockHash(failing_height - 1));
    // Nothing later is written for the rest of the run, the end of the reservation and a processed block included.
    const BlockPtr later{MineBlock(WalletScript())};
    Attach(later);
    EXPECT_TRUE(Recorded(later));
    m_wallet->RecordLastProcessedBlock(TipHeightNow(), TipHash());
    EXPECT_EQ(below(), m_chain->getBlockHash(failing_height - 1));
}

TEST_F(RescanTest, AnImportHoldsTheStoredBestBlockBelowItsScanUntilTheScanHasFinished)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    const auto stored_best_block{[this] { return StoredBestBlock(*m_wallet); }};
    m_wallet->PersistBestBlock();
    ASSERT_EQ(stored_best_block().vHave.front(), TipHash());

    // From the first paying block on, and from the genesis block on (an empty locator).
    const int64_t start_time{BlockTime(GetBlockIdentity(*paying[0]))};
    int32_t start_height{-1};
    ASSERT_TRUE(m_chain->findEarliestBlockAtTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0,
                                                          interfaces::FoundBlock{}.height(start_height)));
    for (const auto& [time, height] : {std::pair{start_time, start_height}, std::pair{int64_t{0}, 0}}) {
        SCOPED_TRACE(height);
        WalletRescanReserver reserver{*m_wallet};
        ASSERT_TRUE(reserver.TryReserve());
        m_wallet->HoldBestBlockForScanFrom(time, reserver);
        // Held in memory until an import stores it with its first record.
        EXPECT_EQ(stored_best_block().vHave.front(), TipHash());
        ASSERT_TRUE(StoreHold());
        const CBlockLocator held{stored_best_block()};
        if (height == 0) {
            EXPECT_TRUE(held.IsNull());
        } else {
            EXPECT_EQ(held.vHave.front(), m_chain->getBlockHash(height - 1));
        }
        // Nothing moves it up while the scan has not finished: not a block processed, a backup or an unload's
        // store of the best block.
        const BlockPtr later{MineBlock(WalletScript())};
        Attach(later);
        m_wallet->RecordLastProcessedBlock(TipHeightNow(), TipHash());
        m_wallet->PersistBestBlock();
        EXPECT_TRUE(m_wallet->BackupToFile(fs::PathToString(m_dir / ("backup" + std::to_string(height)))));
        EXPECT_EQ(stored_best_block().vHave, held.vHave);

        // A scan that read to the end stores the last processed block.
        EXPECT_EQ(m_wallet->RescanFromTime(time, reserver, /*update_existing=*/true), time);
        EXPECT_TRUE(Recorded(paying[0]));
        EXPECT_EQ(stored_best_block().vHave.front(), TipHash());
    }

    // An import that ends without a scan ends the hold with its reservation.
    {
        WalletRescanReserver reserver{*m_wallet};
        ASSERT_TRUE(reserver.TryReserve());
        m_wallet->HoldBestBlockForScanFrom(0, reserver);
        ASSERT_TRUE(StoreHold());
        EXPECT_TRUE(stored_best_block().IsNull());
    }
    EXPECT_EQ(stored_best_block().vHave.front(), TipHash());
}

TEST_F(RescanTest, AShutdownBeforeTheGenesisBlockLeavesAStoredBestBlockThatScansFromIt)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    MissBlocks(1);
    boost::signals2::scoped_connection shutdown{m_wallet->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) {
                EXPECT_TRUE(m_interrupt.Trigger());
            }
        })};
    WalletRescanReserver reserver{*m_wallet};
    ASSERT_TRUE(reserver.TryReserve());
    CWallet::ScanResult outcome;
    m_wallet->RescanFromTime(0, reserver, /*update_existing=*/true, &outcome);
    ASSERT_TRUE(m_interrupt.Reset());
    EXPECT_TRUE(outcome.stopped_by_shutdown);
    EXPECT_EQ(outcome.first_unscanned_height, 0);
    CBlockLocator locator;
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        ASSERT_TRUE(batch.FetchBestBlock(locator));
    }
    EXPECT_TRUE(locator.IsNull());
    EXPECT_EQ(m_chain->locatorFork(locator), 0);
    m_wallet->PersistBestBlock();
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        ASSERT_TRUE(batch.FetchBestBlock(locator));
    }
    EXPECT_TRUE(locator.IsNull());
}

TEST_F(RescanTest, ALoadScansFromAStoredHoldWhateverTheBirthTimeAndFromTheBirthTimeOtherwise)
{
    // Born a day after the blocks that pay it, as a restore whose timestamp came too late: only a scan from a height
    // finds them, and the file's best block tells the next load where that scan got.
    Mine(4);
    Flush();
    SetMockTime(BlockTime(TipHash()) + 100'000);
    m_wallet = Create("w");
    SetMockTime(0);
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    m_wallet->DisconnectChainNotifications();
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    Mine(1);
    const int32_t tip{TipHeightNow()};
    const int32_t below_payments{tip - 6};
    CBlockLocator below;
    ASSERT_TRUE(m_chain->findBlock(m_chain->getBlockHash(below_payments), interfaces::FoundBlock{}.locator(below)));
    const CBlockLocator other{{m_chain->getBlockHash(1)}};

    struct Case {
        std::string name;
        std::function<void(WalletBatch&)> leave; //!< what the file holds when the wallet is next loaded
        int32_t from;
        bool found;
    };
    const std::vector<Case> cases{
        {"a hold", [&](WalletBatch& b) { ASSERT_TRUE(b.StoreHeldBestBlock(below)); }, below_payments, true},
        {"a hold below the genesis block", [&](WalletBatch& b) { ASSERT_TRUE(b.StoreHeldBestBlock({})); }, 0, true},
        // Blocks from the birth time less 2 hours on: none.
        {"no hold", [&](WalletBatch& b) { ASSERT_TRUE(b.StoreBestBlock(below)); }, tip, false},
        {"a hold an older build stored a best block over",
         [&](WalletBatch& b) {
             ASSERT_TRUE(b.StoreHeldBestBlock(other));
             ASSERT_TRUE(b.StoreBestBlock(below));
         },
         tip, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            WalletBatch batch{m_wallet->GetWalletDatabase()};
            c.leave(batch);
        }
        if (HasFatalFailure()) return;
        Release(m_wallet);
        const size_t lines_before{Lines().size()};
        m_wallet = Create("w");
        ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
        m_wallet->DisconnectChainNotifications();
        const std::vector<std::string> lines{Lines()};
        const std::string from{textformat::format("[w] Rescanning last %d blocks (from block %d)...", tip - c.from,
                                                  c.from)};
        EXPECT_TRUE(std::any_of(lines.begin() + lines_before, lines.end(),
                                [&](const std::string& line) { return line.find(from) != std::string::npos; }))
            << from;
        for (const BlockPtr& block : paying) EXPECT_EQ(Recorded(block), c.found);
        // A load whose scan read to the end leaves a best block that is no hold.
        EXPECT_EQ(StoredBestBlock(*m_wallet).vHave.front(), TipHash());
        EXPECT_FALSE(WalletBatch{m_wallet->GetWalletDatabase()}.FetchScanHold());

        // The next case starts from a wallet without the payments.
        for (const BlockPtr& block : paying) {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            if (Recorded(block)) {
                ASSERT_TRUE(m_wallet->RemoveTxs({block->vtx[0]->GetHash()}));
            }
        }
    }
}

TEST_F(RescanTest, AHoldAndItsMarkAreStoredTogetherOrNeither)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    wallet_object_test::SwitchedWritesDatabase& db{ReloadWithSwitchedWrites()};
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    const CBlockLocator stored{StoredBestBlock(*m_wallet)};
    const CBlockLocator held{{m_chain->getBlockHash(1)}};
    for (const std::string failing : {"bestblock_nomerkle", "scanhold"}) {
        SCOPED_TRACE(failing);
        db.m_failures.types = {failing};
        {
            WalletBatch batch{m_wallet->GetWalletDatabase()};
            EXPECT_FALSE(batch.StoreHeldBestBlock(held));
            // In a transaction of the caller's, as an import stores its hold with its first record.
            ASSERT_TRUE(batch.BeginTxn());
            EXPECT_FALSE(batch.StoreHeldBestBlock(held));
            EXPECT_TRUE(batch.AbortTxn());
        }
        EXPECT_EQ(StoredBestBlock(*m_wallet).vHave, stored.vHave);
        EXPECT_FALSE(WalletBatch{m_wallet->GetWalletDatabase()}.FetchScanHold());
    }
    db.m_failures.types.clear();
    ASSERT_TRUE(WalletBatch{m_wallet->GetWalletDatabase()}.StoreHeldBestBlock(held));
    EXPECT_EQ(StoredBestBlock(*m_wallet).vHave, held.vHave);
    EXPECT_EQ(WalletBatch{m_wallet->GetWalletDatabase()}.FetchScanHold(), held.vHave.front());
}

TEST_F(RescanTest, AnUnreadableBlockFailsTheScanWhichStillScansTheLaterBlocks)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const int32_t start{TipHeightNow()};
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    const uint256 unreadable{GetBlockIdentity(*paying[1])};
    ForgetBlockData(unreadable);

    const CWallet::ScanResult result{Scan(start)};
    EXPECT_EQ(result.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(result.last_failed_block, unreadable);
    EXPECT_EQ(result.last_scanned_block_hash, TipHash());
    EXPECT_TRUE(Recorded(paying[0]));
    EXPECT_FALSE(Recorded(paying[1]));
    EXPECT_TRUE(Recorded(paying[2]));
}

TEST_F(RescanTest, AfterTheEventsTheScanFollowsTheWalletsChainAndStopsWhenItChangesUnderIt)
{
    StartCompetingBlocks();
    if (HasFatalFailure()) return;
    Attach(m_block_a);
    const std::pair<uint256, int32_t> in_a{GetBlockIdentity(*m_block_a), 1};
    ASSERT_EQ(PaymentBlock(), in_a);
    // The node moves to B; its events have not reached the wallet yet. The scan records what the wallet's chain
    // holds, not B's position 2 over the record of A.
    Invalidate(m_block_a);
    BlockValidationState state;
    ASSERT_TRUE(m_node.chainman->CurrentChainstate().ActivateBestChain(state, nullptr)) << state.ToString();
    Flush();
    ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_b));
    const CWallet::ScanResult followed{Scan(m_parent_height)};
    EXPECT_EQ(followed.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(followed.last_scanned_block_hash, GetBlockIdentity(*m_block_a));
    EXPECT_EQ(PaymentBlock(), in_a);

    // The events then move the record, as they would have without the scan.
    Detach(m_block_a);
    Attach(m_block_b);
    const std::pair<uint256, int32_t> in_b{GetBlockIdentity(*m_block_b), 2};
    EXPECT_EQ(PaymentBlock(), in_b);

    // Events that arrive while a scan runs take B off the wallet's chain before the scan reaches it: the scan
    // stops there and says so.
    boost::signals2::scoped_connection reorganise{m_wallet->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress != 0) return;
            Detach(m_block_b);
            Attach(m_block_a);
        })};
    const CWallet::ScanResult stopped{Scan(m_parent_height + 1)};
    EXPECT_EQ(stopped.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(stopped.failure, CWallet::ScanResult::Failure::REORGANIZED);
    EXPECT_EQ(stopped.last_failed_block, GetBlockIdentity(*m_block_b));
    EXPECT_FALSE(stopped.last_scanned_block_height);
    EXPECT_EQ(stopped.FailureMessage(CWallet::ScanResult::Resume::NEXT_LOAD),
              textformat::format("Rescan stopped at height %d: block %s left the active chain during the scan; run it "
                                 "again",
                                 m_parent_height + 1, GetBlockIdentity(*m_block_b).GetHex()));
    EXPECT_EQ(PaymentBlock(), in_a);
}

TEST_F(RescanTest, TheScanLeavesABlockBeyondTheWalletToTheEventsThatFollow)
{
    StartCompetingBlocks();
    if (HasFatalFailure()) return;
    // The node went P -> B -> A while the wallet is still at P: its queue holds B's arrival, B's departure and A's
    // arrival. A scan from A's height (as a scan from a time picks it) must not record A ahead of them.
    const CWallet::ScanResult result{Scan(m_parent_height + 1)};
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_FALSE(result.last_scanned_block_height);
    EXPECT_EQ(PaymentBlock(), std::nullopt);

    Attach(m_block_b);
    EXPECT_EQ(PaymentBlock(), std::pair(GetBlockIdentity(*m_block_b), int32_t{2}));
    Detach(m_block_b);
    Attach(m_block_a);
    const std::pair<uint256, int32_t> in_a{GetBlockIdentity(*m_block_a), 1};
    EXPECT_EQ(PaymentBlock(), in_a);
    // Once the wallet is there, the same scan records what the events did.
    EXPECT_EQ(Scan(m_parent_height).last_scanned_block_height, m_parent_height + 1);
    EXPECT_EQ(PaymentBlock(), in_a);
}

TEST_F(RescanTest, ABlockWithoutDataFailsAsPrunedOneThatCannotBeReadAsUnreadable)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const int32_t start{TipHeightNow()};
    const std::vector<BlockPtr> paying{MissBlocks(2)};
    // The first paying block's file position points past its file's end, as in a file a crash cut short; the
    // second's data is gone as pruning leaves it.
    const CBlockIndex* cut{nullptr};
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* index{m_node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*paying[0]))};
        index->nBlockDataPos = 0x7fff'ff00;
        cut = index;
    }
    ForgetBlockData(GetBlockIdentity(*paying[1]));
    // The node's own text for the record that is not the block: the block, its height, its file and the rebuild.
    const std::string cut_text{m_node.chainman->m_blockman.UnreadableBlockMessage(*cut).untranslated};
    ASSERT_NE(cut_text.find(textformat::format("Block %s at height %d could not be read from ",
                                               GetBlockIdentity(*paying[0]).GetHex(), start + 2)),
              std::string::npos);
    ASSERT_NE(cut_text.find("Restart with -reindex"), std::string::npos);
    const interfaces::BlockRead cut_read{interfaces::BlockRead::Kind::NOT_THE_BLOCK, cut_text};

    const CWallet::ScanResult until_first{Scan(start, start + 2)};
    EXPECT_EQ(until_first.failure, CWallet::ScanResult::Failure::UNREADABLE);
    EXPECT_EQ(until_first.last_failed_block_height, start + 2);
    EXPECT_EQ(until_first.unread, cut_read);
    EXPECT_EQ(until_first.first_unread, cut_read);
    EXPECT_EQ(until_first.FailureMessage(CWallet::ScanResult::Resume::NEXT_LOAD),
              "Rescan failed. Potentially corrupted data files. " + cut_text);

    // The last failure is the one reported; the first block that could not be read stays the first.
    const CWallet::ScanResult full{Scan(start)};
    EXPECT_EQ(full.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(full.failure, CWallet::ScanResult::Failure::PRUNED);
    EXPECT_EQ(full.last_failed_block, GetBlockIdentity(*paying[1]));
    EXPECT_EQ(full.FailureMessage(CWallet::ScanResult::Resume::NEXT_LOAD),
              textformat::format("Rescan failed at height %d: block data not available (pruned)", start + 4));
    EXPECT_EQ(full.last_scanned_block_height, start + 3);
    EXPECT_EQ(full.first_unread, cut_read);
}

TEST(ScanResultTest, AnUnreadableBlockIsNamedByTheKindOfItsRead)
{
    using Kind = interfaces::BlockRead::Kind;
    const std::string corrupted{"Rescan failed. Potentially corrupted data files."};
    const std::string node_text{"Block 42 at height 7 could not be read from blk00001.dat: the block file is damaged "
                                "or was changed. Restart with -reindex ..."};
    const std::string open_text{"cannot open blk00001.dat: Permission denied (13)"};
    const struct {
        interfaces::BlockRead read;
        std::string message;
    } cases[]{
        // A copy that is not the block, damaged or with no record that reads back as it: the node's text follows.
        {{Kind::DAMAGED, node_text}, corrupted + " " + node_text},
        {{Kind::NOT_THE_BLOCK, node_text}, corrupted + " " + node_text},
        // A file that could not be opened completes the text: no rebuild is named.
        {{Kind::CANNOT_OPEN, open_text}, corrupted + ": " + open_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CWallet::ScanResult result;
        result.status = CWallet::ScanResult::FAILURE;
        result.failure = CWallet::ScanResult::Failure::UNREADABLE;
        result.unread = c.read;
        EXPECT_EQ(result.FailureMessage(CWallet::ScanResult::Resume::NEXT_LOAD), c.message);
    }
}

TEST_F(RescanTest, RescanFromTimeReturnsWhereTransactionsMayStillBeMissing)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    const std::vector<BlockPtr> paying{MissBlocks(3)};
    WalletRescanReserver reserver{*m_wallet};
    ASSERT_TRUE(reserver.TryReserve());

    // A start after every block (and its window) has nothing to scan.
    const int64_t after_all{BlockTime(TipHash()) + TIMESTAMP_WINDOW + 1};
    EXPECT_EQ(m_wallet->RescanFromTime(after_all, reserver, /*update_existing=*/true), after_all);
    EXPECT_TRUE(Logged("[w] RescanFromTime: Rescanning last 0 blocks"));
    EXPECT_FALSE(Logged("Rescan started"));

    const uint256 unreadable{GetBlockIdentity(*paying[1])};
    ForgetBlockData(unreadable);
    int64_t max_time{0};
    ASSERT_TRUE(m_chain->findBlock(unreadable, interfaces::FoundBlock{}.maxTime(max_time)));
    const int64_t start_time{BlockTime(GetBlockIdentity(*paying[0]))};
    EXPECT_EQ(m_wallet->RescanFromTime(start_time, reserver, /*update_existing=*/true), max_time + 7201);
    EXPECT_TRUE(Recorded(paying[0]));
    EXPECT_TRUE(Recorded(paying[2]));
}

TEST_F(RescanTest, WaitUntilChainSyncedReturnsOnceTheTipReachedTheWallet)
{
    Mine(2);
    Flush();
    m_wallet = Create("w");
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    // Connected without waiting for the notifications.
    Mine(5);
    m_wallet->WaitUntilChainSynced();
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
}

TEST_F(RescanTest, ValidationCallbacksRunWhereWaitingForThemIsRefused)
{
    EXPECT_FALSE(CScheduler::InServiceThread());
    std::promise<bool> inside;
    m_node.validation_signals->RunOnQueue([&inside] { inside.set_value(CScheduler::InServiceThread()); });
    EXPECT_TRUE(inside.get_future().get());
}

TEST_F(RescanTest, LegacyKeyBirthTimesComeFromMetadataOrTheFirstPayingBlock)
{
    Mine(3);
    Flush();
    m_wallet = CreateAtTipTime("legacy", /*flags=*/0);
    ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
    LegacyScriptPubKeyMan* spk_man;
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        spk_man = m_wallet->FindLegacyScriptPubKeyMan();
    }
    ASSERT_NE(spk_man, nullptr);

    // Two keys without metadata: one paid by a block, one never paid.
    const CKey paid_key{MakeRandomKey(/*compressed=*/true)};
    const CKey unpaid_key{MakeRandomKey(/*compressed=*/true)};
    ASSERT_TRUE(spk_man->LoadKey(paid_key, paid_key.ComputePubKey()));
    ASSERT_TRUE(spk_man->LoadKey(unpaid_key, unpaid_key.ComputePubKey()));
    const BlockPtr paying{MineBlock(ScriptForDestination(WitnessV0KeyHash{uint160{paid_key.ComputePubKey().GetID()}}))};
    ASSERT_TRUE(Recorded(paying));
    // A key nothing paid is dated to the block 144 below the last processed one; a payment below that dates it.
    Mine(150);
    Flush();

    std::map<CKeyID, int64_t> birth_times;
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_EQ(m_wallet->GetLastBlockHeight(), 154);
        m_wallet->GetKeyBirthTimes(birth_times);
    }
    EXPECT_EQ(birth_times.at(paid_key.ComputePubKey().GetID()), BlockTime(GetBlockIdentity(*paying)) - 7200);
    EXPECT_EQ(birth_times.at(unpaid_key.ComputePubKey().GetID()), BlockTime(m_chain->getBlockHash(10)) - 7200);
    // The generated keys carry their creation times.
    const auto created{spk_man->KeyCreationTimes()};
    ASSERT_FALSE(created.empty());
    for (const auto& [keyid, time] : created) {
        if (time != 0) {
            EXPECT_EQ(birth_times.at(keyid), time);
        }
    }
}

} // namespace
