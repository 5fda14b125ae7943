#include <policy/coin_age_priority.h>

#include <coins.h>
#include <primitives/transaction.h>
#include <util/check.h>

#include <algorithm>

uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize)
{
    Assert(nTxSize > 0);
    // Most of an input is data the spender cannot shrink (outpoint, sequence, a typical signature), so it is not
    // held against the transaction's priority; a size too small to absorb an allowance keeps it.
    for (const CTxIn& txin : tx.vin) {
        const uint32_t allowance{41U + uint32_t(std::min<size_t>(110, txin.scriptSig.size()))};
        if (nTxSize > allowance) nTxSize -= allowance;
    }
    return nTxSize;
}

PriorityInputs CalculatePriorityInputs(const CTransaction& tx, const CCoinsView& view, int height)
{
    PriorityInputs result;
    if (tx.IsCoinBase()) return result;
    for (const CTxIn& txin : tx.vin) {
        const std::optional<Coin> coin{view.GetCoin(txin.prevout)};
        if (!coin || coin->IsSpent()) continue;
        if (int64_t(coin->nHeight) <= height) {
            result.in_chain_value += coin->out.nValue;
            result.coin_age_sum += double(height - int(coin->nHeight)) * double(coin->out.nValue);
        }
    }
    return result;
}
