/*
 * Computes statistics and an optional hash of the whole unspent-output set in one pass over a
 * view's cursor. Records are buffered until the txid changes; each finished group is sorted by
 * output index, added to the totals and then fed to the accumulator chosen at the start. Both
 * hashes take the same bytes per coin and differ in how they combine them, which is why the order
 * within a group matters to one and not the other.
 */
#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <span>
#include <memory>
#include <variant>
#include <vector>

namespace {

/** The outputs of one transaction with their output indexes, in ascending index order once the group is complete
 *  (the database's key order is not numeric beyond two-byte indexes: SortTxOutputs puts them right). Reused for
 *  every transaction of a walk, so it allocates only while it grows. */
using TxOutputs = std::vector<std::pair<uint32_t, Coin>>;

void SortTxOutputs(TxOutputs& outputs)
{
    // The linear check spares the sort when the cursor already delivered the group in order.
    // Indexes within a transaction are unique, so an unstable sort has only one possible result.
    const auto by_index{[](const auto& a, const auto& b) { return a.first < b.first; }};
    if (!std::is_sorted(outputs.begin(), outputs.end(), by_index)) std::sort(outputs.begin(), outputs.end(), by_index);
}

/** Nothing to hash for CoinStatsHashKind::None. */
struct NoHash {
};

/**
 * The double SHA-256 of the coins' hash form, fed in pieces of a few kilobytes: a write per field (five per coin)
 * would cost more than the compression of the bytes themselves.
 */
class SerializedHasher
{
public:
    void write(std::span<const std::byte> src)
    {
        // A piece that does not fit drains the buffer first, so bytes reach the hash in call
        // order. With 4000 of 4096 bytes used, a 200-byte script drains the 4000 and starts the
        // buffer afresh, while a 5000-byte one goes straight to the writer.
        if (src.size() > m_buffer.size() - m_used) {
            Drain();
            if (src.size() > m_buffer.size()) return m_writer.write(src);
        }
        std::memcpy(m_buffer.data() + m_used, src.data(), src.size());
        m_used += src.size();
    }

    template <typename T>
    SerializedHasher& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    uint256 Finish()
    {
        // Without this the bytes still buffered would be missing from the hash.
        Drain();
        return m_writer.GetHash();
    }

private:
    void Drain()
    {
        if (m_used == 0) return;
        m_writer.write(std::span{m_buffer.data(), m_used});
        m_used = 0;
    }

    HashWriter m_writer;
    std::array<std::byte, 4096> m_buffer;
    size_t m_used{0};
};

using HashAccumulator = std::variant<SerializedHasher, MuHash3072, NoHash>;

void HashTxOutputs(SerializedHasher& hasher, const Txid& txid, const TxOutputs& outputs)
{
    for (const auto& [n, coin] : outputs) SerializeCoinForHash(hasher, COutPoint{txid, n}, coin);
}

void HashTxOutputs(MuHash3072& muhash, const Txid& txid, const TxOutputs& outputs)
{
    for (const auto& [n, coin] : outputs) AddCoinToHash(muhash, COutPoint{txid, n}, coin);
}

void HashTxOutputs(NoHash&, const Txid&, const TxOutputs&) {}

void AccumulateTxOutputs(CCoinsStats& stats, const TxOutputs& outputs)
{
    assert(!outputs.empty());
    ++stats.tx_count;
    for (const auto& [n, coin] : outputs) {
        ++stats.output_count;
        if (stats.total_amount) {
            CAmount sum;
            // Once the sum leaves the range of CAmount the total is dropped, and the test above
            // then skips it for all later coins, so a wrapped figure is never reported.
            if (__builtin_add_overflow(*stats.total_amount, coin.out.nValue, &sum)) {
                stats.total_amount.reset();
            } else {
                stats.total_amount = sum;
            }
        }
        stats.bogo_size += BogoSizeOf(coin.out.scriptPubKey);
    }
}

std::vector<unsigned char> CoinHashBytes(const COutPoint& outpoint, const Coin& coin)
{
    std::vector<unsigned char> bytes;
    // The 9 is the longest CompactSize prefix, so one reservation covers the whole form: a 25-byte
    // script reserves 82 bytes and writes 74.
    bytes.reserve(32 + 4 + 4 + 8 + 9 + coin.out.scriptPubKey.size());
    VectorWriter writer{bytes, 0};
    SerializeCoinForHash(writer, outpoint, coin);
    return bytes;
}

HashAccumulator MakeAccumulator(CoinStatsHashKind kind)
{
    switch (kind) {
    case CoinStatsHashKind::Serialized: return HashAccumulator{std::in_place_type<SerializedHasher>};
    case CoinStatsHashKind::MuHash: return HashAccumulator{std::in_place_type<MuHash3072>};
    case CoinStatsHashKind::None: return HashAccumulator{std::in_place_type<NoHash>};
    }
    assert(false && "unknown CoinStatsHashKind");
    return NoHash{};
}

uint256 FinishHash(HashAccumulator& acc)
{
    uint256 out;
    if (auto* hasher = std::get_if<SerializedHasher>(&acc)) {
        out = hasher->Finish();
    } else if (auto* muhash = std::get_if<MuHash3072>(&acc)) {
        muhash->Finalize(out);
    }
    return out;
}

} // namespace

void AddCoinToHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    muhash.Insert(CoinHashBytes(outpoint, coin));
}

// Cancels an earlier AddCoinToHash only if outpoint, height, coinbase flag, amount and script are
// all the same, since each enters the hashed bytes.
void RemoveCoinFromHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    muhash.Remove(CoinHashBytes(outpoint, coin));
}

namespace kernel {

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashKind hash_kind, CCoinsView* view,
                                            const BlockIndexLookup& lookup_block_index,
                                            const std::function<void()>& interruption_point)
{
    const CBlockIndex* pindex = lookup_block_index(view->GetBestBlock());
    CHECK_NONFATAL(pindex);
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};

    HashAccumulator acc = MakeAccumulator(hash_kind);
    std::unique_ptr<CCoinsViewCursor> cursor = view->Cursor();
    Assert(cursor);

    Txid prev_txid;
    TxOutputs outputs;
    auto finish_group = [&] {
        SortTxOutputs(outputs);
        AccumulateTxOutputs(stats, outputs);
        std::visit([&](auto& a) { HashTxOutputs(a, prev_txid, outputs); }, acc);
        outputs.clear();
    };
    while (cursor->IsValid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor->ReadKey(key) || !cursor->ReadValue(coin)) {
            LogError("%s: unable to read value\n", "ComputeUTXOStats");
            return std::nullopt;
        }
        // The old group must be closed before prev_txid is overwritten, because finish_group
        // hashes under that txid. Records A:0, A:1, B:0 close group A when B:0 is read. The
        // emptiness test keeps the first record from closing a group that does not exist.
        if (!outputs.empty() && key.hash != prev_txid) finish_group();
        prev_txid = key.hash;
        outputs.emplace_back(key.n, std::move(coin));
        ++stats.coins_count;
        cursor->Advance();
    }
    // No later txid closes the last group; an empty set skips this and keeps its counts at zero.
    if (!outputs.empty()) finish_group();

    stats.hash_serialized = FinishHash(acc);
    stats.disk_size = view->EstimateSize();
    return stats;
}

} // namespace kernel
