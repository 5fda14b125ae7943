#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <set>

namespace {
bool Reject(TxValidationState& state, const char* reason)
{
    return TxValidationState::MarkInvalid(state, TxValidationResult::TX_CONSENSUS, reason, "");
}
} // namespace

bool CheckTransactionBasics(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return Reject(state, "bad-txns-vin-empty");
    if (tx.vout.empty()) return Reject(state, "bad-txns-vout-empty");

    // Each value and the running sum stay within MAX_AMOUNT before the next addition, so the sum cannot overflow.
    CAmount value_out = 0;
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return Reject(state, "bad-txns-vout-negative");
        if (out.nValue > MAX_AMOUNT) return Reject(state, "bad-txns-vout-toolarge");
        value_out += out.nValue;
        if (!MoneyRange(value_out)) return Reject(state, "bad-txns-txouttotal-toolarge");
    }

    std::set<COutPoint> spent;
    for (const CTxIn& in : tx.vin) {
        if (!spent.insert(in.prevout).second) return Reject(state, "bad-txns-inputs-duplicate");
    }

    if (tx.IsCoinBase()) {
        const size_t len = tx.vin[0].scriptSig.size();
        if (len < 2 || len > 48) return Reject(state, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return Reject(state, "bad-txns-prevout-null");
        }
    }
    return true;
}
