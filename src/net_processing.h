// The peer manager: what the rest of the node asks of P2P message processing.

#ifndef ORRINDEL_NET_PROCESSING_H
#define ORRINDEL_NET_PROCESSING_H

#include <primitives/transaction_identifier.h>

/**
 * The node's handler of peer messages, as its users see it. The node context owns the one instance. Thread safety:
 * every method may be called from any thread.
 */
class PeerManager
{
public:
    virtual ~PeerManager() = default;

    /** Queues an announcement of the transaction to every peer that takes transaction relay, by wtxid or by txid as
     *  the peer negotiated, unless the peer is known to have it already. */
    virtual void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) = 0;
};

#endif // ORRINDEL_NET_PROCESSING_H
