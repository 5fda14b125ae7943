// The command that shows a partially signed transaction as JSON: every global, input and output record it carries,
// the unsigned transaction in the layout of decoderawtransaction, and the fee once every spent amount is known.

#ifndef ORRINDEL_RPC_PSBT_DECODE_H
#define ORRINDEL_RPC_PSBT_DECODE_H

#include <rpc/util.h>

/** The "inputs" node of the result schema: one object per input, every member optional. Built once. */
const RPCResult& PsbtInputsResultDoc();
/** The "outputs" node of the result schema: one object per output, every member optional. Built once. */
const RPCResult& PsbtOutputsResultDoc();

/** The whole result schema of "decodepsbt", the two subtrees copied in. */
RPCResult DecodePsbtResultDoc();

/** "decodepsbt": a pure conversion of its base64 argument; reads nothing of the node. */
RPCHelpMan decodepsbt();

#endif // ORRINDEL_RPC_PSBT_DECODE_H
