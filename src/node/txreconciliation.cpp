/*
 * Tracks how far each peer has come in agreeing on a reconciliation salt, with the state held in
 * Impl and the public class only forwarding to it. PreRegisterPeer stores a random local salt,
 * RegisterPeer combines it with the remote salt and puts the finished state in its place, and
 * GetRegisteredState copies that state out. The map these calls share is touched only under one
 * mutex.
 */
#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace {

/** The tag of the hash that combines the two salts of a reconciliation. */
constexpr std::string_view RECON_SALT_TAG{"Tx Relay Salting"};

/** A completed registration. */
struct ReconciliationState {
    bool m_initiator;    //!< this node made the connection and initiates reconciliation
    uint64_t m_salt_k0;  //!< bytes 0 to 7 of the combined salt, little-endian
    uint64_t m_salt_k1;  //!< bytes 8 to 15
};

/** The combined salt's hasher primed with the tag's prefix; every computation starts from a copy of it. */
const HashWriter& ReconSaltHasher()
{
    // Built once, on the first call. Writing to a hasher changes its state, so callers copy it;
    // the const reference keeps them from writing to the shared one.
    static const HashWriter hasher{MakeTaggedHashWriter(RECON_SALT_TAG)};
    return hasher;
}

} // namespace

std::pair<uint64_t, uint64_t> ComputeReconciliationSalt(uint64_t salt_a, uint64_t salt_b)
{
    // Both sides write the smaller salt first, so both arrive at the same combined salt.
    HashWriter hasher{ReconSaltHasher()};
    hasher << std::min(salt_a, salt_b) << std::max(salt_a, salt_b);
    const uint256 digest{hasher.GetSHA256()};
    // Only the first 16 of the digest's 32 bytes are used. The fixed little-endian read yields the
    // same two words on every platform.
    return {ReadLE64(digest.data()), ReadLE64(digest.data() + 8)};
}

class TxReconciliationTracker::Impl
{
    // Mutable so that the const lookup can lock it. It is not recursive, so no method here may
    // call another one that locks.
    mutable std::mutex m_mutex;
    const uint32_t m_version;
    /** Per peer: its local salt while pre-registered, or its completed registration. */
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationState>> m_peer_states; // guarded by m_mutex

public:
    explicit Impl(uint32_t version) : m_version{version} {}

    uint64_t PreRegisterPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        LogDebug(VNLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        const uint64_t local_salt{FastRandomContext{}.Next64()};
        // Overwrites any entry the peer has, so a repeated call puts a registered peer back to
        // pre-registered with a new salt.
        m_peer_states.insert_or_assign(peer_id, local_salt);
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt)
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return ReconciliationRegisterResult::NOT_PREREGISTERED;
        const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
        if (!local_salt) return ReconciliationRegisterResult::ALREADY_REGISTERED;
        // The lower of the two versions decides: 1 and 5 give 1 and pass, 1 and 0 give 0 and fail.
        // The entry is still untouched here, so the local salt survives a refusal.
        if (std::min(m_version, peer_recon_version) < 1) return ReconciliationRegisterResult::PROTOCOL_VIOLATION;

        LogDebug(VNLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, peer_inbound ? 1 : 0);
        const auto [k0, k1]{ComputeReconciliationSalt(*local_salt, remote_salt)};
        // This assignment destroys the integer that local_salt points to, so the salts must be
        // combined before it. A later call then finds no integer and returns ALREADY_REGISTERED.
        it->second = ReconciliationState{!peer_inbound, k0, k1};
        return ReconciliationRegisterResult::REGISTERED;
    }

    void ForgetPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        if (m_peer_states.erase(peer_id) > 0) {
            LogDebug(VNLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

    bool GetRegisteredState(NodeId peer_id, bool& initiator, uint64_t& salt_k0, uint64_t& salt_k1) const
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_peer_states.find(peer_id)};
        if (it == m_peer_states.end()) return false;
        const ReconciliationState* state{std::get_if<ReconciliationState>(&it->second)};
        // A peer that is only pre-registered counts as not registered. Neither false return writes
        // the out parameters.
        if (!state) return false;
        initiator = state->m_initiator;
        salt_k0 = state->m_salt_k0;
        salt_k1 = state->m_salt_k1;
        return true;
    }
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t version) : m_impl{std::make_unique<Impl>(version)} {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id) { return m_impl->PreRegisterPeer(peer_id); }

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool peer_inbound,
                                                                   uint32_t peer_recon_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, peer_inbound, peer_recon_version, remote_salt);
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id) { m_impl->ForgetPeer(peer_id); }

bool TxReconciliationTracker::IsRegistered(NodeId peer_id) const
{
    bool initiator;
    uint64_t k0, k1;
    return m_impl->GetRegisteredState(peer_id, initiator, k0, k1);
}

bool TxReconciliationTracker::GetRegisteredState(NodeId peer_id, bool& initiator, uint64_t& salt_k0,
                                                 uint64_t& salt_k1) const
{
    return m_impl->GetRegisteredState(peer_id, initiator, salt_k0, salt_k1);
}
