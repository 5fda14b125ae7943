// The PSBT commands of the raw-transaction table: creation from arguments or a raw transaction, combination,
// joining, finalisation, updating from the node's coins and transactions, signing with descriptor keys, and
// analysis. Only the update step reads the node (transaction index, mempool, coins); the others are pure.

#ifndef ORRINDEL_RPC_RAWTRANSACTION_PSBT_H
#define ORRINDEL_RPC_RAWTRANSACTION_PSBT_H

#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/util.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

class SigningProvider;

/**
 * Decodes psbt_text and brings it as far as the node and provider allow: each input without its previous
 * transaction gets it from prev_txs, the transaction index or the mempool (each must have the spent output), the
 * rest get a witness UTXO from the coins when they pay to a witness program; then every input not yet final is
 * signed through provider (sighash for inputs that name none; finalized when finalize and complete), every output
 * updated, and unneeded previous transactions dropped. Errors are JSON-RPC objects: -22 "TX decode failed %s",
 * "Duplicate txids in prev_txs %s", "Previous tx has too few outputs for PSBT input %s"; -32603 without a node
 * context, -33 without a mempool. Waits for a running transaction index first.
 */
PartiallySignedTransaction UpdateAndSignPsbt(const std::string& psbt_text, const std::any& request_context,
                                             const SigningProvider& provider, int sighash_type,
                                             const std::optional<std::vector<CTransactionRef>>& prev_txs,
                                             bool finalize);

RPCHelpMan combinepsbt();
RPCHelpMan finalizepsbt();
RPCHelpMan createpsbt();
RPCHelpMan converttopsbt();
RPCHelpMan utxoupdatepsbt();
RPCHelpMan descriptorprocesspsbt();
RPCHelpMan joinpsbts();
RPCHelpMan analyzepsbt();

#endif // ORRINDEL_RPC_RAWTRANSACTION_PSBT_H
