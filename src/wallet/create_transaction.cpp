#include <wallet/create_transaction.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/flex_weight.h>
#include <consensus/payable_output.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <random.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <serialize.h>
#include <textformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/anti_fee_sniping.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/fees.h>
#include <wallet/reserved_destination.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wallet {

namespace {

//! Sequence of an input that is not replaceable but still lets the lock time apply.
constexpr uint32_t SEQUENCE_NON_FINAL{CTxIn::SEQUENCE_FINAL - 1};

//! Weight units of spending a key-hash witness output: the change spend size when nothing better is known.
constexpr int64_t FALLBACK_CHANGE_SPEND_WEIGHT{272};

//! The funding refusal of an input whose coin is not there to spend: unknown to the node, or already spent.
bilingual_str UnknownInputError() { return bilingual_str::FromLiteral(_("Unable to find UTXO for external input")); }

CTxOut RecipientTxOut(const PaymentRecipient& recipient)
{
    return CTxOut{recipient.amount, ScriptForDestination(recipient.destination)};
}

int64_t OutputSize(const CScript& script)
{
    return 8 + int64_t{CompactSizeLength(script.size())} + int64_t(script.size());
}

util::ResultError UnpayableScriptError()
{
    return util::ResultError{_("Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)")};
}

//! An internal bug is reported to the caller instead of taking the process down: the wallet stays usable.
#define INTERNAL_BUG_ERROR(text)                                                                                      \
    util::ResultError                                                                                                 \
    {                                                                                                                 \
        bilingual_str::FromPlainText(FormatInternalBugMessage(text, __FILE__, __LINE__, "CreateTransactionInternal"))                    \
    }

/** The virtual size of spending change of the wallet's default address type, for a change script whose spend the
 *  wallet cannot size (an outside change destination). */
int32_t DefaultChangeSpendVsize(OutputType type)
{
    if (type == OutputType::MLDSA87 || type == OutputType::MLDSA44) {
        const CScript dummy{MakeModernSigOutputScript(uint256::ZERO, 1, type == OutputType::MLDSA87 ? 2 : 1)};
        const auto weight{ModernSigInputWeight(dummy)};
        assert(weight);
        return int32_t(VirtualSizeFromWeight(*weight, 0, 0));
    }
    return int32_t(VirtualSizeFromWeight(FALLBACK_CHANGE_SPEND_WEIGHT, 0, 0));
}

CAmount OutputsTotal(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& out : tx.vout) total += out.nValue;
    return total;
}

double BucketPercent(const BucketRangeStats& bucket)
{
    const double total{bucket.totalConfirmed + bucket.inMempool + bucket.leftMempool};
    return total > 0 ? 100 * bucket.withinTarget / total : 0.0;
}

FeeCalculationInfo EmptyFeeCalculation()
{
    FeeCalculationInfo calc;
    calc.result.pass.startRange = -1;
    calc.result.pass.endRange = -1;
    calc.result.fail.startRange = -1;
    calc.result.fail.endRange = -1;
    return calc;
}

/** The lock time the wallet picks itself, at the lower of its last processed height and the node's tip height:
 *  between a disconnection and its notification the wallet is ahead of the tip, and a lock time at its height
 *  would keep the payment out of the mempool until the chain grows back. The block at the node's height is the
 *  wallet's block's ancestor there, which the node knows. Wallet lock held. */
void SetWalletAntiFeeSnipingLockTime(const CWallet& wallet, CMutableTransaction& tx, FastRandomContext& rng)
{
    interfaces::Chain& chain{wallet.chain()};
    uint256 block_hash{wallet.GetLastBlockHash()};
    int32_t block_height{wallet.GetLastBlockHeight()};
    if (const std::optional<int32_t> tip_height{chain.tipHeight()}; tip_height && *tip_height < block_height) {
        uint256 ancestor;
        if (chain.findAncestorByHeight(block_hash, *tip_height, interfaces::FoundBlock().hash(ancestor))) {
            block_hash = ancestor;
            block_height = *tip_height;
        }
    }
    SetAntiFeeSnipingLockTime(tx, rng, chain, block_hash, block_height);
}

} // namespace

int64_t RecipientOutputSize(const PaymentRecipient& recipient)
{
    return OutputSize(ScriptForDestination(recipient.destination));
}

bool IsDustRecipient(const PaymentRecipient& recipient, const CFeeRate& dust_feerate)
{
    return IsDustOutput(RecipientTxOut(recipient), dust_feerate);
}

util::Result<void> CheckChainMinimumFee(CAmount fee, int64_t vsize)
{
    if (FlexWeightReachesTwelfth(fee, vsize)) return {};
    return util::ResultError{textformat::FormatBilingual(
        _("The chain has a minimum fee of 1 token per 12 vB, totaling %d tokens for your transaction."),
        FlexWeightTwelfth(vsize))};
}

namespace {

/** CreateTransactionInternal reusing the coins an earlier attempt under the same wallet lock listed: the listing
 *  reads neither the partial-spend choice nor the change destination, the only options the attempts differ in, and
 *  it is most of an attempt's cost. listed is filled when empty. */
util::Result<CreatedTransaction> CreateWithListedCoins(CWallet& wallet, const std::vector<PaymentRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos,
                                                       const CoinControlOptions& coin_control, bool sign,
                                                       std::optional<AvailableCoinsSet>& listed)
{
    assert(!recipients.empty()); // the payment value below divides by their number
    assert(wallet.HaveChain());
    interfaces::Chain& chain{wallet.chain()};

    FastRandomContext rng;
    CMutableTransaction tx;
    if (coin_control.m_version) tx.version = *coin_control.m_version;

    if (coin_control.m_max_tx_weight &&
        (*coin_control.m_max_tx_weight < MIN_SELECTION_TX_WEIGHT || *coin_control.m_max_tx_weight > WALLET_MAX_TX_WEIGHT)) {
        return util::ResultError{textformat::FormatBilingual(_("Maximum transaction weight must be between %d and %d"),
                                                             MIN_SELECTION_TX_WEIGHT, WALLET_MAX_TX_WEIGHT)};
    }

    SelectionParams params{.m_rng = rng};
    params.m_max_weight = coin_control.m_max_tx_weight.value_or(WALLET_MAX_TX_WEIGHT);
    params.m_long_term_feerate = wallet.m_consolidate_feerate;
    params.m_group_by_destination = coin_control.m_avoid_partial_spends;
    params.m_use_unsafe_inputs = coin_control.m_include_unsafe_inputs;
    params.m_fee_from_outputs = false;
    int64_t base_tx_bytes{10 + int64_t{CompactSizeLength(recipients.size())}};

    const std::optional<OutputType> wanted_change_type{coin_control.m_change_type ? coin_control.m_change_type
                                                                                  : wallet.m_default_change_type};
    // Released by its destructor on every early return, so that a failed attempt uses up no change address.
    ReservedDestination reserved_change{&wallet, wallet.ChooseChangeType(wanted_change_type, recipients)};

    const CFeeRate dust_feerate{chain.relayDustFeeRate()};
    CAmount recipients_total{0};
    unsigned int subtract_fee_count{0};
    for (const PaymentRecipient& recipient : recipients) {
        // A script the chain refuses would make a transaction the node rejects while its coins count as spent.
        if (!IsPayableOutputScript(ScriptForDestination(recipient.destination))) return UnpayableScriptError();
        if (IsDustRecipient(recipient, dust_feerate)) return util::ResultError{_("Transaction amount too small")};
        base_tx_bytes += RecipientOutputSize(recipient);
        recipients_total += recipient.amount;
        if (recipient.subtract_fee) {
            params.m_fee_from_outputs = true;
            ++subtract_fee_count;
        }
    }
    params.m_base_tx_bytes = int32_t(base_tx_bytes);

    CScript change_script;
    bilingual_str change_error;
    // The change address could not be had because the wallet file had no room for its index or its keys: a
    // transaction that needs change then fails as one the wallet file cannot store.
    bool change_lacked_room{false};
    if (IsValidDestination(coin_control.m_change_destination)) {
        change_script = ScriptForDestination(coin_control.m_change_destination);
        if (!IsPayableOutputScript(change_script)) return UnpayableScriptError();
    } else {
        const LackOfSpaceWatch full{wallet.GetWalletDatabase()};
        auto dest{reserved_change.Acquire(/*internal=*/true)};
        if (dest) {
            change_script = ScriptForDestination(*dest);
            // The wallet's own change type may name a script the chain refuses; that matters only when the
            // transaction ends up with change.
            if (!IsPayableOutputScript(change_script)) change_error = UnpayableScriptError().message;
        } else {
            change_error = bilingual_str::FromLiteral(_("Transaction needs a change address, but we can't generate it."));
            change_error += " ";
            change_error += util::ResultErrorText(dest);
            change_lacked_room = full.Seen();
        }
        CTxDestination checked{CNoDestination{}};
        if (dest) checked = *dest;
        CHECK_NONFATAL(IsValidDestination(checked) != change_script.empty());
    }

    const CTxOut change_prototype{0, change_script};
    params.m_change_output_bytes = int32_t(OutputSize(change_script));
    params.m_change_input_vbytes = EstimateSignedInputSizeInWallet(change_prototype, wallet, nullptr);
    if (params.m_change_input_vbytes == -1) {
        params.m_change_input_vbytes = DefaultChangeSpendVsize(wallet.m_default_address_type);
    }

    params.m_discard_feerate = DiscardFeeRate(wallet);
    FeeCalculationInfo fee_calc{EmptyFeeCalculation()};
    params.m_target_feerate = MinimumFeeRateFor(wallet, coin_control, &fee_calc);
    if (coin_control.m_fee_rate && *coin_control.m_fee_rate < params.m_target_feerate) {
        return util::ResultError{
            textformat::FormatBilingual(_("Fee rate (%s) is lower than the minimum fee rate setting (%s)"),
                                        coin_control.m_fee_rate->ToString(FeeEstimateMode::PerVbyte),
                                        params.m_target_feerate.ToString(FeeEstimateMode::PerVbyte))};
    }
    if (fee_calc.reason == FeeReasonCode::FallbackFee && !wallet.m_allow_fallback_fee) {
        return util::ResultError{textformat::FormatBilingual(
            _("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."), "-fallbackfee")};
    }

    params.m_change_output_fee = params.m_target_feerate.FeeForSize(uint32_t(params.m_change_output_bytes));
    const CAmount change_spend_fee{params.m_discard_feerate.FeeForSize(uint32_t(params.m_change_input_vbytes))};
    params.m_change_cost = change_spend_fee + params.m_change_output_fee;
    params.m_change_target =
        DrawChangeTarget(recipients_total / CAmount(recipients.size()), params.m_change_output_fee, rng);
    params.m_min_change_value =
        std::max(change_spend_fee + 1, DustThresholdForOutput(change_prototype, params.m_discard_feerate));
    const CAmount selection_target{
        params.m_fee_from_outputs ? recipients_total
                                  : recipients_total + params.m_target_feerate.FeeForSize(uint32_t(base_tx_bytes))};

    if (selection_target == 0 && !coin_control.HasSelection()) {
        return util::ResultError{
            _("Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input")};
    }

    PresetInputs preset;
    if (coin_control.HasSelection()) {
        auto fetched{FetchPreselectedInputs(wallet, coin_control, params)};
        if (!fetched) return util::ResultError{util::ResultErrorText(fetched)};
        preset = std::move(*fetched);
    }

    AvailableCoinsSet empty_set;
    if (coin_control.m_allow_other_inputs && !listed) {
        // The filter's defaults are creation's: spendable, mature, unlocked coins of at least 1, no limits.
        const CoinFilter filter{};
        listed = ListAvailableCoins(wallet, &coin_control, params.m_target_feerate, filter);
    }
    AvailableCoinsSet& available{coin_control.m_allow_other_inputs ? *listed : empty_set};

    auto selected{SelectCoinsWithPreset(wallet, available, preset, selection_target, coin_control, params)};
    if (!selected) {
        if (HasSelectionErrorText(selected)) return util::ResultError{util::ResultErrorText(selected)};
        // Coins the node could not price were never offered; when they would have covered the target, say where
        // the missing funds are and that they become spendable once confirmed.
        if (available.m_unpriced_amount > 0 &&
            preset.total_amount + available.m_total_amount + available.m_unpriced_amount >= selection_target) {
            return util::ResultError{
                bilingual_str::FromLiteral(_("Insufficient funds")) +
                textformat::FormatBilingual(_(" (%s is in unconfirmed coins whose ancestors cannot be priced: their "
                                              "cluster is too large; it can be spent once they confirm)"),
                                            FormatAmount(available.m_unpriced_amount))};
        }
        return util::ResultError{_("Insufficient funds")};
    }
    const SelectionResult& selection{*selected};

    tx.vout.reserve(recipients.size() + 1);
    for (const PaymentRecipient& recipient : recipients) tx.vout.push_back(RecipientTxOut(recipient));

    const CAmount change_amount{selection.GetChangeAmount(params.m_min_change_value, params.m_change_output_fee)};
    if (change_amount > 0) {
        if (!change_pos) {
            change_pos = rng.NextBelow<unsigned int>(tx.vout.size() + 1);
        } else if (*change_pos > tx.vout.size()) {
            return util::ResultError{_("Transaction change output index out of range")};
        }
        tx.vout.insert(tx.vout.begin() + *change_pos, CTxOut{change_amount, change_script});
    } else {
        change_pos.reset();
    }

    std::vector<std::shared_ptr<COutput>> inputs{selection.GetInputsInRandomOrder()};
    if (coin_control.HasSelection()) {
        // The caller's own inputs keep the order it gave them; the wallet's additions follow.
        std::stable_sort(inputs.begin(), inputs.end(), [&](const auto& a, const auto& b) {
            const auto pa{coin_control.GetSelectionPosition(a->prevout)};
            const auto pb{coin_control.GetSelectionPosition(b->prevout)};
            if (pa && pb) return *pa < *pb;
            return pa.has_value() && !pb.has_value();
        });
    }

    const bool replaceable{coin_control.m_signal_replaceable.value_or(wallet.m_signal_rbf)};
    const uint32_t default_sequence{replaceable ? MAX_BIP125_RBF_SEQUENCE : SEQUENCE_NON_FINAL};
    bool anti_fee_sniping{true};
    for (const auto& coin : inputs) {
        const auto sequence{coin_control.GetInputSequence(coin->prevout)};
        if (sequence) anti_fee_sniping = false;
        CTxIn& input{tx.vin.emplace_back(coin->prevout, CScript{}, sequence.value_or(default_sequence))};
        const auto [script_sig, witness]{coin_control.GetInputScripts(coin->prevout)};
        if (script_sig) input.scriptSig = *script_sig;
        if (witness) input.scriptWitness = *witness;
    }

    if (coin_control.m_lock_time) {
        tx.nLockTime = *coin_control.m_lock_time;
    } else if (anti_fee_sniping) {
        SetWalletAntiFeeSnipingLockTime(wallet, tx, rng);
    }

    const TxSizeEstimate size{EstimateSignedTxSize(tx, wallet, &coin_control)};
    if (size.vsize == -1) return util::ResultError{_("Missing solving data for estimating transaction size")};

    const CAmount fee_needed{params.m_target_feerate.FeeForSize(uint32_t(size.vsize)) + selection.GetNetBumpFees()};
    CAmount fee_paid{selection.GetInputValue() - OutputsTotal(tx)};
    if (fee_paid < 0) return INTERNAL_BUG_ERROR("Fee paid < 0");

    if (fee_needed < fee_paid && change_pos) {
        tx.vout[*change_pos].nValue += fee_paid - fee_needed;
        fee_paid = selection.GetInputValue() - OutputsTotal(tx);
        if (fee_paid != fee_needed) return INTERNAL_BUG_ERROR("Change adjustment: Fee needed != fee paid");
    }

    if (subtract_fee_count == 0) {
        if (fee_paid < fee_needed) return INTERNAL_BUG_ERROR("Fee needed > fee paid");
    } else {
        // Negative when a surplus stayed without change output: it goes back to the recipients paying the fee.
        const CAmount to_reduce{fee_needed - fee_paid};
        const CAmount share{to_reduce / CAmount(subtract_fee_count)};
        const CAmount remainder{to_reduce % CAmount(subtract_fee_count)};
        size_t index{0};
        bool first{true};
        for (const PaymentRecipient& recipient : recipients) {
            if (change_pos && index == *change_pos) ++index;
            if (recipient.subtract_fee) {
                CTxOut& out{tx.vout[index]};
                out.nValue -= share;
                if (first) {
                    out.nValue -= remainder;
                    first = false;
                }
                if (IsDustOutput(out, dust_feerate)) {
                    if (out.nValue < 0) return util::ResultError{_("The transaction amount is too small to pay the fee")};
                    return util::ResultError{
                        _("The transaction amount is too small to send after the fee has been deducted")};
                }
            }
            ++index;
        }
        fee_paid = selection.GetInputValue() - OutputsTotal(tx);
        if (fee_paid != fee_needed) return INTERNAL_BUG_ERROR("SFFO: Fee needed != fee paid");
    }

    if (change_pos && !change_error.empty()) {
        if (change_lacked_room) throw WalletFileFullError{SEND_NOT_STORED_ERROR};
        return util::ResultError{change_error};
    }

    if (sign && !wallet.SignWalletTransaction(tx)) return util::ResultError{_("Signing transaction failed")};

    CTransactionRef final_tx{MakeTransactionRef(std::move(tx))};
    const int64_t weight{sign ? TransactionWeight(*final_tx) : size.weight};
    if (weight > WALLET_MAX_TX_WEIGHT) return util::ResultError{_("Transaction too large")};

    if (const auto paid{CheckChainMinimumFee(fee_paid, size.vsize)}; !paid) {
        return util::ResultError{util::ResultErrorText(paid)};
    }

    if (fee_paid > wallet.m_default_max_tx_fee) {
        return util::ResultError{common::TransactionErrorText(TransactionErrorCode::MaxFeeExceeded)};
    }

    // An unsigned transaction counts at the signed size its fee was set for.
    if (const auto limits{CheckWalletChainLimits(chain, final_tx, sign ? 0 : size.vsize)}; !limits) {
        return util::ResultError{util::ResultErrorText(limits)};
    }

    reserved_change.Commit();

    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n",
                           SelectionMethodName(selection.GetMethod()), selection.GetWaste());
    const EstimationResult& est{fee_calc.result};
    wallet.WalletLogPrintf(
        "Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: Estimation: (%g - %g) "
        "%.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
        fee_paid, size.vsize, fee_calc.usedTarget, fee_calc.requestedTarget, common::FeeReasonToText(fee_calc.reason),
        est.decay, est.pass.startRange, est.pass.endRange, BucketPercent(est.pass), est.pass.withinTarget,
        est.pass.totalConfirmed, int(est.pass.inMempool), est.pass.leftMempool, est.fail.startRange,
        est.fail.endRange, BucketPercent(est.fail), est.fail.withinTarget, est.fail.totalConfirmed,
        int(est.fail.inMempool), est.fail.leftMempool);

    return CreatedTransaction{.tx = std::move(final_tx), .fee = fee_paid, .fee_calc = fee_calc,
                              .change_pos = change_pos, .vsize = size.vsize};
}

#undef INTERNAL_BUG_ERROR

} // namespace

util::Result<CreatedTransaction> CreateTransactionInternal(CWallet& wallet,
                                                           const std::vector<PaymentRecipient>& recipients,
                                                           std::optional<unsigned int> change_pos,
                                                           const CoinControlOptions& coin_control, bool sign)
{
    std::optional<AvailableCoinsSet> listed;
    return CreateWithListedCoins(wallet, recipients, change_pos, coin_control, sign, listed);
}

util::Result<CreatedTransaction> CreateTransactionBestOf(CWallet& wallet,
                                                         const std::vector<PaymentRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CoinControlOptions& coin_control, bool sign)
{
    if (recipients.empty()) return util::ResultError{_("Transaction must have at least one recipient")};
    if (std::any_of(recipients.begin(), recipients.end(), [](const auto& r) { return r.amount < 0; })) {
        return util::ResultError{_("Transaction amounts must not be negative")};
    }

    std::lock_guard lock{wallet.m_wallet_mutex};
    std::optional<AvailableCoinsSet> listed;
    auto first{CreateWithListedCoins(wallet, recipients, change_pos, coin_control, sign, listed)};
    if (!first) return first;
    if (first->fee <= 0 || wallet.m_max_aps_fee < 0 || coin_control.m_avoid_partial_spends) return first;

    CoinControlOptions grouped_control{coin_control};
    grouped_control.m_avoid_partial_spends = true;
    if (first->change_pos) {
        // Both attempts pay change to one address, so the one not used leaves no gap in the change keys.
        CTxDestination change_dest{CNoDestination{}};
        if (DestinationFromScript(first->tx->vout[*first->change_pos].scriptPubKey, change_dest)) {
            grouped_control.m_change_destination = change_dest;
        }
    }
    auto second{CreateWithListedCoins(wallet, recipients, change_pos, grouped_control, sign, listed)};
    if (!second) return first;

    const bool use_grouped{second->fee <= first->fee + wallet.m_max_aps_fee};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", (long long)first->fee,
                           (long long)second->fee, use_grouped ? "grouped" : "non-grouped");
    return use_grouped ? std::move(second) : std::move(first);
}

util::Result<CreatedTransaction> FundTransactionInputs(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<PaymentRecipient>& recipients,
                                                       std::optional<unsigned int> change_pos, bool lock_inputs,
                                                       CoinControlOptions& coin_control)
{
    assert(tx.vout.empty());
    coin_control.m_lock_time = tx.nLockTime;
    coin_control.m_version = tx.version;

    std::lock_guard lock{wallet.m_wallet_mutex};
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) coins.emplace(input.prevout, Coin{});
    // The lookup takes the node's chain and mempool locks under the wallet lock: not for a transaction whose inputs
    // the wallet chooses entirely.
    if (!coins.empty()) wallet.chain().lookupCoins(coins);

    bool spent_in_mempool{false};
    for (const CTxIn& input : tx.vin) {
        // A coin a block already spent is as gone as an external one the node does not know: the payment could
        // never be taken, and stored it would be retried for good.
        if (wallet.ConfirmedSpenderOf(input.prevout)) return util::ResultError{UnknownInputError()};
        spent_in_mempool = spent_in_mempool || wallet.IsOutputSpentInMempool(input.prevout);
        PreselectedInput& preset{coin_control.Select(input.prevout)};
        if (wallet.OutpointOwnership(input.prevout) == ISMINE_NO) {
            const auto found{coins.find(input.prevout)};
            if (found == coins.end() || found->second.IsSpent()) return util::ResultError{UnknownInputError()};
            preset.SetTxOut(found->second.out);
        }
        preset.SetSequence(input.nSequence);
        preset.SetScriptSig(input.scriptSig);
        preset.SetScriptWitness(input.scriptWitness);
    }

    auto created{CreateTransactionBestOf(wallet, recipients, change_pos, coin_control, /*sign=*/false)};
    // A coin a mempool payment of the wallet spends is free only to a payment that would replace that one.
    if (created && spent_in_mempool &&
        !wallet.chain().checkReplacementFees(*created->tx, created->fee, created->vsize)) {
        return util::ResultError{UnknownInputError()};
    }
    if (created && lock_inputs) {
        for (const CTxIn& input : created->tx->vin) (void)wallet.LockOutput(input.prevout, nullptr);
    }
    return created;
}

void SetAntiFeeSnipingIfUnset(const CWallet& wallet, CMutableTransaction& tx)
{
    // The lock time rule needs an input to take effect; a transaction yet without any keeps what it has.
    if (tx.vin.empty()) return;
    for (const CTxIn& input : tx.vin) {
        if (input.nSequence != MAX_BIP125_RBF_SEQUENCE && input.nSequence != SEQUENCE_NON_FINAL) return;
    }
    std::lock_guard lock{wallet.m_wallet_mutex};
    assert(wallet.HaveChain());
    FastRandomContext rng;
    SetWalletAntiFeeSnipingLockTime(wallet, tx, rng);
}

} // namespace wallet
