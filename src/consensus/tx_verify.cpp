#include <consensus/tx_verify.h>

#include <coins.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>

/** Depth at which a coinbase output may first be spent. */
static constexpr int COINBASE_SPEND_DEPTH{100};

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int spend_height, CAmount& txfee, CheckTxInputsRules rules)
{
    if (!inputs.HasAllInputs(tx)) {
        return state.MarkInvalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent",
                                 textformat::format("%s: inputs missing/spent", "CheckTxInputs"));
    }

    CAmount value_in{0};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{inputs.PeekCoin(txin.prevout)};
        Assert(!coin.IsSpent());
        if (coin.IsCoinBase()) {
            const int depth{int(uint32_t(spend_height) - uint32_t(coin.nHeight))};
            if (depth < COINBASE_SPEND_DEPTH) {
                return state.MarkInvalid(TxValidationResult::TX_PREMATURE_SPEND,
                                         "bad-txns-premature-spend-of-coinbase",
                                         textformat::format("tried to spend coinbase at depth %d", depth));
            }
        }
        // Each value and the running sum stay within the money range, so the sum cannot overflow.
        if (!MoneyRange(coin.out.nValue)) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
        if (!MoneyRange(value_in)) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
    }

    const CAmount value_out{tx.GetValueOut()};
    if (value_in < value_out) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                                 textformat::format("value in (%s) < value out (%s)", FormatAmount(value_in),
                                                    FormatAmount(value_out)));
    }
    const CAmount fee{value_in - value_out};
    if (!MoneyRange(fee)) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }
    txfee = fee;
    return true;
}
