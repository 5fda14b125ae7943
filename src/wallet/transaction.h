// The wallet's record of one transaction: the shared transaction, where it stands with respect to the chain and
// the mempool, its times, order position and annotations, the amount caches computed from it, and the stored form
// of the record under the "tx" key of the wallet database.

#ifndef ORRINDEL_WALLET_TRANSACTION_H
#define ORRINDEL_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <prevector.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {
struct WalletTxView; // the interface's per-record lists, defined with the interface

/** What listing an output as a coin needs to know of it beyond the state of its record: all of it follows from the
 *  output's script and the wallet's key managers, and is worked out once per output (wallet::ListAvailableCoins). */
struct OutputCoinFacts {
    bool known{false};
    uint8_t ownership{0};          //!< the OwnershipType bits
    bool segwit{false};            //!< listed when only witness inputs are allowed
    bool script_hash{false};         //!< a script-hash output
    bool redeem_script_known{false}; //!< a script-hash output whose redeem script the wallet knows
    OutputType type{OutputType::UNKNOWN};         //!< when not listed as a wrapped script
    OutputType wrapped_type{OutputType::UNKNOWN}; //!< a script-hash output listed through its redeem script
    int32_t input_vsize{-1};         //!< signed with signatures ground short; -1 when unknown
    int32_t input_vsize_max_sig{-1}; //!< signed with signatures of maximum size; -1 when unknown
};

//! In a block of the active chain. The height is -1 until the chain fills it in after loading.
struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int32_t confirmed_block_height;
    int32_t index_in_block;
};

//! In the node's mempool.
struct TxStateInMempool {};

//! Spends an input that a transaction of a block of the active chain spends too.
struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int32_t conflicting_block_height;
};

//! Neither confirmed nor in the mempool; abandoned when the user gave it up.
struct TxStateInactive {
    bool abandoned{false};
};

//! A stored (hash, index) pair that means none of the above; kept so that writing the record again keeps it.
struct TxStateUnrecognized {
    uint256 block_hash;
    int32_t index;
};

//! The alternatives' indexes are fixed: other code tests them.
using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive,
                             TxStateUnrecognized>;

//! The block hash the stored record carries for the state.
uint256 TxStateSerializedBlockHash(const TxState& state);
//! The index the stored record carries for the state.
int32_t TxStateSerializedIndex(const TxState& state);
//! The state a stored (hash, index) pair stands for; heights come back as -1.
TxState TxStateInterpretSerialized(const uint256& block_hash, int32_t index);
//! The state as the wallet's log lines show it.
std::string TxStateText(const TxState& state);

//! What a state transition rule did to a record.
enum class TxStateUpdate : int32_t {
    UNCHANGED = 0,
    CHANGED = 1,
    NOTIFY_CHANGED = 2, //!< changed, and the change is announced
};

/** Amounts of one kind cached per ownership filter value (0 to 7): bit i of m_cached says m_value[i] is valid. */
struct CachedAmount {
    uint8_t m_cached{0};
    std::array<CAmount, 8> m_value{};

    bool IsCached(unsigned int filter) const { return (m_cached >> filter) & 1; }
    void Set(unsigned int filter, CAmount value)
    {
        m_value[filter] = value;
        m_cached |= uint8_t(1u << filter);
    }
    void Reset() { m_cached = 0; }
};

//! Which of a record's amount caches.
enum CachedAmountType : size_t { DEBIT = 0, CREDIT = 1, IMMATURE_CREDIT = 2, AVAILABLE_CREDIT = 3, AMOUNT_TYPES = 4 };

class CWallet;
class CWalletTx;
struct OutputEntry;
//! The wallet's transactions by order position; each record keeps an iterator to its own entry.
using TxOrderedItems = std::multimap<int64_t, CWalletTx*>;
//! Entries of the order index not yet in it.
using TxOrderedEntries = std::vector<std::pair<int64_t, CWalletTx*>>;

/**
 * One transaction that concerns the wallet. The records live in the wallet's transaction map and are read and
 * changed under the wallet lock; a record takes no lock of its own. Not copyable (the order index points at it):
 * AssignFrom makes one record equal to another.
 *
 * The annotation keys "fromaccount", "spent", "n" and "timesmart" belong to the stored form and are never kept in
 * mapValue.
 */
class CWalletTx
{
public:
    std::map<std::string, std::string> mapValue;                //!< annotations ("comment", "replaces_txid", ...)
    std::vector<std::pair<std::string, std::string>> vOrderForm; //!< stored and loaded unchanged
    uint32_t m_time_received_is_tx_time{0};                      //!< 1 for transactions the wallet made itself
    uint32_t m_time_received{0};                                 //!< seconds: when the wallet first saw it
    uint32_t m_time_smart{0};                                    //!< seconds; 0 when not set
    bool m_from_me{false};                                       //!< made by the wallet itself
    int64_t m_order_pos{-1};                                     //!< -1 until a position is assigned
    TxOrderedItems::iterator m_ordered_entry{};                  //!< memory only; value-initialised until indexed
    // The caches are filled by the amount queries on const records, under the wallet lock.
    mutable std::array<CachedAmount, AMOUNT_TYPES> m_cached_amounts{}; //!< by CachedAmountType
    mutable bool m_cache_empty{true};                                  //!< no cached amount is valid
    mutable bool m_change_cached{false};                               //!< m_cached_change is valid
    mutable CAmount m_cached_change{0};
    CTransactionRef tx;
    //! The ids of the output scripts in CWallet::m_output_script_ids, by output; empty until an address walk needs
    //! them. They never go stale: the outputs are fixed by the txid. Under the wallet lock.
    mutable prevector<4, uint32_t> m_output_script_ids;
    //! By input, the id (as above) of the script of the output it spends, or UINT32_MAX when the wallet lacks that
    //! output; valid while m_input_script_ids_known. Parents come and go, so they are dropped with the amount caches,
    //! whose debit follows the same changes. Under the wallet lock.
    mutable prevector<2, uint32_t> m_input_script_ids;
    mutable bool m_input_script_ids_known{false};
    /** The interface's view of the inputs and outputs (their ownership, change status and destinations), built by
     *  wallet::MakeWalletTx and kept while nothing it was built from changes: dropped with the amount caches (a
     *  parent record came or went), and stale once CWallet::m_record_view_generation differs from
     *  m_interface_view_generation (new scripts or labels). Amounts, time and annotations are never taken from it.
     *  Under the wallet lock. */
    mutable std::shared_ptr<const WalletTxView> m_interface_view;
    mutable uint64_t m_interface_view_generation{0};
    /** By output, what the coin listing (wallet::ListAvailableCoins) learnt of it from its script and the key
     *  managers: ownership, solvability, input sizes, output type. Valid while m_coin_facts_generation equals
     *  CWallet::m_script_facts_generation, and for outputs that were not ours while m_coin_facts_new_scripts equals
     *  CWallet::m_new_scripts_generation: together they move on with every event that can change any of them. The
     *  state of the record and of the chain is never kept here. Under the wallet lock. */
    mutable std::vector<OutputCoinFacts> m_coin_facts;
    mutable uint64_t m_coin_facts_generation{0};
    mutable uint64_t m_coin_facts_new_scripts{0};
    TxState m_state;
    std::set<Txid> m_mempool_conflicts; //!< mempool transactions spending an input of this one; memory only

    CWalletTx(CTransactionRef tx_in, const TxState& state) : tx{std::move(tx_in)}, m_state{state} {}
    CWalletTx(const CWalletTx&) = delete;
    CWalletTx& operator=(const CWalletTx&) = delete;

    const Txid& GetHash() const { return tx->GetHash(); }
    const Wtxid& GetWitnessHash() const { return tx->GetWtxid(); }
    bool IsCoinBase() const { return tx->IsCoinBase(); }

    bool isConfirmed() const { return std::holds_alternative<TxStateConfirmed>(m_state); }
    bool InMempool() const { return std::holds_alternative<TxStateInMempool>(m_state); }
    bool isBlockConflicted() const { return std::holds_alternative<TxStateBlockConflicted>(m_state); }
    bool isInactive() const { return std::holds_alternative<TxStateInactive>(m_state); }
    bool isAbandoned() const
    {
        const auto* inactive{std::get_if<TxStateInactive>(&m_state)};
        return inactive && inactive->abandoned;
    }
    bool isUnconfirmed() const { return !isConfirmed() && !isBlockConflicted() && !isAbandoned(); }

    //! The smart time when set, else the received time.
    int64_t EffectiveTime() const { return m_time_smart ? m_time_smart : m_time_received; }

    /** Takes the wallet lock. The outputs matching filter (received) and, when the wallet funded the transaction,
     *  every output but change unless include_change (sent), with the fee of a funded transaction; an output may be
     *  in both lists. Defined with the other amount queries (receive.cpp). */
    void GetAmounts(const CWallet& wallet, std::vector<OutputEntry>& received, std::vector<OutputEntry>& sent,
                    CAmount& fee, unsigned int filter, bool include_change) const;

    //! Invalidates every amount cache, the change cache, the input script ids and the interface view;
    //! m_cached_change keeps its value.
    void ResetCachedAmounts() const;

    /** Makes this record equal to other in every member, the order-index iterator and amount caches included,
     *  but for the script ids and the interface view, which are dropped to be rebuilt against this record's wallet;
     *  nothing happens when both are the same record. */
    void AssignFrom(const CWalletTx& other);

    /** Both transactions have the same id once every input's signature script and witness are emptied. */
    bool MatchesIgnoringSignatures(const CWalletTx& other) const;

    /** For a confirmed or block-conflicted record: the height of its block from the chain, or inactive (not
     *  abandoned) when the chain does not know the block or it is off the active chain. Other states stay. Calls
     *  into the node, which takes its own locks. */
    void RefreshBlockState(interfaces::Chain& chain);

    /** The stored record value. */
    void WriteToRecord(DataStream& s) const { Serialize(s); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << TX_PARAMS_WITNESS(*tx);
        s << TxStateSerializedBlockHash(m_state);
        WriteCompactSize(s, 0); // the merkle branch of old records
        s << TxStateSerializedIndex(m_state);
        WriteCompactSize(s, 0); // the previous transactions of old records
        WriteStoredAnnotations(s);
        s << vOrderForm << m_time_received_is_tx_time << m_time_received << m_from_me;
        s << false; // the spent flag of old records
    }

    /** Reads a stored value over this record, which then holds only what the value says. Throws
     *  std::ios_base::failure ("DataStream::read(): end of data" for a value cut short). */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ResetToNew();
        uint256 block_hash;
        int32_t index;
        StreamWithParams<Stream, TxParams> ws{s, TX_PARAMS_WITNESS};
        UnserializeTransaction(ws, tx);
        s >> block_hash;
        SkipHashList(s);
        s >> index;
        const uint64_t old_prev_count{ReadCompactSize(s, /*range_check=*/false)};
        for (uint64_t i = 0; i < old_prev_count; ++i) SkipOldPrevTx(ws);
        uint8_t from_me;
        uint8_t spent;
        s >> mapValue >> vOrderForm >> m_time_received_is_tx_time >> m_time_received >> from_me >> spent;
        m_from_me = from_me != 0;
        m_state = TxStateInterpretSerialized(block_hash, index);
        TakeStoredValues();
    }

private:
    /**
     * mapValue with "fromaccount" empty, "n" the order position unless it is -1 and "timesmart" the smart time
     * unless it is 0, as one map in key order. Written without building that map: the record is written for every
     * change of the transaction, and the three keys sort in this order.
     */
    template <typename Stream>
    void WriteStoredAnnotations(Stream& s) const
    {
        std::array<std::pair<std::string_view, std::string>, 3> extra{{{"fromaccount", ""}, {"n", ""}, {"timesmart", ""}}};
        size_t extra_count{1};
        if (m_order_pos != -1) extra[extra_count++] = {"n", std::to_string(m_order_pos)};
        if (m_time_smart) extra[extra_count++] = {"timesmart", std::to_string(m_time_smart)};
        size_t count{mapValue.size() + extra_count};
        for (size_t i = 0; i < extra_count; ++i) count -= mapValue.count(std::string{extra[i].first});
        WriteCompactSize(s, count);
        const auto write_text{[&](std::string_view text) {
            WriteCompactSize(s, text.size());
            s.write(std::as_bytes(std::span{text.data(), text.size()}));
        }};
        size_t next_extra{0};
        const auto write_extras_before{[&](const std::string* key) {
            while (next_extra < extra_count && (!key || extra[next_extra].first <= *key)) {
                write_text(extra[next_extra].first);
                write_text(extra[next_extra].second);
                ++next_extra;
            }
        }};
        for (const auto& [key, value] : mapValue) {
            const size_t written{next_extra};
            write_extras_before(&key);
            // A stored key of the same name is replaced by the record's own value.
            if (next_extra > written && extra[next_extra - 1].first == key) continue;
            s << key << value;
        }
        write_extras_before(nullptr);
    }

    //! Members other than the transaction and the state back to the values of a new record.
    void ResetToNew();
    //! Order position and smart time from their annotation keys, which are then erased with the other stored keys.
    void TakeStoredValues();

    template <typename Stream>
    static void SkipHashList(Stream& s)
    {
        // Read entry by entry and dropped, so a huge declared count ends at the end of the data.
        const uint64_t count{ReadCompactSize(s, /*range_check=*/false)};
        uint256 ignored;
        for (uint64_t i = 0; i < count; ++i) s >> ignored;
    }

    template <typename Stream>
    static void SkipOldPrevTx(Stream& s)
    {
        CTransactionRef ignored_tx;
        UnserializeTransaction(s, ignored_tx);
        uint256 ignored_hash;
        s >> ignored_hash;
        SkipHashList(s);
        int32_t ignored_index;
        s >> ignored_index;
    }
};

// The state rules applied to one record by the walk over a transaction and its descendants. Each answers what it
// did; the walk writes changed records and announces those answering NOTIFY_CHANGED.

/** The user gives the transaction up. Asserts the record is neither confirmed nor in the mempool. Inactive records
 *  become abandoned and unrecognised ones inactive and abandoned (NOTIFY_CHANGED); block-conflicted and already
 *  abandoned records stay. */
TxStateUpdate ApplyAbandonRule(CWalletTx& wtx);
/** A block conflicts with the transaction at conflict_depth (negative): when that is below current_depth, the
 *  record's present depth, it becomes block-conflicted by that block (CHANGED). */
TxStateUpdate ApplyBlockConflictRule(CWalletTx& wtx, const uint256& block_hash, int32_t block_height,
                                     int conflict_depth, int current_depth);
/** The block at disconnected_height left the chain: a record conflicted at or above it becomes inactive, not
 *  abandoned (CHANGED). */
TxStateUpdate ApplyDisconnectRule(CWalletTx& wtx, int32_t disconnected_height);
/** A mempool transaction spends an input of this one: CHANGED when its id was not yet recorded. */
TxStateUpdate ApplyMempoolConflictRule(CWalletTx& wtx, const Txid& conflicting_txid);

} // namespace wallet

#endif // ORRINDEL_WALLET_TRANSACTION_H
