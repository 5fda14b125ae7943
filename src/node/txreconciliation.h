// Transaction reconciliation: its defaults, as the option table shows them, and the per-peer registration of peers
// that offer reconciliation (their negotiated salts and which side initiates).

#ifndef ORRINDEL_NODE_TXRECONCILIATION_H
#define ORRINDEL_NODE_TXRECONCILIATION_H

#include <node/connection_types.h>

#include <cstdint>
#include <memory>
#include <utility>

inline constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
/** The reconciliation protocol version this node speaks. */
inline constexpr uint32_t RECONCILIATION_VERSION{1};


/** What a peer's "sendtxrcncl" did to its registration. */
enum class ReconciliationRegisterResult {
    NOT_PREREGISTERED = 0,  //!< the peer was never pre-registered: the message is ignored
    REGISTERED = 1,         //!< registration completed
    ALREADY_REGISTERED = 2, //!< a second "sendtxrcncl": a protocol violation
    PROTOCOL_VIOLATION = 3, //!< the peer's version is below 1; the peer stays pre-registered
};

/** The two words (k0, k1) of the salt both sides of a reconciliation derive from their two salts: the same whichever
 *  side's salt is passed first. */
std::pair<uint64_t, uint64_t> ComputeReconciliationSalt(uint64_t salt_a, uint64_t salt_b);

/**
 * The registration state of reconciliation per peer: pre-registered with the local salt the node announces, then
 * registered with the combined salt once the peer's own salt arrives. Every operation takes the tracker's mutex for
 * its whole duration (a leaf lock); none may be called with it held.
 */
class TxReconciliationTracker
{
public:
    class Impl;

    /** version: the local reconciliation version (RECONCILIATION_VERSION). */
    explicit TxReconciliationTracker(uint32_t version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Draws a fresh random local salt for the peer, stores it as the peer's pre-registration and returns it; the
     *  caller pre-registers a peer once, before it sends its own "sendtxrcncl". */
    uint64_t PreRegisterPeer(NodeId peer_id);
    /** Completes the registration with the peer's version and salt. peer_inbound: the peer connected to this node
     *  (the node then does not initiate reconciliation). */
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);
    /** Drops whatever the tracker holds about the peer; nothing (and no log line) for an unknown peer. */
    void ForgetPeer(NodeId peer_id);
    /** Whether the peer completed its registration. */
    bool IsRegistered(NodeId peer_id) const;
    /** The registered peer's state: whether this node initiates, and the two words of the combined salt; false when
     *  the peer is not registered. */
    bool GetRegisteredState(NodeId peer_id, bool& initiator, uint64_t& salt_k0, uint64_t& salt_k1) const;

private:
    const std::unique_ptr<Impl> m_impl;
};

#endif // ORRINDEL_NODE_TXRECONCILIATION_H
