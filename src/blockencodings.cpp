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
#include <limits>
#include <mutex>

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : nonce{nonce_in}, short_ids(block.vtx.size() - 1), prefilled{{0, block.vtx.at(0)}}, header{block.GetBlockHeader()}
{
    FillShortIdKeys();
    for (size_t i = 1; i < block.vtx.size(); ++i) short_ids[i - 1] = ComputeShortId(block.vtx[i]->GetWtxid());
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

    ShortIdPositionMap positions;
    positions.reserve(cmpctblock.short_ids.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < cmpctblock.short_ids.size(); ++i) {
        while (txn_available[i + offset]) ++offset;
        const uint64_t id = cmpctblock.short_ids[i];
        positions.emplace(id, uint32_t(i + offset));
        // Many ids in one bucket make every lookup slow: an honest block almost never has more than a few.
        if (positions.bucket_size(positions.bucket(id)) > SHORT_ID_BUCKET_LIMIT) return ReadStatus::Failed;
    }
    if (positions.size() != cmpctblock.short_ids.size()) return ReadStatus::Failed;

    // A position is claimed by the first candidate that matches it; a second, different candidate empties it again
    // (it will be requested), and later candidates for it are ignored.
    std::vector<bool> claimed(txn_available.size(), false);
    std::vector<bool> filled_from_extra(txn_available.size(), false);
    auto offer = [&](const CTransactionRef& tx, bool from_extra) {
        const auto it = positions.find(cmpctblock.ComputeShortId(tx->GetWtxid()));
        if (it == positions.end()) return;
        CTransactionRef& slot = txn_available[it->second];
        if (!claimed[it->second]) {
            slot = tx;
            claimed[it->second] = true;
            filled_from_extra[it->second] = from_extra;
            ++mempool_txn_count;
            extra_txn_count += from_extra;
        } else if (slot && (!from_extra || slot->GetWtxid() != tx->GetWtxid())) {
            // Two candidates share the short id; the same transaction from the pool and the extras is no conflict.
            // Only a slot the extras filled counts among them: a pool transaction emptied by an extra one must
            // not take the extra count below zero.
            slot.reset();
            --mempool_txn_count;
            extra_txn_count -= filled_from_extra[it->second];
        }
    };
    if (mempool && !positions.empty()) {
        std::lock_guard lock{mempool->cs_mempool};
        for (const CTransactionRef& tx : mempool->GetTxnsRandomized()) {
            offer(tx, false);
            if (mempool_txn_count == positions.size()) break;
        }
    }
    for (const CTransactionRef& tx : extra_txn) {
        if (mempool_txn_count == positions.size()) break;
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
