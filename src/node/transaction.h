// Transaction broadcast and lookup: how a locally supplied transaction enters the mempool and the network, and how
// the node finds a transaction by its txid.

#ifndef ORRINDEL_NODE_TRANSACTION_H
#define ORRINDEL_NODE_TRANSACTION_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <string>
#include <unordered_set>
#include <variant>

class CBlockIndex;
class CTxMemPool;
class TxValidationState;

namespace node {

class BlockManager;
class ReadBackResult;
struct NodeContext;

/** The highest fee a caller accepts: an absolute fee or a fee rate; 0 of either means no cap. */
using MaxFeeCap = std::variant<CAmount, CFeeRate>;

/** Maps a failed acceptance to its broadcast result, with the state's text in error_text. */
TransactionErrorCode HandleAcceptError(const TxValidationState& state, std::string& error_text);

/**
 * Submits a locally supplied transaction to the mempool and, with relay, remembers it for re-broadcast and
 * announces it to peers. A transaction with an unspent output in the chain is refused (AlreadyInUtxoSet); one
 * already in the pool is announced again (with relay) under the pool's wtxid and not submitted. The fee cap is
 * enforced unless ignore_rejects holds "absurdly-high-fee" or "max-fee-exceeded". With wait_callback the call
 * returns only after every validation callback queued by the submission has run. Takes cs_main, so the caller must
 * not hold it (nor the mempool's lock). A node without a chainstate manager, mempool or peer manager gets
 * MempoolError with a text naming what is missing. With relay and reannounce_pooled, a transaction the pool already
 * holds joins the unbroadcast set as a fresh submission does, so that it is announced again until a peer fetches it.
 * A refusal by the mempool's checks leaves their state in *refusal (when given); other answers leave it alone.
 */
TransactionErrorCode BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& error_text,
                                          const MaxFeeCap& max_tx_fee, bool relay, bool wait_callback,
                                          const std::unordered_set<std::string>& ignore_rejects,
                                          bool reannounce_pooled = false, TxValidationState* refusal = nullptr);

/**
 * The transaction with this txid: from the mempool when one is given and no block index; else from the transaction
 * index when it runs (with a block index, only when the index places it in that block); else from the given block.
 * block_hash gets the block's hash when the transaction comes from a block. Null when not found, also when the
 * block cannot be read or its copy is damaged; `block_read`, when given, gets how the read of the block turned out
 * (BlockManager::ReadBlockAtIndex): the given block's, or the one the transaction index names
 * (TxIndex::FindTx). It stays OK when no block was read or the block read does not hold the transaction. Takes no
 * lock of its own.
 */
CTransactionRef LookUpTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const uint256& txid,
                                  uint256& block_hash, const BlockManager& blockman,
                                  ReadBackResult* block_read = nullptr);

} // namespace node

#endif // ORRINDEL_NODE_TRANSACTION_H
