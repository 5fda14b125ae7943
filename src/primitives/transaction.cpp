/*
 * Turns transactions into hashes, sizes, sums and text. The txid, wtxid and counted size run
 * through SerializeTransaction, with a TxParams value choosing the form, while TransactionSizes
 * repeats that layout as arithmetic and must change along with it. A CTransaction computes its
 * witness flag and both hashes once, during construction, and later calls read the stored results.
 * A CMutableTransaction stores no hash and computes its txid on request.
 */
#include <primitives/transaction.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <textformat.h>

#include <limits>
#include <stdexcept>

namespace tx_detail {
// Stops at the first input with a witness; an empty list gives false.
bool AnyInputHasWitness(const std::vector<CTxIn>& vin)
{
    for (const CTxIn& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

void ThrowSuperfluousWitness() { ThrowSerializeError("Superfluous witness record"); }

void ThrowUnknownOptionalData() { ThrowSerializeError("Unknown transaction optional data"); }
} // namespace tx_detail

namespace {
/** Double SHA-256 of a transaction's serialisation, streamed without a buffer. */
template <typename TxType>
uint256 HashTransaction(const TxType& tx, const TxParams& params)
{
    HashWriter writer;
    SerializeTransaction(tx, writer, params);
    return writer.GetHash();
}

template <typename TxType>
uint64_t SerializedSize(const TxType& tx, const TxParams& params)
{
    SizeCounter counter;
    SerializeTransaction(tx, counter, params);
    return counter.size();
}
} // namespace

std::string COutPoint::ToString() const
{
    return textformat::format("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

std::string CTxIn::ToString() const
{
    std::string str = "CTxIn(" + prevout.ToString();
    // A coinbase script is printed whole, any other is cut to 24 hex characters, the first 12
    // bytes.
    if (prevout.IsNull()) {
        str += textformat::format(", coinbase %s", EncodeHex(scriptSig));
    } else {
        str += textformat::format(", scriptSig=%s", EncodeHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += textformat::format(", nSequence=%u", nSequence);
    return str + ")";
}

std::string CTxOut::ToString() const
{
    return textformat::format("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                              EncodeHex(scriptPubKey).substr(0, 30));
}

// Copies only the four data fields; the cached flag and hashes stay behind because edits would
// make them stale.
CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime} {}

Txid CMutableTransaction::ComputeTxid() const
{
    return Txid::FromUint256(HashTransaction(*this, TX_PARAMS_NO_WITNESS));
}

// The initialisers run in declaration order, which matters here: both hashes read the data fields,
// and the wtxid also reads m_has_witness and m_hash. Reordering the members in the class would
// make them read unset values.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeWitnessFlag()}, m_hash{ComputeTxid()}, m_witness_hash{ComputeWtxid()} {}

CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeWitnessFlag()}, m_hash{ComputeTxid()}, m_witness_hash{ComputeWtxid()}
{
    // A moved-from vector is only "valid but unspecified"; the contract is that tx is left with empty lists.
    tx.vin.clear();
    tx.vout.clear();
}

bool CTransaction::ComputeWitnessFlag() const { return tx_detail::AnyInputHasWitness(vin); }

Txid CTransaction::ComputeTxid() const { return Txid::FromUint256(HashTransaction(*this, TX_PARAMS_NO_WITNESS)); }

// With no witness present SerializeTransaction falls back to the plain form, so the result then
// equals the txid.
uint256 CTransaction::HashWithWitness() const { return HashTransaction(*this, TX_PARAMS_WITNESS); }

Wtxid CTransaction::ComputeWtxid() const
{
    // Without a witness both forms are the same bytes, so the txid is reused and a second hashing
    // pass saved.
    if (!m_has_witness) return Wtxid::FromUint256(m_hash.ToUint256());
    return Wtxid::FromUint256(HashWithWitness());
}

// An empty output list sums to 0. Checking each value before adding stops a negative output from
// offsetting an oversized one, such as MAX_AMOUNT + 5 followed by -5.
CAmount CTransaction::GetValueOut() const
{
    CAmount total = 0;
    for (const CTxOut& out : vout) {
        // Each value and each partial sum is at most MAX_AMOUNT, so the addition cannot overflow.
        if (out.nValue < 0 || out.nValue > MAX_AMOUNT) throw std::runtime_error("GetValueOut: value out of range");
        total += out.nValue;
        if (total > MAX_AMOUNT) throw std::runtime_error("GetValueOut: value out of range");
    }
    return total;
}

uint32_t CTransaction::SerializedSizeWithWitness() const
{
    return uint32_t(SerializedSize(*this, TX_PARAMS_WITNESS));
}

std::string CTransaction::ToString() const
{
    std::string str = textformat::format("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                                         GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(),
                                         nLockTime);
    for (const CTxIn& in : vin) str += "    " + in.ToString() + "\n";
    // Stacks follow in a second pass, in input order, so the n-th stack line belongs to the n-th
    // input line.
    for (const CTxIn& in : vin) str += "    " + in.scriptWitness.ToString() + "\n";
    for (const CTxOut& out : vout) str += "    " + out.ToString() + "\n";
    return str;
}

namespace {
/** The bytes of a length-prefixed byte string of n bytes. */
uint64_t PrefixedLength(uint64_t n) { return CompactSizeLength(n) + n; }
} // namespace

// For example, one input with an empty scriptSig and one output with a 22-byte script give 10 + 41
// + 31 = 82 base bytes. A stack of 71 and 33 bytes adds 1 + 72 + 34 = 107, so the total is 82 + 2
// + 107 = 191.
TxSizes TransactionSizes(const CTransaction& tx)
{
    // The layout SerializeTransaction writes: version, inputs, outputs, lock time; with a witness also the marker
    // and flag bytes and every input's stack. No count here can overflow: each is of bytes held in memory.
    uint64_t base{4 + CompactSizeLength(tx.vin.size()) + CompactSizeLength(tx.vout.size()) + 4};
    uint64_t witness{0};
    for (const CTxIn& in : tx.vin) {
        base += 32 + 4 + PrefixedLength(in.scriptSig.size()) + 4;
        const std::vector<std::vector<unsigned char>>& stack{in.scriptWitness.stack};
        // Counted for inputs with an empty stack too, since the witness form writes a stack count
        // for every input.
        witness += CompactSizeLength(stack.size());
        for (const std::vector<unsigned char>& item : stack) witness += PrefixedLength(item.size());
    }
    for (const CTxOut& out : tx.vout) base += 8 + PrefixedLength(out.scriptPubKey.size());
    // Drops the stack counts gathered above, as no stacks are written when every one is empty.
    if (!tx.HasWitness()) return TxSizes{base, base};
    return TxSizes{base, base + 2 + witness};
}

// Sizes of 82 and 191 give 82 * 3 + 191 = 437.
int64_t GetTransactionWeight(const CTransaction& tx)
{
    const TxSizes sizes{TransactionSizes(tx)};
    return WeightFromSizes(sizes.base, sizes.total);
}

int64_t WeightFromSizes(uint64_t base_size, uint64_t total_size)
{
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    // The first test keeps limit - total_size from wrapping below zero. The second divides instead
    // of multiplying, so base_size * 3 is never formed when it could overflow: with total_size at
    // limit - 10, a base of 3 passes and 4 throws.
    if (total_size > limit || base_size > (limit - total_size) / 3) ThrowSizeOverflow();
    return int64_t(base_size * 3 + total_size);
}
