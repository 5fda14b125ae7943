#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <algorithm>
#include <limits>

bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t limit = tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time;
    if (int64_t{tx.nLockTime} < limit) return true;
    // A lock time not yet reached is waived only when every input opted out of it.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

SequenceLockPair CalculateSequenceLocks(const CTransaction& tx, uint32_t flags, std::vector<int>& prev_heights,
                                        const CBlockIndex& block)
{
    Assert(prev_heights.size() == tx.vin.size());
    SequenceLockPair result;
    // Relative locks only bind version-2 transactions, and only once the rule is in force.
    if (tx.version < 2 || !(flags & ENFORCE_SEQUENCE_LOCKS)) return result;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence = tx.vin[i].nSequence;
        if (sequence & SEQUENCE_LOCK_DISABLE_BIT) {
            // No requirement, and the coin height need not be looked at again.
            prev_heights[i] = 0;
            continue;
        }
        const int coin_height = prev_heights[i];
        const int64_t value = sequence & SEQUENCE_LOCK_VALUE_MASK;
        if (sequence & SEQUENCE_LOCK_TIME_BIT) {
            // Time locks count from the median time past of the block before the coin's block.
            const CBlockIndex* ancestor = Assert(block.GetAncestor(std::max(coin_height - 1, 0)));
            const int64_t coin_time = ancestor->GetMedianPastTime();
            result.min_time = std::max(result.min_time, coin_time + (value << SEQUENCE_LOCK_TIME_SHIFT) - 1);
        } else {
            result.min_height = std::max<int32_t>(result.min_height, int32_t(coin_height + value - 1));
        }
    }
    return result;
}

bool EvaluateSequenceLockPair(const CBlockIndex& block, const SequenceLockPair& lock_pair)
{
    Assert(block.pprev);
    const int64_t parent_time = block.pprev->GetMedianPastTime();
    return lock_pair.min_height < block.nHeight && lock_pair.min_time < parent_time;
}

bool SequenceLocksSatisfied(const CTransaction& tx, uint32_t flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block)
{
    return EvaluateSequenceLockPair(block, CalculateSequenceLocks(tx, flags, prev_heights, block));
}

unsigned int LegacySigOpCount(const CTransaction& tx)
{
    unsigned int count = 0;
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(false);
    return count;
}

namespace {

/** The P2SH share of the cost; coin_of(i) is input i's coin. */
template <typename CoinOf>
unsigned int P2SHSigOpCountOf(const CTransaction& tx, CoinOf&& coin_of)
{
    if (tx.IsCoinBase()) return 0;
    unsigned int count = 0;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const Coin& coin = coin_of(i);
        Assert(!coin.IsSpent());
        const CScript& spent_script = coin.out.scriptPubKey;
        if (spent_script.IsP2SHPattern()) count += spent_script.P2SHSigOpCount(tx.vin[i].scriptSig);
    }
    return count;
}

template <typename CoinOf>
int64_t TransactionSigOpCostOf(const CTransaction& tx, uint32_t flags, CoinOf&& coin_of)
{
    int64_t cost = int64_t{LegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR;
    if (tx.IsCoinBase()) return cost;
    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{P2SHSigOpCountOf(tx, coin_of)} * WITNESS_SCALE_FACTOR;
    constexpr int64_t MAX_COST = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& in = tx.vin[i];
        const Coin& coin = coin_of(i);
        Assert(!coin.IsSpent());
        const size_t witness_ops = WitnessSigOpCount(in.scriptSig, coin.out.scriptPubKey, &in.scriptWitness, flags);
        if (witness_ops > uint64_t(MAX_COST - cost)) return MAX_COST;
        cost += int64_t(witness_ops);
    }
    return cost;
}

} // namespace

unsigned int P2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view)
{
    return P2SHSigOpCountOf(tx, [&](size_t i) -> const Coin& { return view.PeekCoin(tx.vin[i].prevout); });
}

int64_t TransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags)
{
    return TransactionSigOpCostOf(tx, flags, [&](size_t i) -> const Coin& { return view.PeekCoin(tx.vin[i].prevout); });
}

int64_t TransactionSigOpCost(const CTransaction& tx, std::span<const Coin* const> spent, uint32_t flags)
{
    Assert(tx.IsCoinBase() || spent.size() == tx.vin.size());
    return TransactionSigOpCostOf(tx, flags, [&](size_t i) -> const Coin& { return *spent[i]; });
}

namespace {

bool StartsWithReturn(const CScript& script) { return !script.empty() && script[0] == OP_RETURN; }

bool RejectConsensus(TxValidationState& state, const char* reason)
{
    return state.Invalid(TxValidationResult::TX_CONSENSUS, reason);
}

} // namespace

bool CheckTxDatacarrier(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        if (StartsWithReturn(out.scriptPubKey)) return RejectConsensus(state, "bad-txns-datacarrier");
    }
    return true;
}

bool CheckBlockTxDatacarrier(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        if (StartsWithReturn(out.scriptPubKey) && !IsWitnessCommitmentScript(out.scriptPubKey)) {
            return RejectConsensus(state, "bad-txns-datacarrier");
        }
    }
    return true;
}

bool CheckTxTaprootOutputsAllowed(const Consensus::Params& params, const CTransaction& tx, TxValidationState& state)
{
    const auto& taproot = params.deployments[size_t(Consensus::DeploymentIndex::Taproot)];
    if (taproot.nStartTime != Consensus::VersionBitsDeployment::NEVER_ACTIVE) return true;
    for (const CTxOut& out : tx.vout) {
        int version;
        std::vector<unsigned char> program;
        if (out.scriptPubKey.MatchWitnessProgram(version, program) && version > 0) {
            return RejectConsensus(state, "bad-txns-vout-taproot-disabled");
        }
    }
    return true;
}

bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        const CScript& script = out.scriptPubKey;
        if (IsWitnessCommitmentScript(script)) {
            if (tx.IsCoinBase()) continue;
            return RejectConsensus(state, "bad-txns-vout-script");
        }
        // The same predicate decides what the node's own commands will pay to.
        if (IsPayableOutputScript(script)) continue;
        return RejectConsensus(state, "bad-txns-vout-script");
    }
    return true;
}

bool IsWitnessCommitmentScript(const CScript& script)
{
    return script.size() == 38 && script[0] == OP_RETURN && script[1] == 0x24 && script[2] == 0xaa &&
           script[3] == 0x21 && script[4] == 0xa9 && script[5] == 0xed;
}

bool CoinbaseSizeInRange(size_t size) { return size >= 2 && size <= 48; }

bool IsNullWitnessReservedValue(std::span<const unsigned char> value)
{
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; });
}

bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, int32_t spend_height,
                   CAmount& fee, CheckTxInputsRules rules, std::vector<const Coin*>* spent)
{
    // One lookup per input: every later step reads the coin found here. Entries of the view never move, and the
    // lookups of later inputs only add entries, so the earlier coins stay where they were found.
    std::vector<const Coin*> local;
    std::vector<const Coin*>& coins = spent ? *spent : local;
    coins.clear();
    coins.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = view.PeekCoin(in.prevout);
        if (coin.IsSpent()) {
            return state.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent",
                                 textformat::format("%s: inputs missing/spent", "CheckTxInputs"));
        }
        coins.push_back(&coin);
    }
    if (HasRule(rules, CheckTxInputsRules::OutputScripts) && !CheckTxOutputScripts(tx, state)) return false;

    CAmount value_in = 0;
    for (const Coin* coin : coins) {
        if (coin->IsCoinBase()) {
            const int32_t depth = spend_height - int32_t(coin->nHeight);
            if (depth < COINBASE_SPEND_DEPTH) {
                return state.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-premature-spend-of-coinbase",
                                     textformat::format("tried to spend coinbase at depth %d", depth));
            }
        }
        // Each value and the running total stay within the money range, so the sum never overflows.
        if (!MoneyRange(coin->out.nValue)) return RejectConsensus(state, "bad-txns-inputvalues-outofrange");
        value_in += coin->out.nValue;
        if (!MoneyRange(value_in)) return RejectConsensus(state, "bad-txns-inputvalues-outofrange");
    }

    const CAmount value_out = tx.GetValueOut();
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             textformat::format("value in (%s) < value out (%s)", FormatAmount(value_in),
                                                FormatAmount(value_out)));
    }
    const CAmount tx_fee = value_in - value_out;
    if (!MoneyRange(tx_fee)) return RejectConsensus(state, "bad-txns-fee-outofrange");
    fee = tx_fee;
    return true;
}
