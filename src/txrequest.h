// The transaction request tracker: which peers announced which transactions, and from which peer and when each is
// requested.

#ifndef ORRINDEL_TXREQUEST_H
#define ORRINDEL_TXREQUEST_H

#include <node/connection_types.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>


/**
 * Tracks one announcement per (peer, hash) pair and hands out requests so that at most one request per hash is
 * outstanding; a request goes to the best-priority peer whose announcement delay has passed (every preferred peer
 * before every non-preferred one, a salted hash deciding within each class); an unanswered request expires and the
 * next-best peer gets its turn; a hash is forgotten once no peer is left that could still deliver it.
 *
 * Times are microseconds of the caller's clock; the caller advances it through SelectRequestable. Peers and hashes
 * the tracker does not hold make every operation do nothing and the counters return 0. Not thread-safe: its owner
 * calls it under its own mutex.
 */
class TxRequestTracker
{
public:
    class Impl;

    /** Deterministic: the priority salt is 0 and 0 (reproducible tests); else it is drawn at random. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();
    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /** Adds a delayed announcement of gtxid by peer, requestable from reqtime on, unless peer holds the hash already
     *  (with either flag): then nothing changes. */
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);
    /** Advances time to now (filling expired, when given, with the requests that expired, oldest expiry first) and
     *  returns the ids to request from peer, in the order they were announced. Changes no announcement itself: the
     *  caller reports each request it sends with MarkRequested. */
    std::vector<GenTxid> SelectRequestable(NodeId peer, std::chrono::microseconds now,
                                           std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);
    /** The peer's announcement of hash becomes requested until expiry; another peer's outstanding request of the hash
     *  is given up. Nothing for a pair that is unknown, requested or completed. */
    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);
    /** The peer answered (delivered the transaction or reported it as not found). */
    void MarkResponded(NodeId peer, const uint256& txhash);
    /** Removes all of the peer's announcements, handing selection on to other peers. */
    void EraseForPeer(NodeId peer);
    /** Removes every announcement of the hash (resolved transactions), without expiry reports. */
    void EraseTxHash(const uint256& txhash);
    /** Appends to out the peers that may still deliver hash: delayed ones, then ready ones by ascending priority,
     *  then the selected one. */
    void ListCandidatePeers(const uint256& txhash, std::vector<NodeId>& out) const;

    /** The peer's outstanding requests. */
    size_t CountRequested(NodeId peer) const;
    /** The peer's announcements that are neither requested nor completed. */
    size_t CountCandidates(NodeId peer) const;
    /** All of the peer's announcements. */
    size_t Count(NodeId peer) const;
    /** All announcements. */
    size_t Size() const;
    /** The priority of (hash, peer, preferred): higher is better; bit 63 is the preferred flag. */
    uint64_t GetPriority(const uint256& txhash, NodeId peer, bool preferred) const;

    /** Verifies the counters and the per-hash invariants; aborts naming the broken condition. For tests. */
    void CheckConsistency() const;
    /** Verifies that, right after a time advance to now, waiting announcements lie after now and selectable ones at
     *  or before it; aborts naming the broken condition. For tests. */
    void CheckTimeConsistency(std::chrono::microseconds now) const;

private:
    const std::unique_ptr<Impl> m_impl;
};

#endif // ORRINDEL_TXREQUEST_H
