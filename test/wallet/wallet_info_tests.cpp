// getwalletinfo over a wallet that follows a real regtest node: balances by maturity, the key-pool counts of the
// active descriptors, and the "scanning" member while a rescan is marked running.

#include <wallet/rpc/wallet_info.h>

#include <core_io.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace wallet_rpc_test;

namespace {

using WalletInfoTest = WalletRpcCommandTest;

TEST_F(WalletInfoTest, BalancesAndKeyPoolsFollowTheChain)
{
    const CScript script{WalletScript()};
    const CAmount value{MineBlock(script)->vtx[0]->vout[0].nValue};
    MineBlock(script);
    Mine(99);
    Flush();
    const JsonValue info{Call(wallet::getwalletinfo())};
    EXPECT_EQ(info["walletname"].get_str(), "w");
    EXPECT_EQ(info["format"].get_str(), "sqlite");
    EXPECT_EQ(info["balance"].WriteJson(), AmountToJSON(value).WriteJson());
    EXPECT_EQ(info["immature_balance"].WriteJson(), AmountToJSON(value).WriteJson());
    EXPECT_EQ(info["txcount"].AsInt<int>(), 2);
    // Three keys ahead in each of the three receive descriptors, topped up again after one was handed out.
    EXPECT_EQ(info["keypoolsize"].AsInt<int>(), 9);
    EXPECT_FALSE(info.HasKey("unlocked_until"));
    EXPECT_FALSE(info["scanning"].AsBool());
    EXPECT_EQ(info["lastprocessedblock"]["height"].AsInt<int>(), TipHeightNow());
    EXPECT_EQ(info["lastprocessedblock"]["hash"].get_str(), TipHash().GetHex());
}

TEST_F(WalletInfoTest, ARunningRescanShowsItsDurationAndProgress)
{
    m_wallet->m_scan_start_time = std::chrono::steady_clock::now() - std::chrono::seconds{5};
    m_wallet->m_scan_progress = 0.25;
    m_wallet->m_scanning = true;
    const JsonValue info{Call(wallet::getwalletinfo())};
    m_wallet->m_scanning = false;
    ASSERT_TRUE(info["scanning"].IsObject()) << info["scanning"].WriteJson();
    EXPECT_GE(info["scanning"]["duration"].AsInt<int>(), 5);
    EXPECT_DOUBLE_EQ(info["scanning"]["progress"].AsReal(), 0.25);
}

} // namespace
