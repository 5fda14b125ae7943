// Rescans over a real regtest node: the one-scan reservation, abort at and after the first block, an unreadable
// block in the middle of the range, the scan from a time on, the wait for the chain notifications, and the key
// birth times of a legacy wallet.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <key.h>
#include <scheduler.h>
#include <textformat.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/transaction.h>

#include <wallet/wallet_create_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;
using wallet_create_test::WalletCreateTest;

namespace {

class RescanTest : public WalletCreateTest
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

TEST_F(RescanTest, AnAbortEndsTheScanAsAUserAbortUnlessItNeverLeftTheGenesisBlock)
{
    StartDetachedWallet();
    if (HasFatalFailure()) return;
    MissBlocks(2);
    // The request comes with the first progress report, before the first block.
    boost::signals2::scoped_connection abort{m_wallet->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) m_wallet->m_abort_rescan = true;
        })};

    const CWallet::ScanResult aborted{Scan(3)};
    EXPECT_EQ(aborted.status, CWallet::ScanResult::USER_ABORT);
    EXPECT_FALSE(aborted.last_scanned_block_height);
    EXPECT_TRUE(Logged("[w] Rescan aborted at block 3. Progress="));

    const CWallet::ScanResult at_genesis{Scan(0)};
    EXPECT_EQ(at_genesis.status, CWallet::ScanResult::SUCCESS);
    EXPECT_TRUE(Logged("[w] Rescan completed in"));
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
