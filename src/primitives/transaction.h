#ifndef ORRINDEL_PRIMITIVES_TRANSACTION_H
#define ORRINDEL_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <serialize.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/**
 * The stream parameter of transactions: with_witness permits the witness form (marker 00, flag 01, witness stacks
 * after the outputs). The txid is computed without it, the wtxid with it; every stream says which it carries.
 */
struct TxParams {
    const bool with_witness;

    SER_PARAMS_OPFUNC
};
using TxWireParams = TxParams;

inline constexpr TxParams TX_PARAMS_WITNESS{.with_witness = true};
inline constexpr TxParams TX_PARAMS_NO_WITNESS{.with_witness = false};

/** A reference to an output of an earlier transaction. A plain value. */
class COutPoint
{
public:
    static constexpr uint32_t NULL_INDEX = 0xffffffff;

    Txid hash;
    uint32_t n{NULL_INDEX};

    COutPoint() = default;
    COutPoint(const Txid& hash_in, uint32_t n_in) : hash{hash_in}, n{n_in} {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    /** All-zero txid and index 0xFFFFFFFF: what the one input of a coinbase carries. */
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    /** The txid's stored bytes as a byte string, then the index. */
    friend bool operator==(const COutPoint&, const COutPoint&) = default;
    friend std::strong_ordering operator<=>(const COutPoint& a, const COutPoint& b)
    {
        if (const auto c = a.hash <=> b.hash; c != 0) return c;
        return a.n <=> b.n;
    }

    /** "COutPoint(" + the first 10 characters of the txid's text + ", " + n + ")". */
    std::string ToString() const;
};

/** An nLockTime (or a lock-time operand) below this is a block height, at or above it a time in seconds. */
inline constexpr uint32_t LOCKTIME_THRESHOLD = 500000000;
/** nSequence bit 31: the input carries no relative lock. */
inline constexpr uint32_t SEQUENCE_LOCK_DISABLE_BIT = 1U << 31;
/** nSequence bit 22: the relative lock counts units of 512 seconds, else blocks. */
inline constexpr uint32_t SEQUENCE_LOCK_TIME_BIT = 1U << 22;
/** The relative lock value in nSequence. */
inline constexpr uint32_t SEQUENCE_LOCK_VALUE_MASK = 0x0000ffff;
/** One time unit of a relative lock is 2^9 seconds. */
inline constexpr int SEQUENCE_LOCK_TIME_SHIFT = 9;

/** One input: the output it spends, its unlocking script, its sequence number and its witness stack. */
class CTxIn
{
public:
    /** An input with this sequence number is final. */
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;

    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness scriptWitness; // written only in the witness form, after all outputs

    CTxIn() = default;
    explicit CTxIn(COutPoint prevout_in, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : prevout{std::move(prevout_in)}, scriptSig{std::move(script_sig)}, nSequence{sequence} {}
    CTxIn(const Txid& prev_txid, uint32_t prev_index, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : CTxIn{COutPoint{prev_txid, prev_index}, std::move(script_sig), sequence} {}

    /** The fields of the form without witness. */
    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    /** Outpoint, script and sequence; the witness is not compared. */
    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    std::string ToString() const;
};

/** One output: an amount and its locking script. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(CAmount value, CScript script) : nValue{value}, scriptPubKey{std::move(script)} {}

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    /** Value -1 and no script: how the coins view marks a spent output. */
    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }

    /** "CTxOut(nValue=<coins>.<8 digits>, scriptPubKey=<first 30 hex characters>)". */
    std::string ToString() const;
};

namespace tx_detail {
/** True when any input carries a non-empty witness stack. */
bool AnyInputHasWitness(const std::vector<CTxIn>& vin);
/** Out of line, so the templates below stay small. */
[[noreturn]] void ThrowSuperfluousWitness();
[[noreturn]] void ThrowUnknownOptionalData();
} // namespace tx_detail

/**
 * Reads a transaction in either form into tx (a CMutableTransaction): the witness form is recognised by an empty
 * input list followed by a non-zero flag byte, which is only looked for when params permit witness data. A flag
 * with bit 0 whose witness stacks are all empty fails with "Superfluous witness record"; any other flag bit fails
 * with "Unknown transaction optional data" (after the lists and witnesses are read). Counts and lengths are read
 * in bounded steps, so a forged count commits at most one step of memory beyond the input.
 */
template <typename Stream, typename TxType>
void UnserializeTransaction(TxType& tx, Stream& s, const TxParams& params)
{
    s >> tx.version;
    uint8_t flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    s >> tx.vin;
    if (tx.vin.empty() && params.with_witness) {
        // An empty input list here is the marker of the witness form (or a transaction without inputs or outputs).
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if (flags & 1) {
        flags ^= 1;
        for (CTxIn& in : tx.vin) s >> in.scriptWitness.stack;
        if (!tx_detail::AnyInputHasWitness(tx.vin)) tx_detail::ThrowSuperfluousWitness();
    }
    if (flags) tx_detail::ThrowUnknownOptionalData();
    s >> tx.nLockTime;
}

/** Writes tx in the witness form when params permit it and tx has witness data, else in the form without. */
template <typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TxParams& params)
{
    s << tx.version;
    const bool with_witness = params.with_witness && tx.HasAnyWitness();
    if (with_witness) {
        // Marker (an empty input list to old readers) and flag.
        const uint8_t marker_flag[2] = {0x00, 0x01};
        s << marker_flag;
    }
    s << tx.vin;
    s << tx.vout;
    if (with_witness) {
        for (const CTxIn& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

class CTransaction;

/** The editable form of a transaction. A plain value. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{CURRENT_VERSION};
    uint32_t nLockTime{0};

    static constexpr uint32_t CURRENT_VERSION = 2;

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    CMutableTransaction(deserialize_type, const TxParams& params, Stream& s)
    {
        UnserializeTransaction(*this, s, params);
    }
    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s) : CMutableTransaction{deserialize, SER_PARAMS(TxParams), s} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, SER_PARAMS(TxParams));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        UnserializeTransaction(*this, s, SER_PARAMS(TxParams));
    }

    bool HasAnyWitness() const { return tx_detail::AnyInputHasWitness(vin); }

    /** The txid the transaction would have: the form without witness streamed into double SHA-256. */
    Txid ComputeTxid() const;
};

/**
 * An immutable transaction with its witness flag, txid and wtxid computed once at construction. Shared through
 * CTransactionRef by the mempool, blocks, the wallet and the network; safe to read from any thread.
 */
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    // Computed in this order by the constructors, after the fields above.
    const bool m_has_witness;
    const Txid m_hash;
    const Wtxid m_witness_hash;

    bool ComputeWitnessFlag() const;
    Txid ComputeTxid() const;
    Wtxid ComputeWtxid() const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    /** Takes the inputs and outputs of tx, which is left with empty lists. */
    explicit CTransaction(CMutableTransaction&& tx);

    template <typename Stream>
    CTransaction(deserialize_type, const TxParams& params, Stream& s) : CTransaction{CMutableTransaction{deserialize, params, s}} {}
    template <typename Stream>
    CTransaction(deserialize_type, Stream& s) : CTransaction{CMutableTransaction{deserialize, s}} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, SER_PARAMS(TxParams));
    }

    const Txid& GetHash() const { return m_hash; }
    const Wtxid& GetWtxid() const { return m_witness_hash; }
    /** True when at least one input has a non-empty witness stack. */
    bool HasAnyWitness() const { return m_has_witness; }
    bool HasWitness() const { return m_has_witness; }

    /** Double SHA-256 of the witness form, whatever the witness flag. */
    uint256 HashWithWitness() const;

    bool IsNull() const { return vin.empty() && vout.empty(); }
    /** Exactly one input, whose outpoint is null. */
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    /** Sum of the output values. Throws std::runtime_error "GetValueOut: value out of range" when an output or
     *  the running sum leaves 0..MAX_AMOUNT. */
    CAmount GetValueOut() const;

    /** Bytes of the witness form as SerializeTransaction writes it. Throws the size-overflow failure
     *  ("math exceeds bounds, ...") when the count overflows 64 bits. */
    uint32_t SerializedSizeWithWitness() const;

    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.m_witness_hash == b.m_witness_hash; }

    /** A header line, one line per input, one per witness stack and one per output. */
    std::string ToString() const;
};

/** How transactions are shared: immutably, by any number of owners. */
using CTransactionRef = std::shared_ptr<const CTransaction>;

template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

/** Reads a transaction from s (whose parameters say whether witness data is permitted) into one shared
 *  allocation and stores it in tx. A failed read throws and leaves tx as it was. */
template <typename Stream>
void UnserializeTransaction(Stream& s, CTransactionRef& tx)
{
    tx = std::make_shared<const CTransaction>(deserialize, s);
}

/** Element formatter for lists of CTransactionRef (the transactions of a block and of the peer messages). */
struct TransactionRefFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const CTransactionRef& tx) { tx->Serialize(s); }
    template <typename Stream>
    static void Unser(Stream& s, CTransactionRef& tx) { UnserializeTransaction(s, tx); }
};

/** The byte counts of a transaction's two serialized forms. */
struct TxSizes {
    uint64_t base{0};  //!< without witness
    uint64_t total{0}; //!< with witness: the base when no input has a witness
};

/** Both serialized sizes, counted from the fields in one pass without serializing (a block's weight and its
 *  transactions' weights are counted over megabytes of witness data). */
TxSizes TransactionSizes(const CTransaction& tx);

/** Size without witness times 3 plus size with witness; throws the size-overflow failure on overflow. */
int64_t GetTransactionWeight(const CTransaction& tx);

/** base * 3 + total, the weight of a transaction or block of these two sizes; throws the size-overflow failure when
 *  it leaves the signed 64-bit range. */
int64_t WeightFromSizes(uint64_t base_size, uint64_t total_size);

#endif // ORRINDEL_PRIMITIVES_TRANSACTION_H
