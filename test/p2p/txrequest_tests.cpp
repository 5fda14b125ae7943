/*
 * Exercises the transaction request tracker, which decides from which peer an announced hash is
 * fetched, in two ways. The fixture tests drive one tracker through short hand-written call
 * sequences and check its answers at chosen times around a fixed start. The simulation makes
 * random calls on a tracker and the same calls on a simple model, then compares selections,
 * expiries and counters. Time is passed into the calls, so no test waits. Both halves rest on the
 * same cycle: announce, select at a time, mark as requested, then respond, expire or erase.
 */
#include <txrequest.h>

#include <random.h>

#include <p2p/txdownload_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>

using namespace std::chrono_literals;
using txdownload_test::RandomHash;
using txdownload_test::SeedOf;

namespace {

using Expired = std::vector<std::pair<NodeId, GenTxid>>;

// Gives each test a fresh tracker and checks its internal consistency once the test body is done.
// Trackers that a test creates for itself are not covered by this and need their own call to
// CheckConsistency.
class TxRequestTrackerTest : public ::testing::Test
{
protected:
    void TearDown() override { m_tracker.CheckConsistency(); }

    /** A hash whose priority for peer a beats that for peer b (same preferred flag). */
    uint256 HashFavouring(NodeId a, NodeId b)
    {
        // Draws until a hash fits. Both priorities are taken without the preferred flag, so just
        // the hash and the peer decide, and a few draws normally suffice. The draws advance m_rng,
        // so hashes taken afterwards depend on how many were needed.
        while (true) {
            const uint256 hash{RandomHash(m_rng)};
            if (m_tracker.GetPriority(hash, a, false) > m_tracker.GetPriority(hash, b, false)) return hash;
        }
    }

    // Generator and tracker are both deterministic, so a test that has to find out which peer won
    // sees the same winner in every run.
    FastRandomContext m_rng{/*deterministic=*/true};
    TxRequestTracker m_tracker{/*deterministic=*/true};
    // 1000 seconds in microseconds: far enough from zero for the tests to step back by some
    // seconds and still have a positive time.
    const std::chrono::microseconds m_t0{1'000'000'000};
};

TEST_F(TxRequestTrackerTest, SecondAnnouncementOfAPeerChangesNothing)
{
    const uint256 a{RandomHash(m_rng)};
    const uint256 b{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(a), false, m_t0);
    // Same peer and hash, but with another id type, another preferred flag and an earlier time.
    // Had the time been taken over, the selection just before m_t0 would not be empty; had the
    // type been, the selection at m_t0 would hold a wtxid.
    m_tracker.AddAnnouncement(1, GenTxid::Wtxid(a), true, m_t0 - 1s);
    m_tracker.AddAnnouncement(1, GenTxid::Wtxid(b), false, m_t0);
    // The hash alone identifies an announcement of a peer: a as txid and as wtxid is one entry, b
    // is the second.
    EXPECT_EQ(m_tracker.Count(1), 2u);
    EXPECT_EQ(m_tracker.Size(), 2u);
    // Still ready only at m_t0, still a txid, still first in announcement order.
    EXPECT_TRUE(m_tracker.SelectRequestable(1, m_t0 - 1us).empty());
    EXPECT_EQ(m_tracker.SelectRequestable(1, m_t0), (std::vector{GenTxid::Txid(a), GenTxid::Wtxid(b)}));
    // Selected already: a new announcement is still refused.
    m_tracker.AddAnnouncement(1, GenTxid::Wtxid(a), true, m_t0);
    EXPECT_EQ(m_tracker.Count(1), 2u);
}

TEST_F(TxRequestTrackerTest, PreferredPeerWinsUnlessARequestIsInFlight)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(hash), /*preferred=*/false, m_t0);
    m_tracker.AddAnnouncement(2, GenTxid::Txid(hash), /*preferred=*/true, m_t0 + 1s);
    m_tracker.AddAnnouncement(3, GenTxid::Txid(hash), /*preferred=*/false, m_t0);
    // Both non-preferred ready: one of them is chosen.
    const size_t chosen_early{m_tracker.SelectRequestable(1, m_t0).size() + m_tracker.SelectRequestable(3, m_t0).size()};
    // Which of the two wins depends on the priorities computed for this hash, so the test asks
    // both peers and expects one selection in total.
    EXPECT_EQ(chosen_early, 1u);
    // The preferred one becomes ready and takes over.
    EXPECT_EQ(m_tracker.SelectRequestable(2, m_t0 + 1s).size(), 1u);
    // All three are ready now. The preferred flag sets the top bit of the priority, so peer 2
    // beats peers 1 and 3 whatever their hash-based values are.
    EXPECT_TRUE(m_tracker.SelectRequestable(1, m_t0 + 1s).empty());
    EXPECT_TRUE(m_tracker.SelectRequestable(3, m_t0 + 1s).empty());

    // Now with a request in flight to a non-preferred peer.
    TxRequestTracker tracker{true};
    // A tracker of its own, because peer 1 must be the sole candidate when it is selected and
    // requested.
    tracker.AddAnnouncement(1, GenTxid::Txid(hash), false, m_t0);
    ASSERT_EQ(tracker.SelectRequestable(1, m_t0).size(), 1u);
    tracker.MarkRequested(1, hash, m_t0 + 60s);
    tracker.AddAnnouncement(2, GenTxid::Txid(hash), true, m_t0 + 1s);
    // Peer 2 has been ready for a second and is preferred, yet the outstanding request holds the
    // hash back. It stays a candidate, which the next check shows.
    EXPECT_TRUE(tracker.SelectRequestable(2, m_t0 + 2s).empty());
    EXPECT_EQ(tracker.CountCandidates(2), 1u);
    // The request expires: reported once, and the preferred peer gets its turn.
    Expired expired;
    // The expiry time is inclusive: a request that runs until m_t0 + 60s counts as expired at
    // exactly that time, and the same call already offers the hash to peer 2.
    EXPECT_EQ(tracker.SelectRequestable(2, m_t0 + 60s, &expired), std::vector{GenTxid::Txid(hash)});
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, 1);
    EXPECT_EQ(expired[0].second, GenTxid::Txid(hash));
    // The vector still holds the entry of the previous call. Finding it empty shows both that the
    // expiry is not reported again and that the call clears its output instead of appending to it.
    tracker.SelectRequestable(2, m_t0 + 61s, &expired);
    EXPECT_TRUE(expired.empty());
    tracker.CheckConsistency();
}

TEST_F(TxRequestTrackerTest, ExpiryOfTheLastCandidateForgetsTheHash)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Wtxid(hash), false, m_t0);
    m_tracker.AddAnnouncement(2, GenTxid::Wtxid(hash), false, m_t0);
    // One of the two peers is selected at m_t0. An empty answer for peer 1 therefore means that
    // peer 2 won, and the rest of the test works with either outcome.
    const NodeId first{m_tracker.SelectRequestable(1, m_t0).empty() ? NodeId{2} : NodeId{1}};
    const NodeId second{first == 1 ? NodeId{2} : NodeId{1}};
    m_tracker.MarkRequested(first, hash, m_t0 + 10s);
    Expired expired;
    // The request to the first peer ends at this very moment, which completes its announcement and
    // leaves the second as the best ready candidate.
    EXPECT_EQ(m_tracker.SelectRequestable(second, m_t0 + 10s, &expired).size(), 1u);
    EXPECT_EQ(expired.size(), 1u);
    m_tracker.MarkRequested(second, hash, m_t0 + 20s);
    EXPECT_EQ(m_tracker.Size(), 2u); // the completed one stays while another can deliver
    // A request to the second expires, reported by a call for an unrelated peer: nobody is left.
    m_tracker.SelectRequestable(99, m_t0 + 20s, &expired);
    // Expiry is handled for the whole tracker, not just for the peer asked about: peer 99 never
    // announced anything, but its call reports the request to the second peer.
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, second);
    // Both announcements are completed now, so nobody can deliver the hash and its entries go
    // together, including the first peer's, which was completed ten seconds earlier.
    EXPECT_EQ(m_tracker.Size(), 0u);
    EXPECT_EQ(m_tracker.Count(first), 0u);
}

TEST_F(TxRequestTrackerTest, ClockGoingBackDelaysReadyAnnouncementsAgain)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(hash), false, m_t0);
    EXPECT_EQ(m_tracker.SelectRequestable(1, m_t0).size(), 1u);
    // One microsecond before the ready time, the announcement that was selected a moment ago has
    // to wait again.
    EXPECT_TRUE(m_tracker.SelectRequestable(1, m_t0 - 1us).empty());
    m_tracker.CheckTimeConsistency(m_t0 - 1us);
    // The candidate count includes announcements that are still waiting for their time, so going
    // back does not change it.
    EXPECT_EQ(m_tracker.CountCandidates(1), 1u);
    EXPECT_EQ(m_tracker.SelectRequestable(1, m_t0).size(), 1u);
    m_tracker.CheckTimeConsistency(m_t0);
}

TEST_F(TxRequestTrackerTest, SelectionComesInAnnouncementOrder)
{
    std::vector<GenTxid> announced;
    for (int i = 0; i < 20; ++i) {
        // Alternating the id types shows that txid and wtxid announcements share one order. The
        // last of the twenty is ready at m_t0 - 19s and the first at m_t0 itself, so sorting by
        // ready time would give the reverse.
        announced.push_back(i % 2 ? GenTxid::Wtxid(RandomHash(m_rng)) : GenTxid::Txid(RandomHash(m_rng)));
        // Later announcements become ready earlier: the order is still that of announcement.
        m_tracker.AddAnnouncement(4, announced.back(), false, m_t0 - std::chrono::seconds{i});
    }
    EXPECT_EQ(m_tracker.SelectRequestable(4, m_t0), announced);
}

TEST_F(TxRequestTrackerTest, EraseForPeerHandsTheRequestOnOrForgetsTheHash)
{
    // Peer 1 has to win the first selection for the test to give it the request, so the hash is
    // picked to favour it over peer 2.
    const uint256 handed{HashFavouring(1, 2)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(handed), false, m_t0);
    m_tracker.AddAnnouncement(2, GenTxid::Txid(handed), false, m_t0);
    ASSERT_EQ(m_tracker.SelectRequestable(1, m_t0).size(), 1u);
    m_tracker.MarkRequested(1, handed, m_t0 + 60s);
    m_tracker.EraseForPeer(1);
    // Peer 2 gets its turn at once: erasing the peer ends its request, and the 60 seconds need not
    // pass.
    EXPECT_EQ(m_tracker.SelectRequestable(2, m_t0), std::vector{GenTxid::Txid(handed)});

    // Peer 3 held the last announcement that was not completed: the completed ones of others go too.
    const uint256 lost{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(2, GenTxid::Txid(lost), false, m_t0);
    m_tracker.AddAnnouncement(3, GenTxid::Txid(lost), false, m_t0);
    // A response completes an announcement that was never requested as well. Peer 2 then has one
    // live entry (handed) and one completed entry (lost), and the latter is kept just because peer
    // 3 could still deliver.
    m_tracker.MarkResponded(2, lost);
    EXPECT_EQ(m_tracker.Count(2), 2u);
    m_tracker.EraseForPeer(3);
    EXPECT_EQ(m_tracker.Count(2), 1u);
    EXPECT_EQ(m_tracker.Count(3), 0u);
    EXPECT_EQ(m_tracker.Size(), 1u);
}

TEST_F(TxRequestTrackerTest, EraseTxHashDropsARequestWithoutReport)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(hash), false, m_t0);
    m_tracker.AddAnnouncement(2, GenTxid::Txid(hash), false, m_t0);
    // No selection comes first: a request is accepted for a candidate that was never offered to
    // the caller.
    m_tracker.MarkRequested(1, hash, m_t0 + 5s);
    EXPECT_EQ(m_tracker.CountRequested(1), 1u);
    m_tracker.EraseTxHash(hash);
    EXPECT_EQ(m_tracker.CountRequested(1), 0u);
    EXPECT_EQ(m_tracker.Size(), 0u);
    Expired expired;
    // The request would have run out at m_t0 + 5s. Its entry went with the hash, so five seconds
    // later there is nothing to report.
    m_tracker.SelectRequestable(1, m_t0 + 10s, &expired);
    EXPECT_TRUE(expired.empty());
}

TEST_F(TxRequestTrackerTest, RequestOfADelayedCandidateGivesUpTheOtherRequest)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(hash), false, m_t0);
    // Not ready for another 100 seconds, so peer 2 would not be selected at the times used here.
    m_tracker.AddAnnouncement(2, GenTxid::Txid(hash), false, m_t0 + 100s);
    ASSERT_EQ(m_tracker.SelectRequestable(1, m_t0).size(), 1u);
    m_tracker.MarkRequested(1, hash, m_t0 + 60s);
    m_tracker.MarkRequested(2, hash, m_t0 + 30s); // still delayed: accepted
    EXPECT_EQ(m_tracker.CountRequested(1), 0u);
    EXPECT_EQ(m_tracker.CountRequested(2), 1u);
    EXPECT_EQ(m_tracker.Count(1), 1u); // completed, kept while peer 2 may deliver
    // Neither a completed nor a requested pair can be requested again.
    m_tracker.MarkRequested(1, hash, m_t0 + 90s);
    // Peer 1 went from requested to completed when peer 2 took over, and a completed announcement
    // does not become a request again, even with a later expiry.
    EXPECT_EQ(m_tracker.CountRequested(1), 0u);
    std::vector<NodeId> peers;
    m_tracker.ListCandidatePeers(hash, peers);
    // Peer 2 is listed although its announcement is already requested, while the completed peer 1
    // is left out: the list is of peers that may still deliver.
    EXPECT_EQ(peers, std::vector<NodeId>{2});
}

TEST_F(TxRequestTrackerTest, DeterministicTrackersShareTheirPriorities)
{
    TxRequestTracker other{true};
    TxRequestTracker salted_a{false};
    TxRequestTracker salted_b{false};
    const uint256 hash{RandomHash(m_rng)};
    EXPECT_EQ(m_tracker.GetPriority(hash, 5, false), other.GetPriority(hash, 5, false));
    EXPECT_NE(salted_a.GetPriority(hash, 5, false), salted_b.GetPriority(hash, 5, false));
    for (NodeId peer = 0; peer < 50; ++peer) {
        const uint64_t plain{m_tracker.GetPriority(hash, peer, false)};
        const uint64_t preferred{m_tracker.GetPriority(hash, peer, true)};
        // Priorities of non-preferred peers stay below 2^63, which leaves the top bit free for the
        // preferred flag. Any preferred peer is thus at 2^63 or more and ahead of any other, and
        // the lower 63 bits still rank peers of the same kind.
        EXPECT_EQ(plain >> 63, 0u);
        EXPECT_EQ(preferred, plain | (uint64_t{1} << 63));
    }
}

TEST_F(TxRequestTrackerTest, UnknownPeersAndHashesChangeNothing)
{
    const uint256 hash{RandomHash(m_rng)};
    m_tracker.AddAnnouncement(1, GenTxid::Txid(hash), false, m_t0);
    const uint256 unknown{RandomHash(m_rng)};
    // Each of the calls up to the listing names either a peer without announcements or a hash
    // nobody announced. The single entry of peer 1 has to come through them as a candidate.
    m_tracker.MarkRequested(2, hash, m_t0);
    m_tracker.MarkRequested(1, unknown, m_t0);
    m_tracker.MarkResponded(2, hash);
    m_tracker.MarkResponded(1, unknown);
    m_tracker.EraseForPeer(2);
    m_tracker.EraseTxHash(unknown);
    std::vector<NodeId> peers;
    m_tracker.ListCandidatePeers(unknown, peers);
    EXPECT_TRUE(peers.empty());
    EXPECT_EQ(m_tracker.Count(2), 0u);
    EXPECT_EQ(m_tracker.CountRequested(2), 0u);
    EXPECT_EQ(m_tracker.CountCandidates(2), 0u);
    EXPECT_EQ(m_tracker.Count(1), 1u);
    EXPECT_EQ(m_tracker.CountCandidates(1), 1u);
    EXPECT_TRUE(m_tracker.SelectRequestable(2, m_t0).empty());
}

/**
 * A plain model of what the tracker promises, checked against it after every call of a random sequence over many
 * peers and hashes: without an outstanding request, the ready candidate of highest priority is the one selected (so
 * a ready preferred peer comes before any non-preferred one); at most one request per hash is outstanding; each
 * expiry is reported once; a hash that nobody can deliver any more is forgotten.
 */
class TrackerModel
{
public:
    // CANDIDATE covers both waiting and ready announcements. Readiness is worked out from the time
    // whenever it is needed, so a clock that goes back needs no change of state here.
    enum class State { CANDIDATE, REQUESTED, COMPLETED };
    // What one peer announced for one hash. The time is the moment it becomes ready while it is a
    // candidate; Requested() overwrites it with the expiry.
    struct Ann {
        bool preferred;
        bool is_wtxid;
        std::chrono::microseconds time;
        // Counts over all peers and hashes, so the announcements of a peer can be put in order
        // across hashes.
        uint64_t sequence;
        State state;
    };

    // The tracker must outlive the model. It is read for its counters and for its priorities, so
    // the model agrees with salted trackers too without copying their hashing.
    explicit TrackerModel(const TxRequestTracker& tracker) : m_tracker{tracker} {}

    void Add(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // This may create an empty map for a new hash, but then the peer is not in it and is added
        // below, so no hash is left without announcements.
        auto& anns{m_hashes[gtxid.GetHash()]};
        if (anns.contains(peer)) return;
        anns.emplace(peer, Ann{preferred, gtxid.IsWtxid(), reqtime, m_sequence++, State::CANDIDATE});
    }

    void Requested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        const auto it{m_hashes.find(hash)};
        if (it == m_hashes.end() || !it->second.contains(peer)) return;
        Ann& ann{it->second.at(peer)};
        if (ann.state != State::CANDIDATE) return;
        // Keeps at most one request per hash: an earlier one to another peer is given up as
        // completed. The announcement being requested is still a candidate here, so the loop does
        // not touch it.
        for (auto& [other, other_ann] : it->second) {
            if (other_ann.state == State::REQUESTED) other_ann.state = State::COMPLETED;
        }
        ann.state = State::REQUESTED;
        ann.time = expiry;
    }

    void Responded(NodeId peer, const uint256& hash)
    {
        const auto it{m_hashes.find(hash)};
        if (it == m_hashes.end() || !it->second.contains(peer)) return;
        // Applies to any state. If this was the last announcement that was not completed, Clean()
        // then drops the hash with its completed entries.
        it->second.at(peer).state = State::COMPLETED;
        Clean(hash);
    }

    void ErasePeer(NodeId peer)
    {
        for (auto it{m_hashes.begin()}; it != m_hashes.end();) {
            it->second.erase(peer);
            // Drops hashes left empty as well as those left with completed entries alone. Erasing
            // from the map returns the next iterator, so the loop must not advance it again.
            it = Deliverable(it->second) ? std::next(it) : m_hashes.erase(it);
        }
    }

    void EraseHash(const uint256& hash) { m_hashes.erase(hash); }

    /** The time advance: the expired requests, sorted by expiry. */
    Expired Advance(std::chrono::microseconds now)
    {
        std::vector<std::tuple<std::chrono::microseconds, NodeId, GenTxid>> expired;
        for (auto& [hash, anns] : m_hashes) {
            for (auto& [peer, ann] : anns) {
                if (ann.state == State::REQUESTED && ann.time <= now) {
                    expired.emplace_back(ann.time, peer, ann.is_wtxid ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash));
                    ann.state = State::COMPLETED;
                }
            }
        }
        // Runs after the expiry pass, when the new states are final. A hash whose sole live
        // announcement was the expired request disappears here, though its expiry is still
        // reported.
        for (auto it{m_hashes.begin()}; it != m_hashes.end();) {
            it = Deliverable(it->second) ? std::next(it) : m_hashes.erase(it);
        }
        std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) {
            return std::get<0>(a) < std::get<0>(b);
        });
        Expired ret;
        for (const auto& [time, peer, gtxid] : expired) ret.emplace_back(peer, gtxid);
        // Selected() judges readiness by this time, so Advance() has to come before it. The time
        // may be lower than the one before.
        m_now = now;
        return ret;
    }

    /** The peer's selected candidates at the current time, in announcement order. */
    std::vector<GenTxid> Selected(NodeId peer) const
    {
        std::vector<std::pair<uint64_t, GenTxid>> ret;
        for (const auto& [hash, anns] : m_hashes) {
            // An outstanding request to any peer blocks the hash for all of them, preferred ones
            // included.
            if (std::any_of(anns.begin(), anns.end(), [](const auto& a) { return a.second.state == State::REQUESTED; })) {
                continue;
            }
            std::optional<NodeId> best;
            uint64_t best_priority{0};
            for (const auto& [other, ann] : anns) {
                if (ann.state != State::CANDIDATE || ann.time > m_now) continue;
                const uint64_t priority{m_tracker.GetPriority(hash, other, ann.preferred)};
                // The optional, not a priority of zero, marks that nothing was found yet, so a
                // candidate with priority 0 could win too.
                if (!best || priority > best_priority) {
                    best = other;
                    best_priority = priority;
                }
            }
            // An empty optional equals no peer, so a hash without ready candidates adds nothing.
            if (best == peer) {
                const Ann& ann{anns.at(peer)};
                ret.emplace_back(ann.sequence, ann.is_wtxid ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash));
            }
        }
        // The walk above goes by hash, so the announcement order has to be restored through the
        // sequence numbers.
        std::sort(ret.begin(), ret.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<GenTxid> ids;
        for (const auto& [seq, gtxid] : ret) ids.push_back(gtxid);
        return ids;
    }

    void CheckCounters(NodeId peer) const
    {
        size_t total{0}, requested{0}, completed{0};
        for (const auto& [hash, anns] : m_hashes) {
            const auto it{anns.find(peer)};
            if (it == anns.end()) continue;
            ++total;
            requested += it->second.state == State::REQUESTED;
            completed += it->second.state == State::COMPLETED;
        }
        EXPECT_EQ(m_tracker.Count(peer), total);
        EXPECT_EQ(m_tracker.CountRequested(peer), requested);
        // What is neither requested nor completed is a candidate, whether ready or not.
        EXPECT_EQ(m_tracker.CountCandidates(peer), total - requested - completed);
    }

    size_t Size() const
    {
        size_t size{0};
        for (const auto& [hash, anns] : m_hashes) size += anns.size();
        return size;
    }

private:
    // False for an empty map too, which lets the callers treat "no announcements" and "all
    // completed" alike.
    static bool Deliverable(const std::map<NodeId, Ann>& anns)
    {
        return std::any_of(anns.begin(), anns.end(), [](const auto& a) { return a.second.state != State::COMPLETED; });
    }
    void Clean(const uint256& hash)
    {
        const auto it{m_hashes.find(hash)};
        if (it != m_hashes.end() && !Deliverable(it->second)) m_hashes.erase(it);
    }

    const TxRequestTracker& m_tracker;
    // By hash, then by peer, which gives a peer at most one announcement per hash. Between calls
    // each hash kept here has at least one announcement that is not completed.
    std::map<uint256, std::map<NodeId, Ann>> m_hashes;
    uint64_t m_sequence{0};
    std::chrono::microseconds m_now{0};
};

TEST(TxRequestTrackerSimulation, RandomCallSequencesMatchTheModel)
{
    for (uint64_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FastRandomContext rng{SeedOf(seed)};
        // Even seeds use fixed priorities and odd seeds salted ones. With a salt, the selections
        // and so the number of random draws can differ between runs of the same seed.
        TxRequestTracker tracker{/*deterministic=*/seed % 2 == 0};
        TrackerModel model{tracker};
        std::vector<uint256> hashes;
        // 24 hashes and 8 peers allow at most 192 announcements, so 1500 steps hit the same pairs
        // again and again.
        for (int i = 0; i < 24; ++i) hashes.push_back(RandomHash(rng));
        const int n_peers{8};
        std::chrono::microseconds now{1'000'000'000};
        for (int step = 0; step < 1500; ++step) {
            const NodeId peer{static_cast<NodeId>(rng.NextBelow(n_peers))};
            const uint256& hash{hashes[rng.NextBelow(hashes.size())]};
            switch (rng.NextBelow(8)) {
            case 0:
            case 1: {
                const GenTxid gtxid{rng.NextBelow(2) ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash)};
                const bool preferred{rng.NextBelow(3) == 0};
                // From two seconds before now to just under three seconds after it, so about two
                // in five announcements are ready at once and the rest have to wait.
                const std::chrono::microseconds reqtime{now + std::chrono::microseconds{rng.NextBelow(5'000'000)} -
                                                        2s};
                tracker.AddAnnouncement(peer, gtxid, preferred, reqtime);
                model.Add(peer, gtxid, preferred, reqtime);
                break;
            }
            case 2:
            case 3: {
                // Mostly forward, sometimes backwards.
                now += std::chrono::microseconds{rng.NextBelow(3'000'000)};
                // Roughly every tenth time the clock ends up between one and four seconds earlier
                // than before, which turns ready candidates back into waiting ones.
                if (rng.NextBelow(10) == 0) now -= 4s;
                Expired expired;
                const std::vector<GenTxid> selected{tracker.SelectRequestable(peer, now, &expired)};
                // The model has to advance to the same time before Selected() is asked, and both
                // are compared before the requests below change them.
                const Expired expected_expired{model.Advance(now)};
                tracker.CheckTimeConsistency(now);
                // Same expiries, each once, in ascending expiry order (ties in either order).
                auto sorted{expired};
                auto sorted_expected{expected_expired};
                // Peer and hash are enough as a key, since a peer has one announcement per hash
                // and so at most one expiry for it in a call.
                const auto by_id{[](const auto& a, const auto& b) {
                    return std::tie(a.first, a.second.GetHash()) < std::tie(b.first, b.second.GetHash());
                }};
                std::sort(sorted.begin(), sorted.end(), by_id);
                std::sort(sorted_expected.begin(), sorted_expected.end(), by_id);
                EXPECT_EQ(sorted, sorted_expected);
                EXPECT_EQ(selected, model.Selected(peer));
                // The caller requests most of what it was offered.
                for (const GenTxid& gtxid : selected) {
                    if (rng.NextBelow(4) == 0) continue;
                    // From one microsecond to ten seconds after now, so a request made here is not
                    // due yet at the current time.
                    const std::chrono::microseconds expiry{now + std::chrono::microseconds{rng.NextBelow(10'000'000)} +
                                                           1us};
                    tracker.MarkRequested(peer, gtxid.GetHash(), expiry);
                    model.Requested(peer, gtxid.GetHash(), expiry);
                }
                break;
            }
            case 4: {
                // A request for a random pair that may be unknown, waiting, completed or already
                // requested. The expiry can equal now, in which case the next selection at an
                // unchanged time already reports it.
                const std::chrono::microseconds expiry{now + std::chrono::microseconds{rng.NextBelow(10'000'000)}};
                tracker.MarkRequested(peer, hash, expiry);
                model.Requested(peer, hash, expiry);
                break;
            }
            case 5:
                tracker.MarkResponded(peer, hash);
                model.Responded(peer, hash);
                break;
            case 6:
                if (rng.NextBelow(4) == 0) {
                    tracker.EraseForPeer(peer);
                    model.ErasePeer(peer);
                } else {
                    tracker.EraseTxHash(hash);
                    model.EraseHash(hash);
                }
                break;
            case 7: {
                // No peer has the id -1, so finding it still in front shows that the call kept
                // what the list held.
                std::vector<NodeId> peers{-1};
                tracker.ListCandidatePeers(hash, peers);
                EXPECT_EQ(peers.front(), -1) << "the list is appended to";
                peers.erase(peers.begin());
                // Sorting puts equal ids side by side, the only place where adjacent_find sees
                // duplicates.
                std::sort(peers.begin(), peers.end());
                EXPECT_EQ(std::adjacent_find(peers.begin(), peers.end()), peers.end());
                break;
            }
            }
            tracker.CheckConsistency();
            EXPECT_EQ(tracker.Size(), model.Size());
            // Counters of all peers are compared, not just those of the peer drawn, because
            // erasing a hash or expiring a request also affects others.
            for (NodeId p = 0; p < n_peers; ++p) model.CheckCounters(p);
            // Once tracker and model differ, later steps would mostly report the same difference
            // again, so the run ends at the first failing step.
            if (::testing::Test::HasFailure()) return;
        }
        // These eight are the only peers that announced, so no hash may outlive their removal.
        for (NodeId p = 0; p < n_peers; ++p) tracker.EraseForPeer(p);
        EXPECT_EQ(tracker.Size(), 0u);
    }
}

} // namespace
