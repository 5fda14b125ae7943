#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <util/check.h>

#include <cassert>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace {

/** The outputs of one transaction, by output index. */
using TxOutputs = std::map<uint32_t, Coin>;

/** Nothing to hash for CoinStatsHashKind::None. */
struct NoHash {
};
using HashAccumulator = std::variant<HashWriter, MuHash3072, NoHash>;

void HashTxOutputs(HashWriter& writer, const Txid& txid, const TxOutputs& outputs)
{
    // Straight into SHA-256; no intermediate buffer.
    for (const auto& [n, coin] : outputs) SerializeCoinForHash(writer, COutPoint{txid, n}, coin);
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
    bytes.reserve(32 + 4 + 4 + 8 + 9 + coin.out.scriptPubKey.size());
    VectorWriter writer{bytes, 0};
    SerializeCoinForHash(writer, outpoint, coin);
    return bytes;
}

HashAccumulator MakeAccumulator(CoinStatsHashKind kind)
{
    switch (kind) {
    case CoinStatsHashKind::Serialized: return HashAccumulator{std::in_place_type<HashWriter>};
    case CoinStatsHashKind::MuHash: return HashAccumulator{std::in_place_type<MuHash3072>};
    case CoinStatsHashKind::None: return HashAccumulator{std::in_place_type<NoHash>};
    }
    assert(false && "unknown CoinStatsHashKind");
    return NoHash{};
}

uint256 FinishHash(HashAccumulator& acc)
{
    uint256 out;
    if (auto* writer = std::get_if<HashWriter>(&acc)) {
        out = writer->GetHash();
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
        if (!outputs.empty() && key.hash != prev_txid) finish_group();
        prev_txid = key.hash;
        outputs.insert_or_assign(key.n, std::move(coin));
        ++stats.coins_count;
        cursor->Advance();
    }
    if (!outputs.empty()) finish_group();

    stats.hash_serialized = FinishHash(acc);
    stats.disk_size = view->EstimateSize();
    return stats;
}

} // namespace kernel
