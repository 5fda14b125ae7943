// Wallets made and loaded through CWallet::Create over SQLite files of a temporary wallet directory, with the wallet
// context over the real regtest node of the sync fixture: its chain interface and argument manager. With a basic
// block filter index on demand.

#ifndef ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H

#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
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
#include <string>
#include <thread>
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

    /** CWallet::Create over the file of the name; m_error and m_warnings hold what it said. */
    std::shared_ptr<wallet::CWallet> Create(const std::string& name,
                                            uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        m_error = {};
        m_warnings.clear();
        return wallet::CWallet::Create(m_context, name, wallet_object_test::OpenSQLiteWallet(WalletDir() / name), flags,
                                       m_error, m_warnings);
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

} // namespace wallet_create_test

#endif // ORRINDEL_TEST_WALLET_WALLET_CREATE_TEST_UTIL_H
