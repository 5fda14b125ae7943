// "dumptxoutset" over a hand-built chain on a node without a connection manager: a dump whose coins database does not
// stand at the block the file would name is refused, and a relative path lands in the network's data directory.

#include <rpc/blockchain_utxo.h>

#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <rpc/request.h>
#include <util/fs.h>
#include <validation.h>

#include <node_rpc/block_tree_node.h>
#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace {

/** A dump over a hand-built chain whose coins database can be set to lag the tip. */
class SnapshotDumpCommand : public BlockTreeNode
{
protected:
    CBlockIndex* m_tip{nullptr};

    void SetUp() override
    {
        BlockTreeNode::SetUp();
        SelectBaseChainParams(NetworkType::Regtest);
        g_args_manager.OverrideSetting("-datadir", common::SettingsValue{fs::PathToString(m_dir.Path())});
        g_args_manager.ResetPathCache();
        std::filesystem::create_directories(g_args_manager.GetDataDirectory(/*network=*/true));
        m_node.args = &g_args_manager;
        m_tip = Extend(m_genesis, 2);
        Activate(m_tip);
        std::lock_guard lock{cs_main};
        CCoinsViewCache& coins{Chainman().CurrentChainstate().CoinsTip()};
        coins.InsertCoin(COutPoint{Txid::FromUint256(uint256::ONE), 0}, Coin{CTxOut{5000, CScript{}}, 1, false}, false);
    }

    void TearDown() override
    {
        g_args_manager.ResetPathCache();
        BlockTreeNode::TearDown();
    }

    void SetCoinsBestBlock(const CBlockIndex& entry)
    {
        std::lock_guard lock{cs_main};
        Chainman().CurrentChainstate().CoinsTip().SetBestBlockHash(entry.GetBlockHash());
    }

    /** The dump command for an unrestricted user. */
    JsonValue Dump(const std::string& params)
    {
        const RPCHelpMan command{dumptxoutset()};
        JSONRPCRequest request{Request(params)};
        request.method = command.m_name;
        request.wallet_restriction.clear();
        return command.HandleRequest(request);
    }

    std::string Params(const std::string& name) const
    {
        return "[\"" + fs::PathToString(m_dir.Path() / name) + "\", \"latest\"]";
    }
};

TEST_F(SnapshotDumpCommand, ADatabaseBehindTheTipNamesNoFile)
{
    // As after a flush that failed: the database holds the coins of the tip's parent.
    SetCoinsBestBlock(*m_tip->pprev);
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Dump(Params("behind.dat")); }),
              "-1 Could not roll back to requested height.");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "behind.dat"));

    SetCoinsBestBlock(*m_tip);
    const JsonValue reply{Dump(Params("current.dat"))};
    EXPECT_EQ(reply["base_hash"].get_str(), m_tip->GetBlockHash().GetHex());
    EXPECT_EQ(reply["base_height"].AsInt<int>(), 2);
    EXPECT_EQ(reply["coins_written"].AsInt<uint64_t>(), 1u);
    EXPECT_TRUE(std::filesystem::exists(m_dir.Path() / "current.dat"));
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "current.dat.incomplete"));
}

TEST_F(SnapshotDumpCommand, ARelativePathLandsInTheNetworkDirectory)
{
    SetCoinsBestBlock(*m_tip);
    const JsonValue reply{Dump("[\"relative.dat\", \"latest\"]")};
    const fs::path expected{g_args_manager.GetDataDirectory(/*network=*/true) / "relative.dat"};
    EXPECT_EQ(reply["path"].get_str(), fs::PathToString(expected));
    EXPECT_TRUE(std::filesystem::exists(expected));
}

} // namespace
