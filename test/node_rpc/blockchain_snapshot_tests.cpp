// "getchainstates" while a UTXO snapshot is loaded: the fully validated chainstate first, the snapshot chainstate
// second with its base block, and a snapshot chainstate left alone counting as validated.

#include <rpc/blockchain.h>

#include <common/args.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <rpc/request.h>
#include <validation.h>

#include <rpc/rpc_test_util.h>
#include <validation/snapshot_fixture.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class SnapshotChainstates : public SnapshotChainTest
{
protected:
    node::NodeContext m_node;

    void SetUp() override
    {
        SnapshotChainTest::SetUp();
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
        WithLock([&] {
            m_chainman->m_total_coinstip_cache = 1 << 20;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
            return true;
        });
        ASSERT_EQ(Activate(m_base_hash), "");
    }

    void TearDown() override
    {
        m_chainman = std::move(m_node.chainman);
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcdoccheck"); });
        SnapshotChainTest::TearDown();
    }

    JsonValue Chainstates()
    {
        if (!m_node.chainman) m_node.chainman = std::move(m_chainman);
        const RPCHelpMan command{getchainstates()};
        JSONRPCRequest request{rpc_test::Request("getchainstates", "[]")};
        request.context = &m_node;
        return command.HandleRequest(request);
    }
};

TEST_F(SnapshotChainstates, TheSnapshotChainstateComesSecondUnvalidated)
{
    const JsonValue answer{Chainstates()};
    EXPECT_EQ(answer["headers"].WriteJson(), std::to_string(CHAIN_LENGTH));
    const JsonValue& list{answer["chainstates"]};
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_EQ(list[0]["blocks"].WriteJson(), "0");
    EXPECT_EQ(list[0]["validated"].WriteJson(), "true");
    EXPECT_FALSE(list[0].HasKey("snapshot_blockhash"));
    EXPECT_EQ(list[1]["blocks"].WriteJson(), std::to_string(BASE_HEIGHT));
    EXPECT_EQ(list[1]["bestblockhash"].get_str(), m_base_hash.GetHex());
    EXPECT_EQ(list[1]["validated"].WriteJson(), "false");
    EXPECT_EQ(list[1]["snapshot_blockhash"].get_str(), m_base_hash.GetHex());
    // The snapshot's base hash comes after the cache sizes, before "validated".
    EXPECT_EQ(list[1].MemberKeys(),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                        "verificationprogress", "coins_db_cache_bytes", "coins_tip_cache_bytes",
                                        "snapshot_blockhash", "validated"}));
}

TEST_F(SnapshotChainstates, ALoneSnapshotChainstateIsValidated)
{
    Chainstates();
    {
        std::lock_guard lock{cs_main};
        m_node.chainman->m_ibd_chainstate->m_disabled = true;
    }
    const JsonValue list{Chainstates()["chainstates"]};
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list[0]["validated"].WriteJson(), "true");
    EXPECT_EQ(list[0]["snapshot_blockhash"].get_str(), m_base_hash.GetHex());
}

} // namespace
