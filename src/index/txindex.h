// The transaction index: where every transaction of the chain (the genesis block's excepted) lies in the block files,
// so that a transaction that has left the mempool can still be read by its txid.

#ifndef ORRINDEL_INDEX_TXINDEX_H
#define ORRINDEL_INDEX_TXINDEX_H

#include <index/base.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <memory>

namespace node {
class ReadBackResult;
} // namespace node

inline constexpr bool DEFAULT_TXINDEX{false};

/**
 * The index named "txindex", in "indexes/txindex" under the network's data directory. Its records ('t' + txid) give
 * the block file, the block's position and the transaction's offset behind the block header. Records of blocks that
 * left the chain stay; a transaction confirmed again overwrites its record. Never runs on a pruned block store.
 */
class TxIndex : public BaseIndex
{
public:
    class Database;

    /** Opens the database (wiped first when wipe is set); in_memory keeps it off the disk. */
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool in_memory = false, bool wipe = false);
    ~TxIndex() override;

    /**
     * The transaction with this txid and the identity of the block it was read from. False, with `tx` null, for a
     * txid that is not indexed (silently), and after an error line for a block that could not be read: the bytes
     * read are taken for the transaction only once the block's stored copy, the entry the header at the recorded
     * position names, was found to be the block (BlockManager::ReadBlockAtIndex), once a run. `block_read`, when
     * given, then says how that turned out: NOT_THE_BLOCK when the file is missing or the header names no entry,
     * CANNOT_OPEN, or the read of the block whole (DAMAGED, say); it stays OK when the sound block does not hold
     * the transaction. `block_hash` gets the identity of the header read. Any thread; takes cs_main briefly. Call
     * BlockUntilSyncedToCurrentChain first to see every block up to the tip.
     */
    bool FindTx(const Txid& txid, uint256& block_hash, CTransactionRef& tx,
                node::ReadBackResult* block_read = nullptr) const;

    bilingual_str DisableOptionHint() const override;

protected:
    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    BaseIndex::Database& IndexDatabase() const override;

private:
    const std::unique_ptr<Database> m_db;
};

/** The directory of the transaction index's database under the network's data directory of `args`. */
fs::path TxIndexPath(const ArgsManager& args);

/** The running transaction index; empty while "-txindex" is off. */
extern std::unique_ptr<TxIndex> g_transaction_index;

#endif // ORRINDEL_INDEX_TXINDEX_H
