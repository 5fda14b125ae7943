// The orphanage: transactions from peers that spend outputs the node does not know yet, kept so that they can be
// retried once their parents arrive instead of being downloaded again.

#ifndef ORRINDEL_TXORPHANAGE_H
#define ORRINDEL_TXORPHANAGE_H

#include <node/connection_types.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class FastRandomContext;


/** Heaviest orphan that is kept, in weight units; a fixed number, independent of the current block-weight cap. */
inline constexpr int64_t MAX_ORPHAN_WEIGHT{2'392'000};
/** How long an orphan is kept. */
inline constexpr std::chrono::seconds ORPHAN_TX_EXPIRE_TIME{1200};
/** How far ahead of a sweep the next one is scheduled at most (before the interval below is added). */
inline constexpr std::chrono::seconds ORPHAN_SWEEP_LOOKAHEAD{900};
/** The next sweep runs this long after the earliest remaining expiry. */
inline constexpr std::chrono::seconds ORPHAN_TX_EXPIRE_INTERVAL{300};

/**
 * The orphans by wtxid, by the outpoints they spend and by the peers that announced them, with per-peer work sets of
 * orphans to reconsider, a 20-minute expiry and random eviction above a count limit. Times are whole seconds of the
 * node clock. Peers and wtxids it does not hold make every operation return false, 0 or null and change nothing.
 * Not thread-safe: its one owner calls it under the owner's mutex. Not copyable (it holds iterators into itself).
 */
class TxOrphanage
{
public:
    /** One orphan as ListOrphans copies it. */
    struct OrphanInfo {
        CTransactionRef tx;
        std::set<NodeId> announcers;
        NodeSeconds expiry;
    };

    TxOrphanage() = default;
    TxOrphanage(const TxOrphanage&) = delete;
    TxOrphanage& operator=(const TxOrphanage&) = delete;

    /** Stores tx as an orphan announced by peer. False when it is stored already (peer then becomes an announcer)
     *  or heavier than MAX_ORPHAN_WEIGHT (refused and logged). */
    bool AddTx(const CTransactionRef& tx, NodeId peer);
    /** Adds peer to the announcers of a stored orphan; true only if it was added. */
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer);
    /** Removes the orphan: 1 if it was stored, else 0. Work sets keep its wtxid (skipped later). */
    int EraseTx(const Wtxid& wtxid);
    /** Forgets the peer's work set and usage and its announcements; orphans left without announcer are erased. */
    void EraseForPeer(NodeId peer);
    /** Expires old orphans when a sweep is due, then evicts orphans at random until at most max_orphans are left. */
    void LimitOrphans(uint32_t max_orphans, FastRandomContext& rng);
    /** Removes the orphans that spend an outpoint that a transaction of the block spends. */
    void EraseForBlock(const CBlock& block);
    /** Queues each orphan spending an output of tx into the work set of one of its announcers, drawn at random. */
    void AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng);
    /** The next orphan of the peer's work set still stored (removing what it passes), or null. */
    CTransactionRef TakeFromWorkSet(NodeId peer);
    /** Whether the peer's work set is not empty (it may name orphans that are gone). */
    bool HasWork(NodeId peer) const;
    bool Contains(const Wtxid& wtxid) const { return m_orphans.contains(wtxid); }
    /** The stored orphan, or null. */
    CTransactionRef FindTx(const Wtxid& wtxid) const;
    /** Whether the orphan is stored and peer announced it. */
    bool HasAnnouncer(const Wtxid& wtxid, NodeId peer) const;
    /** The orphans announced by peer that spend outputs of parent, each once, most recently stored first. */
    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const;
    /** A copy of every orphan in wtxid order. */
    std::vector<OrphanInfo> ListOrphans() const;

    size_t Size() const { return m_orphans.size(); }
    /** Sum of the weights of all orphans. */
    uint32_t TotalOrphanUsage() const { return m_total_orphan_usage; }
    /** Sum over all orphans of their number of announcers. */
    uint32_t TotalAnnouncements() const { return m_total_announcements; }
    /** Sum of the weights of the orphans the peer announced; 0 for a peer without state. */
    uint32_t UsageByPeer(NodeId peer) const;

    /** Checks every internal invariant (index, outpoint sets, counters) and aborts on a violation; for tests. */
    void SanityCheck() const;

private:
    struct OrphanEntry {
        CTransactionRef tx;
        std::set<NodeId> announcers; //!< never empty while stored
        NodeSeconds expiry;          //!< time stored + ORPHAN_TX_EXPIRE_TIME
        size_t list_index;           //!< position in m_orphan_list
    };
    using OrphanMap = std::map<Wtxid, OrphanEntry>;
    using OrphanIt = OrphanMap::iterator;

    /** Orders iterators by the address of their entry: a fixed order of entry identity. */
    struct IteratorLess {
        bool operator()(OrphanIt a, OrphanIt b) const { return &*a < &*b; }
    };

    struct PeerOrphanState {
        std::set<Wtxid> m_work_set; //!< orphans to reconsider; may name erased ones
        uint32_t m_total_usage{0};  //!< weight of the stored orphans this peer announced
    };

    static uint32_t Weight(const CTransaction& tx);
    static NodeSeconds Now();

    uint32_t m_total_orphan_usage{0};
    uint32_t m_total_announcements{0};
    OrphanMap m_orphans;
    std::map<NodeId, PeerOrphanState> m_peer_state;
    std::map<COutPoint, std::set<OrphanIt, IteratorLess>> m_orphans_by_outpoint;
    std::vector<OrphanIt> m_orphan_list; //!< every orphan once, for a uniform random pick
    NodeSeconds m_next_sweep{};          //!< earliest time of the next expiry sweep
};

#endif // ORRINDEL_TXORPHANAGE_H
