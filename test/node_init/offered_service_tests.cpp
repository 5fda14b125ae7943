// The network service a node outside prune mode offers at start-up: full blocks, unless a loaded snapshot is still
// being validated in the background, when the node lacks the blocks below the snapshot.

#include <init.h>

#include <kernel/cs_main.h>
#include <protocol.h>
#include <validation.h>

#include <validation/snapshot_fixture.h>
#include <validation/snapshot_test_util.h>

#include <gtest/gtest.h>

#include <mutex>

namespace {

class OfferedServiceTest : public SnapshotChainTest
{
protected:
    void SetUp() override
    {
        SnapshotChainTest::SetUp();
        m_saved_flags = g_local_service_flags;
        g_local_service_flags &= ~uint64_t{NODE_NETWORK};
        WithLock([&] {
            m_chainman->m_total_coinstip_cache = 1 << 20;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
            return true;
        });
    }
    void TearDown() override
    {
        g_local_service_flags = m_saved_flags;
        SnapshotChainTest::TearDown();
    }

    uint64_t m_saved_flags{0};
};

TEST_F(OfferedServiceTest, WithoutASnapshotFullBlocksAreOffered)
{
    EXPECT_TRUE(OfferNetworkService(*m_chainman));
    EXPECT_TRUE(g_local_service_flags & NODE_NETWORK);
    EXPECT_TRUE(Logged("Setting NODE_NETWORK in non-prune mode"));
    EXPECT_FALSE(Logged("NODE_NETWORK_LIMITED"));
}

TEST_F(OfferedServiceTest, ASnapshotInBackgroundValidationOffersOnlyRecentBlocks)
{
    ASSERT_EQ(Activate(m_base_hash), "");
    EXPECT_FALSE(OfferNetworkService(*m_chainman));
    EXPECT_FALSE(g_local_service_flags & NODE_NETWORK);
    EXPECT_TRUE(Logged("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes"));
    EXPECT_FALSE(Logged("Setting NODE_NETWORK"));

    // Once the background chainstate is done with (disabled after validating the snapshot), full blocks again.
    WithLock([&] {
        m_chainman->m_ibd_chainstate->m_disabled = true;
        return true;
    });
    EXPECT_TRUE(OfferNetworkService(*m_chainman));
    EXPECT_TRUE(g_local_service_flags & NODE_NETWORK);
}

} // namespace
