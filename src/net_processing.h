// The peer manager: what the rest of the node asks of P2P message processing.

#ifndef ORRINDEL_NET_PROCESSING_H
#define ORRINDEL_NET_PROCESSING_H

#include <primitives/transaction_identifier.h>
#include <txorphanage.h>

#include <cstdint>
#include <vector>

/** Unconnectable transactions kept in memory at most ("-maxorphantx"). */
inline constexpr uint32_t DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
/** Extra transactions kept for compact block reconstruction: count, and memory in megabytes. */
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{32768};
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE_MB{10};
/** Bloom-filter service is offered to local peers only unless "-peerbloomfilters" says otherwise. */
inline constexpr const char* DEFAULT_PEERBLOOMFILTERS_TEXT{"localhost only"};
inline constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
/** Peers are told to filter announcements by our mempool's minimum fee ("-feefilter"). */
inline constexpr bool DEFAULT_FEEFILTER{true};

/**
 * The node's handler of peer messages, as its users see it. The node context owns the one instance. Thread safety:
 * every method may be called from any thread.
 */
class PeerManager
{
public:
    virtual ~PeerManager() = default;

    /** A copy of the orphanage's entries (transaction, announcing peers in ascending order, expiry), in the
     *  orphanage's order, taken under the transaction-download lock and used without it. */
    virtual std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() = 0;

    /** Queues an announcement of the transaction to every peer that takes transaction relay, by wtxid or by txid as
     *  the peer negotiated, unless the peer is known to have it already. */
    virtual void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) = 0;
};

#endif // ORRINDEL_NET_PROCESSING_H
