#include <blockencodings.h>

#include <consensus/flex_weight.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

namespace blockencodings_detail {

/**
 * Short id to block position: chained buckets in flat arrays, one entry per short id, so that a lookup costs a
 * mask, one or two array reads and no allocation. A bucket may hold at most SHORT_ID_BUCKET_LIMIT entries.
 */
class ShortIdTable
{
public:
    static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

    explicit ShortIdTable(size_t count)
        : m_mask{ShortIdBucketCount(count) - 1}, m_heads(m_mask + 1, NONE), m_bucket_sizes(m_mask + 1, 0)
    {
        m_ids.reserve(count);
        m_positions.reserve(count);
        m_next.reserve(count);
    }

    enum class InsertResult { Ok, Duplicate, BucketFull };

    InsertResult Insert(uint64_t id, uint32_t position)
    {
        const size_t bucket = size_t(id) & m_mask;
        for (uint32_t e = m_heads[bucket]; e != NONE; e = m_next[e]) {
            if (m_ids[e] == id) return InsertResult::Duplicate;
        }
        // Many ids in one bucket make every lookup slow: an honest block almost never has more than a few.
        if (++m_bucket_sizes[bucket] > SHORT_ID_BUCKET_LIMIT) return InsertResult::BucketFull;
        m_ids.push_back(id);
        m_positions.push_back(position);
        m_next.push_back(m_heads[bucket]);
        m_heads[bucket] = uint32_t(m_ids.size() - 1);
        return InsertResult::Ok;
    }

    /** The position of id, or NONE. */
    uint32_t Find(uint64_t id) const
    {
        for (uint32_t e = m_heads[size_t(id) & m_mask]; e != NONE; e = m_next[e]) {
            if (m_ids[e] == id) return m_positions[e];
        }
        return NONE;
    }

    size_t Size() const { return m_ids.size(); }

private:
    const size_t m_mask;
    std::vector<uint32_t> m_heads; //!< per bucket: its newest entry
    std::vector<uint8_t> m_bucket_sizes;
    std::vector<uint64_t> m_ids;
    std::vector<uint32_t> m_positions;
    std::vector<uint32_t> m_next; //!< per entry: the next entry of its bucket
};

} // namespace blockencodings_detail

size_t ShortIdBucketCount(size_t count) { return std::bit_ceil(std::max<size_t>(count, 1)); }

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : nonce{nonce_in}, header{block.GetBlockHeader()}
{
    Assert(!block.vtx.empty());
    prefilled.push_back(PrefilledTx{0, block.vtx[0]});
    FillShortIdKeys();
    short_ids.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) short_ids.push_back(ComputeShortId(block.vtx[i]->GetWtxid()));
}

void CBlockHeaderAndShortTxIDs::FillShortIdKeys()
{
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE + 8> bytes;
    const size_t len = header.WriteWire(std::span<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE>{bytes.data(), BLOCK_HEADER_V2_SERIALIZED_SIZE});
    WriteLE64(bytes.data() + len, nonce);
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(bytes.data(), len + 8).Finalize(digest);
    key0 = ReadLE64(digest);
    key1 = ReadLE64(digest + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ComputeShortId(const Wtxid& wtxid) const
{
    return SipHash24OfHash(key0, key1, wtxid.ToUint256()) & 0xffffffffffffULL;
}

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                                              const ExtraTransactions& extra_txn)
{
    if (cmpctblock.header.IsNull() || (cmpctblock.short_ids.empty() && cmpctblock.prefilled.empty())) {
        return ReadStatus::Invalid;
    }
    if (cmpctblock.TxCount() > FlexLimits::FromCap(CurrentFlexCapCeiling()).max_compact_block_txs) {
        return ReadStatus::Invalid;
    }
    if (!header.IsNull() || !txn_available.empty()) return ReadStatus::Invalid;

    header = cmpctblock.header;
    txn_available.resize(cmpctblock.TxCount());

    int64_t last_position = -1;
    for (size_t i = 0; i < cmpctblock.prefilled.size(); ++i) {
        const PrefilledTx& entry = cmpctblock.prefilled[i];
        if (entry.tx->IsNull()) return ReadStatus::Invalid;
        last_position += int64_t{entry.index} + 1;
        if (last_position > int64_t{std::numeric_limits<uint32_t>::max()}) return ReadStatus::Invalid;
        // A position past this leaves some earlier position with neither a short id nor a transaction.
        if (uint64_t(last_position) > cmpctblock.short_ids.size() + i) return ReadStatus::Invalid;
        txn_available[size_t(last_position)] = entry.tx;
    }
    prefilled_txn_count = cmpctblock.prefilled.size();

    blockencodings_detail::ShortIdTable positions{cmpctblock.short_ids.size()};
    uint32_t offset = 0;
    for (size_t i = 0; i < cmpctblock.short_ids.size(); ++i) {
        while (txn_available[i + offset]) ++offset;
        switch (positions.Insert(cmpctblock.short_ids[i], uint32_t(i + offset))) {
        case blockencodings_detail::ShortIdTable::InsertResult::Ok: break;
        // Two equal short ids: one of the positions could never be told apart.
        case blockencodings_detail::ShortIdTable::InsertResult::Duplicate: return ReadStatus::Failed;
        case blockencodings_detail::ShortIdTable::InsertResult::BucketFull: return ReadStatus::Failed;
        }
    }

    // A position is claimed by the first candidate that matches it; a second, different candidate empties it again
    // (it will be requested), and later candidates for it are ignored.
    std::vector<bool> claimed(txn_available.size(), false);
    std::vector<bool> filled_from_extra(txn_available.size(), false);
    auto offer = [&](const CTransactionRef& tx, bool from_extra) {
        const uint32_t p = positions.Find(cmpctblock.ComputeShortId(tx->GetWtxid()));
        if (p == blockencodings_detail::ShortIdTable::NONE) return;
        CTransactionRef& slot = txn_available[p];
        if (!claimed[p]) {
            slot = tx;
            claimed[p] = true;
            filled_from_extra[p] = from_extra;
            ++mempool_txn_count;
            extra_txn_count += from_extra;
        } else if (slot && (!from_extra || slot->GetWtxid() != tx->GetWtxid())) {
            // Two candidates share the short id; the same transaction from the pool and the extras is no conflict.
            // Only a slot the extras filled counts among them: a pool transaction emptied by an extra one must
            // not take the extra count below zero.
            slot.reset();
            --mempool_txn_count;
            extra_txn_count -= filled_from_extra[p];
        }
    };
    if (mempool && positions.Size() != 0) {
        std::lock_guard lock{mempool->cs_mempool};
        const std::vector<CTransactionRef>& pool = mempool->GetTxnsRandomized();
        for (size_t i = 0; i < pool.size(); ++i) {
            // The pool's transactions lie all over memory: ask for the wtxids a few steps ahead.
            if (i + 16 < pool.size()) __builtin_prefetch(&pool[i + 16]->GetWtxid());
            offer(pool[i], false);
            if (mempool_txn_count == positions.Size()) break;
        }
    }
    for (const CTransactionRef& tx : extra_txn) {
        if (mempool_txn_count == positions.Size()) break;
        if (tx) offer(tx, true);
    }

    LogDebug(VNLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of size %lu\n",
             GetBlockIdentity(cmpctblock.header).ToString(), GetSerializedSize(cmpctblock));
    return ReadStatus::Ok;
}

bool PartiallyDownloadedBlock::HasTx(size_t index) const
{
    if (header.IsNull()) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing,
                                               bool check_witness_root)
{
    if (header.IsNull()) return ReadStatus::Invalid;
    // Too few transactions: refuse before anything is moved out, so the object stays whole.
    const size_t empty_slots = size_t(std::count(txn_available.begin(), txn_available.end(), nullptr));
    if (empty_slots > missing.size()) return ReadStatus::Invalid;
    const uint256 identity = GetBlockIdentity(header);
    block.SetNull();
    static_cast<CBlockHeader&>(block) = header;
    block.vtx.resize(txn_available.size());

    size_t cursor = 0;
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else {
            Assert(cursor < missing.size());
            block.vtx[i] = missing[cursor++];
        }
    }
    header.SetNull();
    txn_available.clear();
    if (cursor != missing.size()) return ReadStatus::Invalid;

    if (IsBlockMutated(block, check_witness_root)) return ReadStatus::Failed;

    LogDebug(VNLog::CMPCTBLOCK,
             "Successfully reconstructed block %s with %lu txn prefilled, %lu txn from mempool (incl at least %lu from "
             "extra pool) and %lu txn requested\n",
             identity.ToString(), prefilled_txn_count, mempool_txn_count, extra_txn_count, missing.size());
    if (missing.size() <= 4) {
        for (const CTransactionRef& tx : missing) {
            LogDebug(VNLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", identity.ToString(),
                     tx->GetHash().ToString());
        }
    }
    return ReadStatus::Ok;
}
