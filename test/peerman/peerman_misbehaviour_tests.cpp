// Misbehaviour, the punishment of invalid blocks and headers, and the chain-sync eviction of outbound peers.

#include <peerman/peerman_fixture.h>

#include <consensus/validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using peerman_test::FakeBranch;
using peerman_test::PeermanFixture;
using peerman_test::PeermanTestService;

// Follows punishment through its two stages and then the slower eviction of outbound peers with
// too little chain work. A misbehaviour report or a punishable validation result first just flags
// the peer, which shows as a score of 100. MaybeDiscourageAndDisconnect later consumes that flag
// and decides from permissions, connection type and address what happens. The eviction tests call
// ConsiderEviction directly with chosen times while holding cs_main, so each deadline can be
// checked to the second.
class PeermanMisbehaviourTest : public PeermanFixture
{
};

TEST_F(PeermanMisbehaviourTest, MisbehavingDisconnectsAndDiscouragesUnlessSpared)
{
    struct Case {
        const char* name;
        const char* address;
        ConnectionType type;
        NetPermissionFlags perms;
        bool disconnected;
        bool discouraged;
        std::string line;
    };
    // Local peers share the loopback address, so discouraging it would hit them all; that row
    // expects a disconnect alone. The last two rows expect neither action, though the peer is
    // still flagged.
    const std::vector<Case> cases{
        {"remote inbound", "1.2.3.4", ConnectionType::INBOUND, NetPermissionFlags::None, true, true,
         "Disconnecting and discouraging peer "},
        {"local inbound", "127.0.0.1", ConnectionType::INBOUND, NetPermissionFlags::None, true, false,
         "Warning: disconnecting but not discouraging local peer "},
        {"noban", "1.2.3.5", ConnectionType::INBOUND, NetPermissionFlags::NoBan, false, false,
         "Not punishing noban peer "},
        {"manual", "1.2.3.6", ConnectionType::MANUAL, NetPermissionFlags::None, false, false,
         "Not punishing manually connected peer "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines from an earlier row would otherwise satisfy the Logged checks of this one.
        m_lines.clear();
        CNode& node{AddNode(c.type, PeermanTestService(c.address, 8333), c.perms)};
        // This just raises the flag. Nothing is disconnected until MaybeDiscourageAndDisconnect
        // runs below.
        m_peerman->UnitTestMisbehaving(node.GetId());
        EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + "\n"));
        NodeStateStats stats;
        ASSERT_TRUE(m_peerman->CopyNodeStateStats(node.GetId(), stats));
        EXPECT_EQ(stats.m_misbehavior_score, 100);
        // The result tells whether the peer was acted on, not whether it was flagged: noban and
        // manual peers return false.
        const bool acted{m_peerman->MaybeDiscourageAndDisconnect(node, *m_peerman->GetPeerRef(node.GetId()))};
        EXPECT_EQ(acted, c.disconnected);
        EXPECT_TRUE(Logged(c.line));
        EXPECT_EQ(m_banman->IsDiscouragedAddress(node.m_addr), c.discouraged);
        // A discouraged address is disconnected through the connection manager's node list, which these bare
        // nodes are not in; the others are marked directly.
        if (!c.discouraged) {
            EXPECT_EQ(node.m_disconnect.load(), c.disconnected);
        }
        // The flag is consumed either way.
        ASSERT_TRUE(m_peerman->CopyNodeStateStats(node.GetId(), stats));
        EXPECT_EQ(stats.m_misbehavior_score, 0);
        // With the flag gone, a second call has nothing to do, even for a peer that was punished
        // the first time.
        EXPECT_FALSE(m_peerman->MaybeDiscourageAndDisconnect(node, *m_peerman->GetPeerRef(node.GetId())));
    }
}

TEST_F(PeermanMisbehaviourTest, EveryInvalidBlockOrHeaderResultFlagsItsSender)
{
    struct Case {
        BlockValidationResult result;
        bool via_compact;
        const char* word; // nullptr: not punished
    };
    // The same result can be judged differently by its route. Consensus failures and mutated
    // blocks are forgiven when they came by compact block, since those may be relayed before full
    // validation. A checkpoint failure counts even then, because the header alone shows it.
    const std::vector<Case> cases{
        {BlockValidationResult::BLOCK_INVALID_HEADER, false, "block header"},
        {BlockValidationResult::BLOCK_MISSING_PREV, false, "block header"},
        {BlockValidationResult::BLOCK_INVALID_PREV, false, "block header"},
        {BlockValidationResult::BLOCK_CHECKPOINT, true, "block header"},
        {BlockValidationResult::BLOCK_CONSENSUS, false, "block"},
        {BlockValidationResult::BLOCK_CACHED_INVALID, false, "block"},
        {BlockValidationResult::BLOCK_MUTATED, false, "block"},
        {BlockValidationResult::BLOCK_CONSENSUS, true, nullptr},
        {BlockValidationResult::BLOCK_MUTATED, true, nullptr},
        {BlockValidationResult::BLOCK_TIME_FUTURE, false, nullptr},
        {BlockValidationResult::BLOCK_HEADER_LOW_WORK, false, nullptr},
        {BlockValidationResult::BLOCK_RESULT_UNSET, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.result) << (c.via_compact ? " via compact block" : ""));
        m_lines.clear();
        // An inbound peer: once only tolerated, now disconnected and discouraged like any other.
        CNode& node{AddNode(ConnectionType::INBOUND, PeermanTestService("2.3.4.5", 8333))};
        BlockValidationState state;
        state.Invalid(c.result, "bad", "");
        // The message given here is logged as it stands for unpunished results; punished ones log
        // the score line instead.
        m_peerman->MaybePunishNodeForBlock(node.GetId(), state, c.via_compact, "invalid header received");
        NodeStateStats stats;
        ASSERT_TRUE(m_peerman->CopyNodeStateStats(node.GetId(), stats));
        EXPECT_EQ(stats.m_misbehavior_score, c.word ? 100 : 0);
        if (c.word) {
            // The peer id appears twice: once in the common prefix and once in the reason text.
            EXPECT_TRUE(Logged(textformat::format("Misbehaving: peer=%d: peer=%d got DoS score 100 on invalid %s\n",
                                                  node.GetId(), node.GetId(), c.word)));
            EXPECT_TRUE(m_peerman->MaybeDiscourageAndDisconnect(node, *m_peerman->GetPeerRef(node.GetId())));
            EXPECT_TRUE(m_banman->IsDiscouragedAddress(node.m_addr));
            // All rows use the same address, so a discouragement left over from one row would make
            // the next row's check pass by itself.
            m_banman->ClearAllBans();
        } else {
            EXPECT_TRUE(Logged(textformat::format("peer=%d: invalid header received\n", node.GetId())));
        }
    }
    // A noban sender is flagged but spared by the send loop.
    CNode& noban{AddNode(ConnectionType::INBOUND, PeermanTestService("2.3.4.6", 8333), NetPermissionFlags::NoBan)};
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad", "");
    m_peerman->MaybePunishNodeForBlock(noban.GetId(), state, false);
    // False here means the flag was dropped without action, so the node's disconnect mark must
    // stay unset as well.
    EXPECT_FALSE(m_peerman->MaybeDiscourageAndDisconnect(noban, *m_peerman->GetPeerRef(noban.GetId())));
    EXPECT_FALSE(noban.m_disconnect);
}

TEST_F(PeermanMisbehaviourTest, AnOutboundPeerBehindTheTipIsAskedThenDropped)
{
    const int64_t t0{1'700'000'000};
    SetMockTime(std::chrono::seconds{t0});
    CNode& out{AddNode(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& in{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.5", 8333))};
    PeerRef peer{m_peerman->GetPeerRef(out.GetId())};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    // No headers sync has run here, so the flag is set by hand. Setting it for both peers leaves
    // the connection type as what separates them.
    for (CNode* node : {&out, &in}) m_peerman->State(node->GetId())->m_headers_sync_started = true;
    // A reference, not a copy, so the checks below see each change that ConsiderEviction makes.
    const NodeSyncState& state{*m_peerman->State(out.GetId())};
    // Runs both peers through the same moment, given in seconds after t0, so the inbound one
    // serves as the control.
    const auto at = [&](int64_t offset) {
        m_peerman->ConsiderEviction(out, *peer, std::chrono::seconds{t0 + offset});
        m_peerman->ConsiderEviction(in, *m_peerman->GetPeerRef(in.GetId()), std::chrono::seconds{t0 + offset});
    };

    at(0);
    // The first look gives the peer 1200 seconds, 20 minutes, to show a chain with as much work as
    // our tip at this moment, which is kept as the benchmark.
    EXPECT_EQ(state.m_chain_sync.m_deadline.count(), t0 + 1200);
    EXPECT_EQ(state.m_chain_sync.m_work_header, m_chainman->ActiveTip());
    // The deadline must have passed, not just been reached, so nothing is sent at exactly 1200.
    at(1200);
    EXPECT_TRUE(Sent(out).empty());
    SetMockTime(std::chrono::seconds{t0 + 1201});
    at(1201);
    EXPECT_EQ(Sent(out), std::vector<std::string>{NetMsgType::GETHEADERS});
    EXPECT_TRUE(state.m_chain_sync.m_getheaders_sent);
    // The request opens a second wait of two minutes, counted from when it was made: 1201 + 120 =
    // 1321.
    EXPECT_EQ(state.m_chain_sync.m_deadline.count(), t0 + 1321);
    EXPECT_TRUE(Logged("to verify chain work (current best known block:<none>, benchmark blockhash: "));
    // Again the exact deadline still spares the peer; one second later it is dropped.
    at(1321);
    EXPECT_FALSE(out.m_disconnect);
    at(1322);
    EXPECT_TRUE(out.m_disconnect);
    EXPECT_TRUE(Logged("Outbound peer has old chain, best known block = <none>, disconnecting peer="));
    EXPECT_FALSE(in.m_disconnect); // inbound peers are never watched
    // A zero deadline means no watch was ever started for this peer.
    EXPECT_EQ(m_peerman->State(in.GetId())->m_chain_sync.m_deadline.count(), 0);
}

TEST_F(PeermanMisbehaviourTest, APeerThatCatchesUpOrIsProtectedIsNotWatched)
{
    const int64_t t0{1'700'000'000};
    // Block-relay-only connections are watched in the same way as full outbound ones.
    CNode& out{AddNode(ConnectionType::BLOCK_RELAY)};
    CNode& kept{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("1.2.3.5", 8333))};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    NodeSyncState& state{*m_peerman->State(out.GetId())};
    state.m_headers_sync_started = true;
    m_peerman->ConsiderEviction(out, *m_peerman->GetPeerRef(out.GetId()), std::chrono::seconds{t0});
    EXPECT_EQ(state.m_chain_sync.m_deadline.count(), t0 + 1200);
    // Catching up is simulated by pointing the peer's best known block at our tip.
    state.m_best_known_block = m_chainman->ActiveTip();
    // 5000 is far past the 1200 deadline, so without the new best block this call would have sent
    // the getheaders request. Instead it clears both the deadline and the benchmark.
    m_peerman->ConsiderEviction(out, *m_peerman->GetPeerRef(out.GetId()), std::chrono::seconds{t0 + 5000});
    EXPECT_EQ(state.m_chain_sync.m_deadline.count(), 0);
    EXPECT_EQ(state.m_chain_sync.m_work_header, nullptr);
    EXPECT_FALSE(out.m_disconnect);

    NodeSyncState& kept_state{*m_peerman->State(kept.GetId())};
    kept_state.m_headers_sync_started = true;
    kept_state.m_chain_sync.m_protected = true;
    m_peerman->ConsiderEviction(kept, *m_peerman->GetPeerRef(kept.GetId()), std::chrono::seconds{t0});
    // The peer has no known block and would normally get a deadline of t0 + 1200; protection alone
    // prevents it.
    EXPECT_EQ(kept_state.m_chain_sync.m_deadline.count(), 0);
    kept_state.m_chain_sync.m_protected = false; // FinalizeNode counts protected peers
}

} // namespace
