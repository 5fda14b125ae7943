/*
 * Maps failure enums to JSON-RPC error objects: each function starts from the general verify code,
 * narrows it for the kinds that have their own, and adds the text.
 */
#include <rpc/errors.h>

#include <rpc/request.h>

JsonValue JSONErrorFromTransactionError(TransactionErrorCode error, const std::string& message)
{
    JSONRPCErrorCode code = JSONRPCErrorCode::VerifyError;
    switch (error) {
    case TransactionErrorCode::AlreadyInUtxoSet: code = JSONRPCErrorCode::VerifyAlreadyInChain; break;
    case TransactionErrorCode::MempoolRejected: code = JSONRPCErrorCode::VerifyRejected; break;
    default: break;
    }
    // Only an empty message falls back to the standard text; a given one replaces it whole and is
    // not appended.
    return MakeJSONRPCError(code, message.empty() ? common::TransactionErrorText(error).untranslated : message);
}

JsonValue JSONErrorFromPSBTError(PsbtErrorCode error)
{
    JSONRPCErrorCode code = JSONRPCErrorCode::VerifyError;
    switch (error) {
    case PsbtErrorCode::SighashMismatch: code = JSONRPCErrorCode::DeserializationError; break;
    case PsbtErrorCode::UnsupportedPsbt: code = JSONRPCErrorCode::InvalidParameter; break;
    default: break;
    }
    return MakeJSONRPCError(code, common::PsbtErrorText(error).untranslated);
}
