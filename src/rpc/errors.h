#ifndef ORRINDEL_RPC_ERRORS_H
#define ORRINDEL_RPC_ERRORS_H

// The JSON-RPC error objects of the broadcast and PSBT failure kinds; the caller throws them.

#include <common/messages.h>
#include <json/json_value.h>

#include <string>

/** -27 for outputs already in the unspent set, -26 for a mempool rejection, -25 for every other kind. The message
 *  is the given one, or the kind's standard text when it is empty. */
JsonValue JSONErrorFromTransactionError(TransactionErrorCode error, const std::string& message = {});

/** -22 for a sighash mismatch, -8 for a signer without PSBT support, -25 for every other kind; always with the
 *  kind's standard text. */
JsonValue JSONErrorFromPSBTError(PsbtErrorCode error);

#endif // ORRINDEL_RPC_ERRORS_H
