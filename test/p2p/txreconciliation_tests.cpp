/*
 * Checks the tracker that negotiates transaction reconciliation with peers: salts are drawn at
 * pre-registration, combined at registration, read back as two key words and dropped when the peer
 * is forgotten. The order matters, since registering without a prior pre-registration is refused.
 * Each test gets a new tracker from the fixture, so peer ids can be reused between tests.
 */
#include <node/txreconciliation.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

namespace {

class TxReconciliationTest : public GlobalLogger
{
protected:
    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::TXRECONCILIATION);
    }

    TxReconciliationTracker m_tracker{RECONCILIATION_VERSION};
};

// The first call passes the larger salt first, so it already depends on the salts being sorted
// before hashing. Swapping the arguments must give the same pair, because each node knows its own
// salt as the local one.
TEST_F(TxReconciliationTest, CombinedSaltMatchesAnIndependentComputation)
{
    // SHA-256 of SHA-256("Tx Relay Salting") twice, then the smaller and the larger salt little-endian, computed with
    // Python's hashlib; k0 and k1 are its first two little-endian words.
    const auto [k0, k1]{ComputeReconciliationSalt(0x0123456789abcdef, 0x00000000deadbeef)};
    EXPECT_EQ(k0, 0x71e6dad152e8ae70u);
    EXPECT_EQ(k1, 0xd3c4141be894a44au);
    EXPECT_EQ(ComputeReconciliationSalt(0x00000000deadbeef, 0x0123456789abcdef), std::make_pair(k0, k1));
}

TEST_F(TxReconciliationTest, BothSidesDeriveTheSameSalt)
{
    TxReconciliationTracker remote{RECONCILIATION_VERSION};
    const uint64_t local_salt{m_tracker.PreRegisterPeer(1)};
    const uint64_t remote_salt{remote.PreRegisterPeer(2)};
    EXPECT_TRUE(Logged("Pre-register peer=1"));
    // This node connected to peer 1; the remote node sees us as inbound peer 2.
    EXPECT_EQ(m_tracker.RegisterPeer(1, /*peer_inbound=*/false, 1, remote_salt), ReconciliationRegisterResult::REGISTERED);
    EXPECT_EQ(remote.RegisterPeer(2, /*peer_inbound=*/true, 1, local_salt), ReconciliationRegisterResult::REGISTERED);
    EXPECT_TRUE(Logged("Register peer=1 (inbound=0)"));
    EXPECT_TRUE(Logged("Register peer=2 (inbound=1)"));

    // The starting values are the opposite of the expected ones, and the key words differ between
    // the sides, so an output left unwritten would fail the checks.
    bool initiator{false}, remote_initiator{true};
    uint64_t k0{0}, k1{0}, remote_k0{1}, remote_k1{1};
    ASSERT_TRUE(m_tracker.GetRegisteredState(1, initiator, k0, k1));
    ASSERT_TRUE(remote.GetRegisteredState(2, remote_initiator, remote_k0, remote_k1));
    EXPECT_TRUE(initiator) << "the side that connected initiates";
    EXPECT_FALSE(remote_initiator);
    EXPECT_EQ(k0, remote_k0);
    EXPECT_EQ(k1, remote_k1);
    EXPECT_EQ(std::make_pair(k0, k1), ComputeReconciliationSalt(local_salt, remote_salt));
    // Equal salts are written twice.
    EXPECT_NE(ComputeReconciliationSalt(5, 5), ComputeReconciliationSalt(5, 6));
}

// Walks peer 1 through the results in order. A remote version of 0 is a violation, while 5 is
// accepted, so a peer may announce a higher version than 1. Once registered, a repeated signal is
// refused.
TEST_F(TxReconciliationTest, RegistrationResults)
{
    EXPECT_EQ(m_tracker.RegisterPeer(1, false, 1, 7), ReconciliationRegisterResult::NOT_PREREGISTERED);
    EXPECT_FALSE(m_tracker.IsRegistered(1));

    m_tracker.PreRegisterPeer(1);
    EXPECT_EQ(m_tracker.RegisterPeer(1, false, 0, 7), ReconciliationRegisterResult::PROTOCOL_VIOLATION);
    EXPECT_FALSE(m_tracker.IsRegistered(1));
    // Still pre-registered: a later valid signal registers it.
    EXPECT_EQ(m_tracker.RegisterPeer(1, true, 5, 7), ReconciliationRegisterResult::REGISTERED);
    EXPECT_TRUE(m_tracker.IsRegistered(1));
    EXPECT_EQ(m_tracker.RegisterPeer(1, true, 1, 7), ReconciliationRegisterResult::ALREADY_REGISTERED);
    bool initiator{true};
    uint64_t k0, k1;
    ASSERT_TRUE(m_tracker.GetRegisteredState(1, initiator, k0, k1));
    EXPECT_FALSE(initiator) << "an inbound peer initiates, not this node";

    // A tracker of local version 0 never registers anyone.
    TxReconciliationTracker old{0};
    // Pre-registration works with local version 0 too; the refusal comes at registration, even
    // though the remote version is valid.
    old.PreRegisterPeer(3);
    EXPECT_EQ(old.RegisterPeer(3, false, 1, 7), ReconciliationRegisterResult::PROTOCOL_VIOLATION);
}

TEST_F(TxReconciliationTest, ForgetPeerLogsOnlyForAKnownPeer)
{
    // Has to come before any known peer is forgotten, as the captured log would then already
    // contain the text.
    m_tracker.ForgetPeer(9);
    EXPECT_FALSE(Logged("Forget txreconciliation state"));
    m_tracker.PreRegisterPeer(9);
    m_tracker.ForgetPeer(9);
    EXPECT_TRUE(Logged("Forget txreconciliation state of peer=9"));
    // Forgetting also drops a pending pre-registration, so the peer must start again from the
    // first step.
    EXPECT_EQ(m_tracker.RegisterPeer(9, false, 1, 7), ReconciliationRegisterResult::NOT_PREREGISTERED);

    m_tracker.PreRegisterPeer(4);
    ASSERT_EQ(m_tracker.RegisterPeer(4, false, 1, 7), ReconciliationRegisterResult::REGISTERED);
    m_tracker.ForgetPeer(4);
    EXPECT_FALSE(m_tracker.IsRegistered(4));
}

TEST_F(TxReconciliationTest, PreRegistrationDrawsAFreshSaltEachTime)
{
    const uint64_t a{m_tracker.PreRegisterPeer(1)};
    const uint64_t b{m_tracker.PreRegisterPeer(2)};
    EXPECT_NE(a, b);
}

} // namespace
