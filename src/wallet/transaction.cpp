/*
 * Converts a transaction's state to and from the block hash and index it is stored as, and holds
 * the rules by which a wallet record changes state. Reading a stored pair cannot recover a block's
 * height, so the state comes back with height -1 until CWalletTx::RefreshBlockState asks the chain
 * for it. The Apply functions each change one record at most and report whether they did, leaving
 * any further action to the caller. The remaining CWalletTx methods copy, reset or load a record,
 * and must keep its cached values in step with its contents.
 */
#include <wallet/transaction.h>

#include <interfaces/chain.h>
#include <textformat.h>
#include <util/strencodings.h>

#include <cassert>
#include <type_traits>

namespace wallet {

namespace {
//! The block hash an abandoned record stores: the number one.
constexpr uint256 ABANDON_HASH{uint256::ONE};
} // namespace

// The hash is half of the stored form and means little without TxStateSerializedIndex: a block
// conflict and a confirmation both store a real block hash and differ only in the index. Each
// alternative needs a branch here, since the lambda has no fallback return.
uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(
        [](const auto& s) -> uint256 {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TxStateConfirmed>) return s.confirmed_block_hash;
            // Stored exactly like an inactive, not abandoned record, so mempool membership does
            // not survive a round trip: zero hash and index 0 read back as TxStateInactive.
            if constexpr (std::is_same_v<S, TxStateInMempool>) return uint256::ZERO;
            if constexpr (std::is_same_v<S, TxStateBlockConflicted>) return s.conflicting_block_hash;
            if constexpr (std::is_same_v<S, TxStateInactive>) return s.abandoned ? ABANDON_HASH : uint256::ZERO;
            if constexpr (std::is_same_v<S, TxStateUnrecognized>) return s.block_hash;
        },
        state);
}

int32_t TxStateSerializedIndex(const TxState& state)
{
    return std::visit(
        [](const auto& s) -> int32_t {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TxStateConfirmed>) return s.index_in_block;
            if constexpr (std::is_same_v<S, TxStateInMempool>) return 0;
            // Real positions in a block start at 0, which leaves -1 free to mark a conflict.
            if constexpr (std::is_same_v<S, TxStateBlockConflicted>) return -1;
            if constexpr (std::is_same_v<S, TxStateInactive>) return s.abandoned ? -1 : 0;
            if constexpr (std::is_same_v<S, TxStateUnrecognized>) return s.index;
        },
        state);
}

// Inverse of the two functions above. The special hashes are tested before the index, so the
// number one with index -1 is an abandoned record, not a conflict with a block of that hash.
TxState TxStateInterpretSerialized(const uint256& block_hash, int32_t index)
{
    if (block_hash.IsNull()) {
        if (index == 0) return TxStateInactive{};
    } else if (block_hash == ABANDON_HASH) {
        if (index == -1) return TxStateInactive{/*abandoned=*/true};
    } else if (index >= 0) {
        return TxStateConfirmed{block_hash, /*confirmed_block_height=*/-1, index};
    } else if (index == -1) {
        return TxStateBlockConflicted{block_hash, /*conflicting_block_height=*/-1};
    }
    // Pairs that fit no known state, such as a zero hash with index 5 or a block hash with index
    // -2, are kept as they are, so that writing the record again yields the same pair.
    return TxStateUnrecognized{block_hash, index};
}

std::string TxStateText(const TxState& state)
{
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TxStateConfirmed>) {
                return textformat::format("Confirmed (block=%s, height=%i, index=%i)", s.confirmed_block_hash.ToString(),
                                          s.confirmed_block_height, s.index_in_block);
            }
            if constexpr (std::is_same_v<S, TxStateInMempool>) return "InMempool";
            if constexpr (std::is_same_v<S, TxStateBlockConflicted>) {
                return textformat::format("BlockConflicted (block=%s, height=%i)", s.conflicting_block_hash.ToString(),
                                          s.conflicting_block_height);
            }
            if constexpr (std::is_same_v<S, TxStateInactive>) {
                return textformat::format("Inactive (abandoned=%i)", s.abandoned);
            }
            if constexpr (std::is_same_v<S, TxStateUnrecognized>) {
                return textformat::format("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(), s.index);
            }
        },
        state);
}

void CWalletTx::ResetCachedAmounts() const
{
    for (CachedAmount& cache : m_cached_amounts) cache.Reset();
    // The flag alone invalidates the change amount; m_cached_change keeps its old number, which
    // counts only while the flag is set.
    m_change_cached = false;
    m_cache_empty = true;
    m_input_script_ids_known = false;
    m_interface_view.reset();
}

void CWalletTx::AssignFrom(const CWalletTx& other)
{
    // Copying a record onto itself would otherwise discard its script ids and coin facts below.
    if (this == &other) return;
    mapValue = other.mapValue;
    vOrderForm = other.vOrderForm;
    m_time_received_is_tx_time = other.m_time_received_is_tx_time;
    m_time_received = other.m_time_received;
    m_time_smart = other.m_time_smart;
    m_from_me = other.m_from_me;
    m_order_pos = other.m_order_pos;
    m_ordered_entry = other.m_ordered_entry;
    m_cached_amounts = other.m_cached_amounts;
    m_cache_empty = other.m_cache_empty;
    m_change_cached = other.m_change_cached;
    m_cached_change = other.m_cached_change;
    tx = other.tx;
    // The script ids index this record's own wallet's table and were taken for the transaction it held: neither
    // need hold for the other record (migration copies records into another wallet). They are rebuilt on demand.
    m_output_script_ids.clear();
    m_input_script_ids_known = false;
    m_interface_view.reset();
    // Worked out against the other record's wallet, whose generations count apart from this one's.
    m_coin_facts.clear();
    m_state = other.m_state;
    m_mempool_conflicts = other.m_mempool_conflicts;
}

namespace {
// Works on a mutable copy, so the record's transaction stays untouched. Inputs' outpoints and
// sequences, the outputs, the version and the lock time still count towards the id.
Txid TxidWithoutSignatures(const CTransaction& tx)
{
    CMutableTransaction stripped{tx};
    for (CTxIn& in : stripped.vin) {
        in.scriptSig.clear();
        in.scriptWitness.SetNull();
    }
    return stripped.ComputeTxid();
}
} // namespace

bool CWalletTx::MatchesIgnoringSignatures(const CWalletTx& other) const
{
    return TxidWithoutSignatures(*tx) == TxidWithoutSignatures(*other.tx);
}

void CWalletTx::RefreshBlockState(interfaces::Chain& chain)
{
    const auto refresh{[&](const uint256& block_hash, int32_t& height) {
        bool active{false};
        if (!chain.findBlock(block_hash, interfaces::FoundBlock{}.height(height).inActiveChain(active)) || !active) {
            // This assignment destroys the alternative that block_hash and height refer into, so
            // neither may be used after it. It applies both to a block the chain does not know and
            // to one outside the active chain.
            m_state = TxStateInactive{/*abandoned=*/false};
        }
    }};
    if (auto* conf{std::get_if<TxStateConfirmed>(&m_state)}) {
        refresh(conf->confirmed_block_hash, conf->confirmed_block_height);
    } else if (auto* conflict{std::get_if<TxStateBlockConflicted>(&m_state)}) {
        refresh(conflict->conflicting_block_hash, conflict->conflicting_block_height);
    }
}

// Leaves tx, m_state and m_mempool_conflicts alone; an order position of -1 means none, as in
// TakeStoredValues.
void CWalletTx::ResetToNew()
{
    mapValue.clear();
    vOrderForm.clear();
    m_time_received_is_tx_time = 0;
    m_time_received = 0;
    m_time_smart = 0;
    m_from_me = false;
    m_order_pos = -1;
    m_ordered_entry = {};
    m_cached_amounts = {};
    m_cache_empty = true;
    m_change_cached = false;
    m_cached_change = 0;
    m_input_script_ids_known = false;
    m_interface_view.reset();
}

// Moves the values that are stored as map entries into their fields. The entries must be read
// before the erase at the end, which keeps them from lingering in mapValue beside the fields.
void CWalletTx::TakeStoredValues()
{
    const auto order_pos{mapValue.find("n")};
    m_order_pos = order_pos == mapValue.end() ? -1 : ParseTrimmedInteger<int64_t>(order_pos->second);
    const auto time_smart{mapValue.find("timesmart")};
    m_time_smart = time_smart == mapValue.end() ? 0 : uint32_t(ParseTrimmedInteger<int64_t>(time_smart->second));
    for (const char* key : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(key);
}

TxStateUpdate ApplyAbandonRule(CWalletTx& wtx)
{
    // The caller must have ruled out confirmed and mempool transactions; reaching here with one
    // aborts.
    assert(!wtx.isConfirmed());
    assert(!wtx.InMempool());
    if (auto* inactive{std::get_if<TxStateInactive>(&wtx.m_state)}) {
        if (inactive->abandoned) return TxStateUpdate::UNCHANGED;
        inactive->abandoned = true;
        return TxStateUpdate::NOTIFY_CHANGED;
    }
    if (std::holds_alternative<TxStateUnrecognized>(wtx.m_state)) {
        wtx.m_state = TxStateInactive{/*abandoned=*/true};
        return TxStateUpdate::NOTIFY_CHANGED;
    }
    return TxStateUpdate::UNCHANGED; // block-conflicted
}

// The lower depth wins. With a current depth of 0, a conflict_depth of -6 is applied; against a
// current -6 it changes nothing, so repeating a conflict is harmless, and a -2 cannot displace it.
TxStateUpdate ApplyBlockConflictRule(CWalletTx& wtx, const uint256& block_hash, int32_t block_height,
                                     int conflict_depth, int current_depth)
{
    if (conflict_depth >= current_depth) return TxStateUpdate::UNCHANGED;
    wtx.m_state = TxStateBlockConflicted{block_hash, block_height};
    return TxStateUpdate::CHANGED;
}

TxStateUpdate ApplyDisconnectRule(CWalletTx& wtx, int32_t disconnected_height)
{
    const auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)};
    // A conflict at height 100 is lifted when block 100 or a lower one is disconnected, but not
    // for 101. A height still at -1 is below any real block, so such a conflict stays until
    // RefreshBlockState has filled the height in.
    if (!conflicted || conflicted->conflicting_block_height < disconnected_height) return TxStateUpdate::UNCHANGED;
    wtx.m_state = TxStateInactive{/*abandoned=*/false};
    return TxStateUpdate::CHANGED;
}

TxStateUpdate ApplyMempoolConflictRule(CWalletTx& wtx, const Txid& conflicting_txid)
{
    // The set ignores a txid it already holds, so reporting the same conflict twice yields CHANGED
    // once; m_state is not touched.
    return wtx.m_mempool_conflicts.insert(conflicting_txid).second ? TxStateUpdate::CHANGED
                                                                    : TxStateUpdate::UNCHANGED;
}

} // namespace wallet
