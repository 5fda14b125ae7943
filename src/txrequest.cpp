#include <txrequest.h>

#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

/** The life of an announcement; the numeric order is part of the hash order. */
enum class AnnouncementState : uint8_t {
    CANDIDATE_DELAYED = 0, //!< request time in the future
    CANDIDATE_READY = 1,   //!< request time reached, not the best candidate of its hash
    CANDIDATE_BEST = 2,    //!< chosen to be requested; only while the hash has no request outstanding
    REQUESTED = 3,         //!< requested; m_time is the expiry
    COMPLETED = 4,         //!< answered, expired, given up or its peer left
};

/** One (peer, hash) pair. Only m_time and m_state change after creation. */
struct Announcement {
    const uint256 m_txhash;
    std::chrono::microseconds m_time; //!< request time of a candidate, expiry of a request
    const NodeId m_peer;
    const uint64_t m_sequence : 59; //!< order of announcement
    const uint64_t m_preferred : 1;
    const uint64_t m_is_wtxid : 1;
    uint64_t m_state : 3; //!< an AnnouncementState

    Announcement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime,
                 uint64_t sequence)
        : m_txhash{gtxid.GetHash()}, m_time{reqtime}, m_peer{peer}, m_sequence{sequence & ((uint64_t{1} << 59) - 1)},
          m_preferred{preferred}, m_is_wtxid{gtxid.IsWtxid()},
          m_state{static_cast<uint64_t>(AnnouncementState::CANDIDATE_DELAYED)}
    {
    }

    AnnouncementState GetState() const { return static_cast<AnnouncementState>(m_state); }
    void SetState(AnnouncementState state) { m_state = static_cast<uint64_t>(state); }
    /** CANDIDATE_BEST or REQUESTED: at most one per hash. */
    bool IsSelected() const
    {
        return GetState() == AnnouncementState::CANDIDATE_BEST || GetState() == AnnouncementState::REQUESTED;
    }
    /** CANDIDATE_DELAYED or REQUESTED: their time lies in the future. */
    bool IsWaiting() const
    {
        return GetState() == AnnouncementState::CANDIDATE_DELAYED || GetState() == AnnouncementState::REQUESTED;
    }
    /** CANDIDATE_READY or CANDIDATE_BEST: their time lies in the past. */
    bool IsSelectable() const
    {
        return GetState() == AnnouncementState::CANDIDATE_READY || GetState() == AnnouncementState::CANDIDATE_BEST;
    }
    GenTxid ToGenTxid() const { return m_is_wtxid ? GenTxid::Wtxid(m_txhash) : GenTxid::Txid(m_txhash); }
};

/** The salted priority of (hash, peer, preferred); computed again whenever needed rather than stored. */
class PriorityComputer
{
    const uint64_t m_k0;
    const uint64_t m_k1;

public:
    explicit PriorityComputer(bool deterministic)
        : m_k0{deterministic ? 0 : FastRandomContext{}.Next64()}, m_k1{deterministic ? 0 : FastRandomContext{}.Next64()}
    {
    }

    uint64_t operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        const uint64_t low{SipHasher24{m_k0, m_k1}.Write(std::span<const unsigned char>{txhash.data(), txhash.size()}).WriteUint64(static_cast<uint64_t>(peer)).Finalize() >>
                           1};
        return low | (static_cast<uint64_t>(preferred) << 63);
    }

    uint64_t operator()(const Announcement& ann) const { return (*this)(ann.m_txhash, ann.m_peer, ann.m_preferred); }
};

// The three orders of the announcements, each a key extractor of the multi-index container.

struct ByPeer {};
using ByPeerView = std::tuple<NodeId, bool, const uint256&>;
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const Announcement& ann) const
    {
        return ByPeerView{ann.m_peer, ann.GetState() == AnnouncementState::CANDIDATE_BEST, ann.m_txhash};
    }
};

struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, AnnouncementState, uint64_t>;
class ByTxHashViewExtractor
{
    const PriorityComputer& m_computer;

public:
    explicit ByTxHashViewExtractor(const PriorityComputer& computer) : m_computer{computer} {}
    using result_type = ByTxHashView;
    result_type operator()(const Announcement& ann) const
    {
        const uint64_t prio{ann.GetState() == AnnouncementState::CANDIDATE_READY ? m_computer(ann) : 0};
        return ByTxHashView{ann.m_txhash, ann.GetState(), prio};
    }
};

struct ByTime {};
enum class WaitState : uint8_t { FUTURE_EVENT = 0, NO_EVENT = 1, PAST_EVENT = 2 };
WaitState GetWaitState(const Announcement& ann)
{
    if (ann.IsWaiting()) return WaitState::FUTURE_EVENT;
    if (ann.IsSelectable()) return WaitState::PAST_EVENT;
    return WaitState::NO_EVENT;
}
using ByTimeView = std::pair<WaitState, std::chrono::microseconds>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    result_type operator()(const Announcement& ann) const { return ByTimeView{GetWaitState(ann), ann.m_time}; }
};

using AnnouncementIndex = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename AnnouncementIndex::index<Tag>::type::iterator;

/** Per-peer counters, kept equal to what m_index holds. */
struct PeerInfo {
    size_t m_total{0};     //!< announcements of the peer
    size_t m_completed{0}; //!< its COMPLETED ones
    size_t m_requested{0}; //!< its REQUESTED ones
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

/** What CheckConsistency gathers about one hash. */
struct TxHashInfo {
    size_t m_candidate_delayed{0};
    size_t m_candidate_ready{0};
    size_t m_candidate_best{0};
    size_t m_requested{0};
    uint64_t m_priority_candidate_best{std::numeric_limits<uint64_t>::max()};
    uint64_t m_priority_best_candidate_ready{std::numeric_limits<uint64_t>::min()};
    std::vector<NodeId> m_peers;
};

} // namespace

class TxRequestTracker::Impl
{
    uint64_t m_current_sequence{0};
    const PriorityComputer m_computer;
    AnnouncementIndex m_index;
    std::unordered_map<NodeId, PeerInfo> m_peerinfo;

public:
    explicit Impl(bool deterministic)
        : m_computer{deterministic},
          m_index{boost::make_tuple(boost::make_tuple(ByPeerViewExtractor{}, std::less<ByPeerView>{}),
                                    boost::make_tuple(ByTxHashViewExtractor{m_computer}, std::less<ByTxHashView>{}),
                                    boost::make_tuple(ByTimeViewExtractor{}, std::less<ByTimeView>{}))}
    {
    }

    // Impl holds a reference to its own priority computer inside m_index.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::map<NodeId, PeerInfo> RecomputePeerInfo() const
    {
        std::map<NodeId, PeerInfo> ret;
        for (const Announcement& ann : m_index) {
            PeerInfo& info{ret[ann.m_peer]};
            ++info.m_total;
            info.m_requested += (ann.GetState() == AnnouncementState::REQUESTED);
            info.m_completed += (ann.GetState() == AnnouncementState::COMPLETED);
        }
        return ret;
    }

    void CheckConsistency() const
    {
        const std::map<NodeId, PeerInfo> recomputed{RecomputePeerInfo()};
        const bool peerinfo_equal{
            recomputed.size() == m_peerinfo.size() &&
            std::all_of(recomputed.begin(), recomputed.end(), [&](const auto& entry) {
                const auto it{m_peerinfo.find(entry.first)};
                return it != m_peerinfo.end() && it->second == entry.second;
            })};
        if (!peerinfo_equal) AssertionFail(__FILE__, __LINE__, __func__, "m_peerinfo == RecomputePeerInfo(m_index)");

        std::map<uint256, TxHashInfo> table;
        for (const Announcement& ann : m_index) {
            TxHashInfo& info{table[ann.m_txhash]};
            switch (ann.GetState()) {
            case AnnouncementState::CANDIDATE_DELAYED: ++info.m_candidate_delayed; break;
            case AnnouncementState::CANDIDATE_READY:
                ++info.m_candidate_ready;
                info.m_priority_best_candidate_ready = std::max(info.m_priority_best_candidate_ready, m_computer(ann));
                break;
            case AnnouncementState::CANDIDATE_BEST:
                ++info.m_candidate_best;
                info.m_priority_candidate_best = m_computer(ann);
                break;
            case AnnouncementState::REQUESTED: ++info.m_requested; break;
            case AnnouncementState::COMPLETED: break;
            }
            info.m_peers.push_back(ann.m_peer);
        }
        for (auto& [hash, info] : table) {
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                Assert(info.m_candidate_best + info.m_requested == 1);
            }
            if (info.m_candidate_ready && info.m_candidate_best) {
                Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    void CheckTimeConsistency(std::chrono::microseconds now) const
    {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }

private:
    /** Step A: changes an announcement and keeps its peer's counters and all three orders up to date. */
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier)
    {
        PeerInfo& info{m_peerinfo.find(it->m_peer)->second};
        info.m_completed -= it->GetState() == AnnouncementState::COMPLETED;
        info.m_requested -= it->GetState() == AnnouncementState::REQUESTED;
        m_index.get<Tag>().modify(it, std::move(modifier));
        info.m_completed += it->GetState() == AnnouncementState::COMPLETED;
        info.m_requested += it->GetState() == AnnouncementState::REQUESTED;
    }

    /** Step B: removes an announcement and drops its peer's counters when it was the peer's last one. */
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        const auto peer_it{m_peerinfo.find(it->m_peer)};
        peer_it->second.m_completed -= it->GetState() == AnnouncementState::COMPLETED;
        peer_it->second.m_requested -= it->GetState() == AnnouncementState::REQUESTED;
        if (--peer_it->second.m_total == 0) m_peerinfo.erase(peer_it);
        return m_index.get<Tag>().erase(it);
    }

    static auto SetStateTo(AnnouncementState state)
    {
        return [state](Announcement& ann) { ann.SetState(state); };
    }

    /** Step C: a delayed announcement whose time has come becomes ready, and best if it beats the hash's best. */
    void PromoteCandidateReady(Iter<ByTxHash> it)
    {
        Modify<ByTxHash>(it, SetStateTo(AnnouncementState::CANDIDATE_READY));
        auto it_next{std::next(it)};
        if (it_next == m_index.get<ByTxHash>().end() || it_next->m_txhash != it->m_txhash ||
            it_next->GetState() == AnnouncementState::COMPLETED) {
            // No selected announcement of the hash: this one is its best ready candidate.
            Modify<ByTxHash>(it, SetStateTo(AnnouncementState::CANDIDATE_BEST));
        } else if (it_next->GetState() == AnnouncementState::CANDIDATE_BEST) {
            const uint64_t priority_old{m_computer(*it_next)};
            const uint64_t priority_new{m_computer(*it)};
            if (priority_new > priority_old) {
                Modify<ByTxHash>(it_next, SetStateTo(AnnouncementState::CANDIDATE_READY));
                Modify<ByTxHash>(it, SetStateTo(AnnouncementState::CANDIDATE_BEST));
            }
        }
    }

    /** Step D: a selected announcement that becomes delayed or completed hands selection to the best ready one. */
    void ChangeAndReselect(Iter<ByTxHash> it, AnnouncementState new_state)
    {
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            const auto it_prev{std::prev(it)};
            // The best ready candidate stands right before the selected one.
            if (it_prev->m_txhash == it->m_txhash && it_prev->GetState() == AnnouncementState::CANDIDATE_READY) {
                Modify<ByTxHash>(it_prev, SetStateTo(AnnouncementState::CANDIDATE_BEST));
            }
        }
        Modify<ByTxHash>(it, SetStateTo(new_state));
    }

    /** Whether it is the only announcement of its hash that is not COMPLETED. */
    bool IsOnlyNonCompleted(Iter<ByTxHash> it) const
    {
        const auto& index{m_index.get<ByTxHash>()};
        if (it != index.begin() && std::prev(it)->m_txhash == it->m_txhash) return false;
        const auto it_next{std::next(it)};
        return it_next == index.end() || it_next->m_txhash != it->m_txhash ||
               it_next->GetState() == AnnouncementState::COMPLETED;
    }

    /** Step E: completes an announcement; false when that removed the hash (and it) altogether. */
    bool MakeCompleted(Iter<ByTxHash> it)
    {
        if (it->GetState() == AnnouncementState::COMPLETED) return true;
        if (IsOnlyNonCompleted(it)) {
            // Nobody is left who could deliver the hash: forget it with all its completed announcements.
            const uint256 txhash{it->m_txhash};
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash);
            return false;
        }
        ChangeAndReselect(it, AnnouncementState::COMPLETED);
        return true;
    }

    /** Step F: moves the tracker's time to now; expired requests are reported in ascending expiry order. */
    void SetTimePoint(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        while (!m_index.empty()) {
            const auto it{m_index.get<ByTime>().begin()};
            if (it->GetState() == AnnouncementState::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteCandidateReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == AnnouncementState::REQUESTED && it->m_time <= now) {
                if (expired) expired->emplace_back(it->m_peer, it->ToGenTxid());
                MakeCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        while (!m_index.empty()) {
            // The clock went backwards: selectable announcements whose time lies ahead wait again.
            const auto it{std::prev(m_index.get<ByTime>().end())};
            if (it->IsSelectable() && it->m_time > now) {
                ChangeAndReselect(m_index.project<ByTxHash>(it), AnnouncementState::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

    /** The peer's announcement of the hash, whichever its state, or the end. */
    Iter<ByPeer> FindPeerAnnouncement(NodeId peer, const uint256& txhash) const
    {
        const auto& index{m_index.get<ByPeer>()};
        auto it{index.find(ByPeerView{peer, false, txhash})};
        if (it == index.end()) it = index.find(ByPeerView{peer, true, txhash});
        return it;
    }

public:
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // A peer's second announcement of a hash, with either flag, changes nothing and uses no sequence number.
        if (m_index.get<ByPeer>().count(ByPeerView{peer, true, gtxid.GetHash()})) return;
        const auto ret{m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_current_sequence)};
        if (!ret.second) return;
        ++m_peerinfo[peer].m_total;
        ++m_current_sequence;
    }

    std::vector<GenTxid> SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                           std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        SetTimePoint(now, expired);
        std::vector<const Announcement*> selected;
        const auto& index{m_index.get<ByPeer>()};
        for (auto it{index.lower_bound(ByPeerView{peer, true, uint256::ZERO})};
             it != index.end() && it->m_peer == peer && it->GetState() == AnnouncementState::CANDIDATE_BEST; ++it) {
            selected.push_back(&*it);
        }
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) { return a->m_sequence < b->m_sequence; });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const Announcement* ann : selected) ret.push_back(ann->ToGenTxid());
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        auto it{m_index.get<ByPeer>().find(ByPeerView{peer, true, txhash})};
        if (it == m_index.get<ByPeer>().end()) {
            it = m_index.get<ByPeer>().find(ByPeerView{peer, false, txhash});
            if (it == m_index.get<ByPeer>().end() || (it->GetState() != AnnouncementState::CANDIDATE_DELAYED &&
                                                      it->GetState() != AnnouncementState::CANDIDATE_READY)) {
                return;
            }
            // Another announcement of the hash may be selected: at most one may be, so it gives way.
            const auto it_old{m_index.get<ByTxHash>().lower_bound(
                ByTxHashView{txhash, AnnouncementState::CANDIDATE_BEST, 0})};
            if (it_old != m_index.get<ByTxHash>().end() && it_old->m_txhash == txhash) {
                if (it_old->GetState() == AnnouncementState::CANDIDATE_BEST) {
                    Modify<ByTxHash>(it_old, SetStateTo(AnnouncementState::CANDIDATE_READY));
                } else if (it_old->GetState() == AnnouncementState::REQUESTED) {
                    // Not MakeCompleted: the hash keeps the announcement about to be requested.
                    Modify<ByTxHash>(it_old, SetStateTo(AnnouncementState::COMPLETED));
                }
            }
        }
        Modify<ByPeer>(it, [expiry](Announcement& ann) {
            ann.SetState(AnnouncementState::REQUESTED);
            ann.m_time = expiry;
        });
    }

    void MarkResponded(NodeId peer, const uint256& txhash)
    {
        const auto it{FindPeerAnnouncement(peer, txhash)};
        if (it == m_index.get<ByPeer>().end()) return;
        MakeCompleted(m_index.project<ByTxHash>(it));
    }

    void EraseForPeer(NodeId peer)
    {
        auto& index{m_index.get<ByPeer>()};
        auto it{index.lower_bound(ByPeerView{peer, false, uint256::ZERO})};
        while (it != index.end() && it->m_peer == peer) {
            // Note the successor first: completing may remove this announcement and others of its hash, but never
            // another announcement of this peer.
            auto it_next{std::next(it)};
            if (it_next != index.end() && it_next->m_peer != peer) it_next = index.end();
            if (MakeCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeer>(it);
            it = it_next;
        }
    }

    void EraseTxHash(const uint256& txhash)
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, AnnouncementState::CANDIDATE_DELAYED, 0})};
        while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash) it = Erase<ByTxHash>(it);
    }

    void ListCandidatePeers(const uint256& txhash, std::vector<NodeId>& out) const
    {
        const auto& index{m_index.get<ByTxHash>()};
        for (auto it{index.lower_bound(ByTxHashView{txhash, AnnouncementState::CANDIDATE_DELAYED, 0})};
             it != index.end() && it->m_txhash == txhash && it->GetState() != AnnouncementState::COMPLETED; ++it) {
            out.push_back(it->m_peer);
        }
    }

    size_t CountRequested(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }

    size_t CountCandidates(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total - it->second.m_requested - it->second.m_completed;
    }

    size_t Count(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }

    size_t Size() const { return m_index.size(); }

    uint64_t GetPriority(const uint256& txhash, NodeId peer, bool preferred) const
    {
        return m_computer(txhash, peer, preferred);
    }
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred,
                                       std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}

std::vector<GenTxid> TxRequestTracker::SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                                         std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->SelectRequestable(peer, now, expired);
}

void TxRequestTracker::MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, txhash, expiry);
}

void TxRequestTracker::MarkResponded(NodeId peer, const uint256& txhash) { m_impl->MarkResponded(peer, txhash); }
void TxRequestTracker::EraseForPeer(NodeId peer) { m_impl->EraseForPeer(peer); }
void TxRequestTracker::EraseTxHash(const uint256& txhash) { m_impl->EraseTxHash(txhash); }

void TxRequestTracker::ListCandidatePeers(const uint256& txhash, std::vector<NodeId>& out) const
{
    m_impl->ListCandidatePeers(txhash, out);
}

size_t TxRequestTracker::CountRequested(NodeId peer) const { return m_impl->CountRequested(peer); }
size_t TxRequestTracker::CountCandidates(NodeId peer) const { return m_impl->CountCandidates(peer); }
size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTracker::Size() const { return m_impl->Size(); }

uint64_t TxRequestTracker::GetPriority(const uint256& txhash, NodeId peer, bool preferred) const
{
    return m_impl->GetPriority(txhash, peer, preferred);
}

void TxRequestTracker::CheckConsistency() const { m_impl->CheckConsistency(); }
void TxRequestTracker::CheckTimeConsistency(std::chrono::microseconds now) const
{
    m_impl->CheckTimeConsistency(now);
}
