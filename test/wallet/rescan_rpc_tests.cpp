// "rescanblockchain" and "abortrescan" over a descriptor wallet following a real regtest node, every reply checked
// against its documented shape: block data missing from the range is refused before the scan, unreadable data fails
// the scan, and a reservation held by another scan is neither taken over nor released by a refused call.

#include <wallet/rpc/transactions.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <utility>

using namespace wallet;
using namespace wallet_rpc_test;

namespace {

const std::string RESCAN_CORRUPTION_TEXT{"Failed to rescan unavailable blocks, potentially caused by data corruption. "
                                         "If the issue persists you may want to reindex (see -reindex option)."};

class RescanRpcTest : public WalletRpcCommandTest
{
protected:
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        if (HasFailure()) return;
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    }

    void TearDown() override
    {
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{false});
        WalletRpcCommandTest::TearDown();
    }

    CBlockIndex& IndexAt(int height)
    {
        std::lock_guard lock{cs_main};
        return *m_node.chainman->ActiveChain()[height];
    }

    static std::string Range(int start, int stop)
    {
        return "{\"start_height\":" + std::to_string(start) + ",\"stop_height\":" + std::to_string(stop) + "}";
    }

    Txid Receive(CAmount amount)
    {
        return PayFrom(MinerCoin(0), {CTxOut{amount, WalletScript()}}, /*in_mempool=*/false)->GetHash();
    }

    bool Holds(const Txid& txid)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->mapWallet.contains(txid);
    }

    void Forget(const Txid& txid) { ASSERT_TRUE(m_wallet->RemoveTxs({txid})); }
};

TEST_F(RescanRpcTest, BlocksWithoutDataFailTheRangeCheckAndUnreadableOnesTheScan)
{
    const Txid paid{Receive(COIN)};
    const int tip{TipHeightNow()};
    Forget(paid);

    // A block without data below the range does not matter; inside it, nothing is scanned.
    CBlockIndex& hole{IndexAt(50)};
    {
        std::lock_guard lock{cs_main};
        hole.nStatus &= ~BLOCK_HAVE_DATA;
    }
    EXPECT_EQ(CallError(rescanblockchain(), {}), std::make_pair(-1, RESCAN_CORRUPTION_TEXT));
    EXPECT_EQ(CallError(rescanblockchain(), {40, 60}), std::make_pair(-1, RESCAN_CORRUPTION_TEXT));
    EXPECT_FALSE(Holds(paid));
    EXPECT_EQ(Call(rescanblockchain(), {0, 49}).WriteJson(), Range(0, 49));
    EXPECT_EQ(Call(rescanblockchain(), {51}).WriteJson(), Range(51, tip));
    EXPECT_TRUE(Holds(paid));
    {
        std::lock_guard lock{cs_main};
        hole.nStatus |= BLOCK_HAVE_DATA;
    }

    // Data the index claims but the file does not hold: the scan goes on past it, then the call fails, and what
    // the scan found meanwhile stays.
    Forget(paid);
    CBlockIndex& unreadable{IndexAt(tip - 1)};
    const uint64_t position{unreadable.nBlockDataPos};
    {
        std::lock_guard lock{cs_main};
        unreadable.nBlockDataPos = std::numeric_limits<uint32_t>::max();
    }
    EXPECT_EQ(CallError(rescanblockchain(), {tip - 2}),
              std::make_pair(-1, std::string{"Rescan failed. Potentially corrupted data files."}));
    EXPECT_TRUE(Holds(paid));
    EXPECT_FALSE(m_wallet->m_scanning);
    {
        std::lock_guard lock{cs_main};
        unreadable.nBlockDataPos = position;
    }
    EXPECT_EQ(Call(rescanblockchain(), {tip - 2}).WriteJson(), Range(tip - 2, tip));
}

TEST_F(RescanRpcTest, AnotherScansReservationIsNeitherTakenNorReleased)
{
    const int tip{TipHeightNow()};
    EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    {
        WalletRescanReserver other{*m_wallet};
        ASSERT_TRUE(other.TryReserve());
        EXPECT_EQ(CallError(rescanblockchain(), {}),
                  std::make_pair(-4, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
        EXPECT_TRUE(other.isReserved());
        // The abort is for whichever scan holds the reservation, once.
        EXPECT_EQ(Call(abortrescan()).WriteJson(), "true");
        EXPECT_TRUE(m_wallet->m_abort_rescan);
        EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    }
    EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    // The abort left over from a scan that never ran does not stop the next one.
    EXPECT_EQ(Call(rescanblockchain(), {}).WriteJson(), Range(0, tip));
    EXPECT_EQ(Call(rescanblockchain(), {tip, tip}).WriteJson(), Range(tip, tip));
}

} // namespace
