// Wallets made and loaded through CWallet::Create over SQLite files of a temporary wallet directory, with the wallet
// context over the real regtest node of the sync fixture: its chain interface and argument manager. With a basic
// block filter index on demand, and two competing blocks that hold one payment at different positions.

#ifndef ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/block_info.h>
#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/notify_commands.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_object_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace wallet_create_test {

class WalletCreateTest : public wallet_sync_test::WalletSyncTest
{
protected:
    void SetUp() override
    {
        WalletSyncTest::SetUp();
        if (HasFailure()) return;
        m_context.chain = m_chain.get();
        m_context.args = m_node.args;
        // Small key pools keep the derivation of new wallets short.
        m_node.args->OverrideOption("-keypool", "10");
        fs::create_directories(WalletDir());
    }

    void TearDown() override
    {
        // Subscribed, the node's notification proxy shares ownership of the wallet, which owns the subscription.
        if (m_wallet) m_wallet->DisconnectChainNotifications();
        if (m_filter_index) {
            m_filter_index->StopSync();
            DestroyFilterIndex(BlockFilterType::Basic);
        }
        SetMockTime(0);
        WalletSyncTest::TearDown();
    }

    fs::path WalletDir() const { return m_dir / "wallets"; }

    /** CWallet::Create over the file of the name, a creation when there is no file yet and a load otherwise;
     *  m_error and m_warnings hold what it said. */
    std::shared_ptr<wallet::CWallet> Create(const std::string& name,
                                            uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        const bool exists{fs::exists(wallet::SQLiteFilePath(WalletDir() / name))};
        return Create(name, flags, exists ? wallet::CWallet::Opening::LOAD : wallet::CWallet::Opening::CREATE);
    }
    std::shared_ptr<wallet::CWallet> Create(const std::string& name, uint64_t flags, wallet::CWallet::Opening opening)
    {
        m_error = {};
        m_warnings.clear();
        return wallet::CWallet::Create(m_context, name, wallet_object_test::OpenSQLiteWallet(WalletDir() / name), flags,
                                       opening, m_error, m_warnings);
    }

    /** A new wallet whose keys carry the tip block's time, as if made when that block was new: the blocks after it
     *  concern the wallet, while the regtest chain's old times would put every block before its birth. */
    std::shared_ptr<wallet::CWallet> CreateAtTipTime(const std::string& name,
                                                     uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        SetMockTime(BlockTime(TipHash()));
        auto wallet{Create(name, flags)};
        SetMockTime(0);
        return wallet;
    }

    /** A new wallet whose keys carry the genesis block's time: every block concerns it. */
    std::shared_ptr<wallet::CWallet> CreateAtGenesisTime(const std::string& name)
    {
        SetMockTime(m_params->GenesisBlock().nTime);
        auto wallet{Create(name)};
        SetMockTime(0);
        return wallet;
    }

    /** Drops the subscription, then the reference: the wallet is gone (and its file closed) on return. */
    static void Release(std::shared_ptr<wallet::CWallet>& wallet)
    {
        wallet->DisconnectChainNotifications();
        wallet::WaitForNotifyCommands();
        wallet.reset();
    }

    int64_t BlockTime(const uint256& hash)
    {
        int64_t time{0};
        EXPECT_TRUE(m_chain->findBlock(hash, interfaces::FoundBlock{}.time(time)));
        return time;
    }

    /** Some log line contains the text. */
    bool Logged(const std::string& text)
    {
        const auto lines{Lines()};
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    /** The stored best-block locator of the wallet's file. */
    static CBlockLocator StoredBestBlock(wallet::CWallet& wallet)
    {
        CBlockLocator locator;
        wallet::WalletBatch batch{wallet.GetWalletDatabase()};
        EXPECT_TRUE(batch.FetchBestBlock(locator));
        return locator;
    }

    /** A running basic filter index over the node, caught up with the chain. */
    void StartFilterIndex()
    {
        // Events of blocks connected before are delivered first: the index would take them for new ones.
        Flush();
        ASSERT_TRUE(CreateFilterIndex([this] { return interfaces::MakeChain(m_node); }, BlockFilterType::Basic,
                                      1 << 20, /*in_memory=*/true));
        m_filter_index = FindBlockFilterIndex(BlockFilterType::Basic);
        ASSERT_TRUE(m_filter_index->Initialize());
        ASSERT_TRUE(m_filter_index->StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (!m_filter_index->Summary().synced) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the filter index did not catch up";
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }

    /** Once caught up: waits until the index holds every block of the chain. */
    void SyncFilterIndex()
    {
        Flush();
        ASSERT_TRUE(m_filter_index->BlockUntilSyncedToCurrentChain());
    }

    wallet::WalletContext m_context;
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
    BlockFilterIndex* m_filter_index{nullptr};
};

/** WalletCreateTest with blocks A and B on one parent: A holds a payment T to wallet "w" at position 1, B holds it
 *  at position 2 behind a transaction of no concern to the wallet. */
class CompetingBlocksTest : public WalletCreateTest
{
protected:
    /** Builds A and B over wallet "w", made at the tip (the parent) and detached from the chain; neither block is
     *  processed. */
    void BuildCompetingBlocks()
    {
        const std::vector<wallet_sync_test::BlockPtr> early{Mine(102)};
        Flush();
        m_wallet = CreateAtTipTime("w");
        ASSERT_NE(m_wallet, nullptr) << m_error.untranslated;
        m_wallet->DisconnectChainNotifications();
        const regtest_chain::Utxo coin{wallet_sync_test::OutputOf(*early[0]->vtx[0], 0, m_miner)};
        const regtest_chain::Utxo other{wallet_sync_test::OutputOf(*early[1]->vtx[0], 0, m_miner)};
        const CMutableTransaction payment{wallet_sync_test::SignedSpend(
            {coin}, {CTxOut{coin.output.nValue - wallet_sync_test::SYNC_TEST_FEE, WalletScript()}})};
        const CMutableTransaction unrelated{wallet_sync_test::SignedSpend(
            {other}, {CTxOut{other.output.nValue - wallet_sync_test::SYNC_TEST_FEE, m_foreign}})};
        m_payment_tx = payment;
        m_payment = CTransaction{payment}.GetHash();
        m_parent_height = TipHeightNow();
        regtest_chain::BlockSpec spec;
        spec.txs = {payment};
        spec.fees = wallet_sync_test::SYNC_TEST_FEE;
        m_block_a = m_builder.Build(TipHash(), spec);
        spec.txs = {unrelated, payment};
        spec.fees = 2 * wallet_sync_test::SYNC_TEST_FEE;
        m_block_b = m_builder.Build(TipHash(), spec);
    }

    /** BuildCompetingBlocks, then both processed, A first: A is the node's active block. */
    void StartCompetingBlocks()
    {
        BuildCompetingBlocks();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Process(m_block_a));
        ASSERT_TRUE(Process(m_block_b));
        Flush();
        ASSERT_EQ(TipHash(), GetBlockIdentity(*m_block_a));
    }

    /** What the block notifications deliver for the block, as the node's proxy builds it. */
    void Attach(const wallet_sync_test::BlockPtr& block)
    {
        m_wallet->blockAttached(ChainstateRole::NORMAL, Info(block));
    }
    void Detach(const wallet_sync_test::BlockPtr& block) { m_wallet->blockDisconnected(Info(block)); }

    interfaces::BlockInfo Info(const wallet_sync_test::BlockPtr& block)
    {
        const CBlockIndex* index;
        {
            std::lock_guard lock{cs_main};
            index = m_node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block));
        }
        EXPECT_NE(index, nullptr);
        return kernel::BuildBlockInfo(index, block.get());
    }

    /** The block and position of the payment's record; nothing when it is not confirmed. */
    std::optional<std::pair<uint256, int32_t>> PaymentBlock()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const wallet::CWalletTx* record{Record(m_payment)};
        if (!record) return std::nullopt;
        const auto* confirmed{std::get_if<wallet::TxStateConfirmed>(&record->m_state)};
        if (!confirmed) return std::nullopt;
        return std::pair{confirmed->confirmed_block_hash, confirmed->index_in_block};
    }

    CMutableTransaction m_payment_tx;
    Txid m_payment;
    int32_t m_parent_height{0};
    wallet_sync_test::BlockPtr m_block_a;
    wallet_sync_test::BlockPtr m_block_b;
};

} // namespace wallet_create_test

#endif // ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H
