// The signal a wallet emits for every transaction it adds or updates, for listeners outside the wallet (the ZeroMQ
// notifications).

#ifndef ORRINDEL_NODE_WALLET_TRANSACTION_SIGNAL_H
#define ORRINDEL_NODE_WALLET_TRANSACTION_SIGNAL_H

#include <primitives/transaction.h>
#include <uint256.h>

#include <boost/signals2/signal.hpp>

/**
 * Emitted with the transaction and the block hash of its state: the block's hash once confirmed or conflicted by a
 * block, all zero while it is in the mempool or inactive, the value one when abandoned. Handlers run synchronously
 * on the emitting thread, which may be any thread that changes a wallet, so a handler must be safe against itself
 * and against the validation callbacks. Connecting and disconnecting are safe against concurrent emission.
 */
inline boost::signals2::signal<void(const CTransactionRef& tx, const uint256& block_hash)> g_wallet_transaction_signal;

#endif // ORRINDEL_NODE_WALLET_TRANSACTION_SIGNAL_H
