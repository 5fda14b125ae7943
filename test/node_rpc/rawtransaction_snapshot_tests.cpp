// getrawtransaction on a node running from a UTXO snapshot: a transaction confirmed below the snapshot's base counts
// its depth as assumed, one in the base block as confirmed, and one above the base (not yet on the active chain)
// has no depth at all.

#include <rpc/rawtransaction.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <validation.h>

#include <validation/snapshot_fixture.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

/** The snapshot fixture's blocks stored with their data, the snapshot of the base block active, and the
 *  raw-transaction commands in a table over it. */
class SnapshotTxLookupTest : public SnapshotChainTest
{
protected:
    node::NodeContext m_node;
    RPCCommandTable m_table;

    void SetUp() override
    {
        SnapshotChainTest::SetUp();
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
        {
            std::lock_guard lock{cs_main};
            for (int height = 1; height <= CHAIN_LENGTH; ++height) {
                const FlatFilePos pos{m_chainman->m_blockman.WriteBlock(m_blocks[height - 1], height)};
                CBlockIndex& index{*m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(m_blocks[height - 1]))};
                index.nFileNumber = pos.nFile;
                index.nBlockDataPos = pos.nPos;
                index.nStatus |= BLOCK_HAVE_DATA;
            }
            m_chainman->m_total_coinstip_cache = 1 << 20;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
        }
        ASSERT_EQ(Activate(m_base_hash), "");
        m_node.chainman = std::move(m_chainman);
        AddRawTransactionRPCCommands(m_table);
        if (QueryRPCWarmup()) EndRPCWarmup();
    }

    void TearDown() override
    {
        m_chainman = std::move(m_node.chainman);
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcdoccheck"); });
        SnapshotChainTest::TearDown();
    }

    /** getrawtransaction at verbosity 1 of the coinbase of the block at height, named by its hash. */
    JsonValue CoinbaseOf(int height)
    {
        const CBlock& block{m_blocks[height - 1]};
        JSONRPCRequest request;
        request.method = "getrawtransaction";
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(block.vtx[0]->GetHash().GetHex());
        request.params.AppendElement(1);
        request.params.AppendElement(GetBlockIdentity(block).GetHex());
        request.context = &m_node;
        return m_table.Execute("getrawtransaction", request);
    }
};

TEST_F(SnapshotTxLookupTest, DepthBelowTheBaseIsAssumedAndFromTheBaseOnConfirmed)
{
    ASSERT_EQ(BASE_HEIGHT, 3);
    const JsonValue below{CoinbaseOf(2)};
    EXPECT_TRUE(below["in_active_chain"].IsTrue());
    EXPECT_EQ(below["confirmations"].AsInt<int>(), 0);
    EXPECT_EQ(below["confirmations_assumed"].AsInt<int>(), 2);
    EXPECT_EQ(below.MemberKeys().back(), "blocktime");

    const JsonValue base{CoinbaseOf(BASE_HEIGHT)};
    EXPECT_EQ(base["confirmations"].AsInt<int>(), 1);
    EXPECT_FALSE(base.HasKey("confirmations_assumed"));

    const JsonValue above{CoinbaseOf(BASE_HEIGHT + 1)};
    EXPECT_FALSE(above["in_active_chain"].IsTrue());
    EXPECT_EQ(above["confirmations"].AsInt<int>(), 0);
    EXPECT_FALSE(above.HasKey("confirmations_assumed"));
    EXPECT_FALSE(above.HasKey("time"));
}

} // namespace
