#ifndef ORRINDEL_RPC_DESCRIPTOR_ACTIVITY_H
#define ORRINDEL_RPC_DESCRIPTOR_ACTIVITY_H

// The two kinds of entry of the descriptor-activity listing: an output paid to a watched script, and an input that
// spent one. Pure functions of their arguments.

#include <consensus/amount.h>
#include <json/json_value.h>
#include <primitives/transaction.h>

#include <cstdint>

class CBlockIndex;
class CScript;

/** "type" "receive", "amount", with a block entry "blockhash" and "height", "txid", "vout", "output_spk" (the
 *  output-script object with hex and address). entry is null for activity in the mempool. */
JsonValue ReceiveActivityToJSON(const CTxOut& output, const CBlockIndex* entry, int32_t output_index,
                                const CTransactionRef& tx);

/** "type" "spend", "amount" (of the spent output), with a block entry "blockhash" and "height", "spend_txid",
 *  "spend_vin", "prevout_txid", "prevout_vout", "prevout_spk" (the spent output-script object with hex and address).
 *  entry is null for activity in the mempool. */
JsonValue SpendActivityToJSON(const CScript& spent_script, CAmount amount, const CTransactionRef& spending_tx,
                              int32_t input_index, const COutPoint& prevout, const CBlockIndex* entry);

#endif // ORRINDEL_RPC_DESCRIPTOR_ACTIVITY_H
