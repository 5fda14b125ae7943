// Compact blocks: a block announced as its header plus 6-byte short ids of its transactions, the requests for
// the transactions a receiver lacks, and the reconstruction of the block from the mempool and recent extras.

#ifndef ORRINDEL_BLOCKENCODINGS_H
#define ORRINDEL_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <vector>

class CTxMemPool;

/** The extra pool handed to reconstruction: recently seen transactions (entries may be null). */
using ExtraTransactions = std::vector<CTransactionRef>;

/** Bytes of a short id on the wire. */
inline constexpr int SHORT_TXID_BYTES = 6;
/** A short-id bucket of the position table with more entries than this makes reconstruction fail. */
inline constexpr size_t SHORT_ID_BUCKET_LIMIT = 12;

/** The "getblocktxn" payload: the positions of the transactions wanted, strictly increasing. */
struct BlockTxnRequest {
    uint256 block_hash;
    std::vector<uint32_t> indexes; //!< absolute positions; on the wire each is its distance from one past the previous

    SERIALIZE_METHODS(BlockTxnRequest, obj) { READWRITE(obj.block_hash, Using<VectorFormatter<DifferenceFormatter>>(obj.indexes)); }
};

/** The "blocktxn" payload: the transactions of a request, in its order, with witness data. */
struct BlockTransactions {
    uint256 block_hash;
    std::vector<CTransactionRef> txn;

    BlockTransactions() = default;
    explicit BlockTransactions(const BlockTxnRequest& req) : block_hash{req.block_hash}, txn(req.indexes.size()) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << block_hash;
        StreamWithParams<Stream, TxParams> ss{s, TX_PARAMS_WITNESS};
        ss << Using<VectorFormatter<TransactionRefFormatter>>(txn);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> block_hash;
        StreamWithParams<Stream, TxParams> ss{s, TX_PARAMS_WITNESS};
        ss >> Using<VectorFormatter<TransactionRefFormatter>>(txn);
    }
};

/** A transaction sent in full inside a compact block. */
struct PrefilledTx {
    uint32_t index{0}; //!< differential: distance from one past the previous prefilled position (the first: absolute)
    CTransactionRef tx;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << COMPACTSIZE(index) << TX_PARAMS_WITNESS(*tx);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> COMPACTSIZE(index);
        tx = std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, s);
    }
};

/**
 * The "cmpctblock" payload: the full header (80 or 166 bytes), a nonce, one 48-bit short id per transaction not sent
 * in full, and the prefilled transactions. The SipHash keys of the short ids come from one SHA-256 over the header's
 * wire bytes and the nonce, so every header field enters them. Immutable once built or read; then safe to share.
 */
class CBlockHeaderAndShortTxIDs
{
public:
    uint64_t key0{0};
    uint64_t key1{0};
    uint64_t nonce{0};
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTx> prefilled;
    CBlockHeader header;

    /** Empty; for reading from the wire. */
    CBlockHeaderAndShortTxIDs() = default;
    /** The compact form of a block (at least one transaction, assertion): the coinbase prefilled at position 0,
     *  a short id for every other transaction. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in);

    /** Derives key0 and key1 from the header and the nonce. */
    void FillShortIdKeys();
    /** The low 48 bits of the keyed SipHash of a wtxid. */
    uint64_t ComputeShortId(const Wtxid& wtxid) const;
    /** Transactions of the block: short ids plus prefilled. */
    size_t TxCount() const { return short_ids.size() + prefilled.size(); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << header << nonce << Using<VectorFormatter<CustomUintFormatter<SHORT_TXID_BYTES>>>(short_ids) << prefilled;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> header >> nonce >> Using<VectorFormatter<CustomUintFormatter<SHORT_TXID_BYTES>>>(short_ids) >> prefilled;
        FillShortIdKeys();
    }
};

/** How a reconstruction step ended. */
enum class ReadStatus {
    Ok = 0,
    Invalid = 1, //!< the data cannot describe a valid block: the sender misbehaved
    Failed = 2,  //!< reconstruction is impossible (collisions, a mutated result): fetch the full block instead
};

/** Buckets of the short-id position table for a compact block of count short ids: the next power of two, at
 *  least one (a short id is uniformly distributed, so its low bits choose its bucket). */
size_t ShortIdBucketCount(size_t count);

/**
 * One block being rebuilt from a compact block: InitData places the prefilled transactions and those of the mempool
 * and the extra pool that match short ids; the caller requests the positions HasTx reports missing; FillBlock
 * completes the block with them, once. The mempool must outlive the object. Not thread-safe (callers hold cs_main).
 */
class PartiallyDownloadedBlock
{
public:
    uint64_t prefilled_txn_count{0};
    uint64_t mempool_txn_count{0}; //!< from the mempool or the extra pool
    uint64_t extra_txn_count{0};   //!< from the extra pool (part of mempool_txn_count)
    CTxMemPool* mempool;
    CBlockHeader header; //!< null until InitData, and again once FillBlock has run

    explicit PartiallyDownloadedBlock(CTxMemPool* pool_in) : mempool{pool_in} {}

    /** The first step; takes the mempool's lock for its walk of the pool. Succeeds only on a fresh object. */
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const ExtraTransactions& extra_txn);
    /** Whether position index is filled; false before InitData. index must be below the transaction count. */
    bool HasTx(size_t index) const;
    /**
     * The last step: block becomes the header with the filled slots and, for the empty ones in order, the missing
     * transactions; too few gives Invalid with the object untouched, too many Invalid after consuming it, a block
     * whose merkle root (or, with check_witness_root, witness commitment) does not match Failed.
     */
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing, bool check_witness_root);

private:
    std::vector<CTransactionRef> txn_available;
};

#endif // ORRINDEL_BLOCKENCODINGS_H
