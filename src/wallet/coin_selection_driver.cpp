#include <wallet/coin_selection_driver.h>

#include <common/args.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/modern_sig_script.h>
#include <script/signingprovider.h>
#include <textformat.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace wallet {

namespace {

util::Result<SelectionResult> InsufficientFunds() { return util::ResultError{bilingual_str{}}; }

constexpr util::TranslatableLiteral LONG_CHAIN_TEXT{_("Unconfirmed UTXOs are available, but spending them creates a "
                                                      "chain of transactions that will be rejected by the mempool")};

/** The funds are there, but only in coins whose mempool chains, alone or together, the node would not extend. */
util::Result<SelectionResult> LongChainRefusal() { return util::ResultError{LONG_CHAIN_TEXT}; }

bool IsLongChainRefusal(const util::Result<SelectionResult>& result)
{
    return !result && util::ResultErrorText(result).untranslated == LONG_CHAIN_TEXT.text;
}

/** The virtual size the fee estimates for a transaction spending inputs of input_vsize and the inputs beside them,
 *  signed, with the outputs and a change output. */
int64_t SignedSpendVsize(const SelectionParams& params, int64_t input_vsize)
{
    return int64_t{params.m_base_tx_bytes} + params.m_change_output_bytes + params.m_beside.vsize + input_vsize;
}

/**
 * Whether the node's mempool takes a transaction spending the coins and those beside them, at signed_vsize: asked
 * whenever one of them is unconfirmed, as the ancestors of several chains add up and a signed transaction weighs on
 * the ancestor and descendant sizes with its signatures. A spend of confirmed coins only has no chain to break. The
 * stand-in has no signatures, hence the size given; it spends every coin, so that the node sees which pool
 * transaction it would replace.
 */
bool SpendFitsChainLimits(interfaces::Chain& chain, const SelectionParams& params, const std::vector<COutPoint>& coins,
                          bool unconfirmed, int64_t signed_vsize)
{
    if (!unconfirmed && !params.m_beside.unconfirmed) return true;
    CMutableTransaction spend;
    spend.vin.reserve(params.m_beside.outpoints.size() + coins.size());
    for (const COutPoint& outpoint : params.m_beside.outpoints) spend.vin.emplace_back(outpoint);
    for (const COutPoint& outpoint : coins) spend.vin.emplace_back(outpoint);
    return bool(CheckWalletChainLimits(chain, MakeTransactionRef(std::move(spend)), signed_vsize));
}

/**
 * The preset coins as what every chain check of a selection beside them counts; nothing when they alone break the
 * mempool's limits, which the check of the finished transaction then reports in the mempool's own words.
 */
SpentBeside PresetBeside(interfaces::Chain& chain, const PresetInputs& preset, const SelectionParams& params)
{
    SpentBeside beside;
    for (const std::shared_ptr<COutput>& coin : preset.coins) {
        beside.outpoints.push_back(coin->prevout);
        beside.vsize += std::max(coin->input_vsize, 0);
        // A preset candidate carries no depth of its own; the mempool knows which are unconfirmed.
        if (!beside.unconfirmed && chain.mempoolContains(coin->prevout.hash)) beside.unconfirmed = true;
    }
    if (!SpendFitsChainLimits(chain, params, beside.outpoints, beside.unconfirmed,
                              SignedSpendVsize(params, beside.vsize))) {
        return {};
    }
    return beside;
}

/** The weight a selection's inputs may have: the limit less the transaction without inputs. */
int64_t InputWeightAllowance(const SelectionParams& params)
{
    return int64_t{params.m_max_weight.value_or(WALLET_MAX_TX_WEIGHT)} -
           WITNESS_SCALE_FACTOR * int64_t{params.m_base_tx_bytes};
}

/** A weight the searches take: the allowance, which fits their 32-bit weights once it is below the limit. */
int32_t SearchWeight(int64_t allowance)
{
    return static_cast<int32_t>(std::clamp<int64_t>(allowance, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

/** The preset coins as a result of their own: method "manual", the given target, waste computed. */
SelectionResult PresetResult(const PresetInputs& preset, CAmount target, const SelectionParams& params)
{
    SelectionResult result{target, SelectionMethod::manual};
    result.AddInputSet(preset.coins, params.m_fee_from_outputs);
    return result;
}

void ComputeSelectionWaste(SelectionResult& result, const SelectionParams& params)
{
    result.ComputeWaste(params.m_min_change_value, params.m_change_cost, params.m_change_output_fee);
}

/** SelectFromTypedGroups with the lists over all types made by all_lists, called only when types are mixed. */
template <typename AllLists>
util::Result<SelectionResult> SelectByTypeThenMixed(interfaces::Chain& chain, CAmount target,
                                                    TypedOutputGroups& groups, const SelectionParams& params,
                                                    bool mix_output_types, AllLists all_lists)
{
    std::optional<SelectionResult> best;
    bool long_chains{false};
    for (auto& [type, lists] : groups.by_type) {
        util::Result<SelectionResult> result{RunSelectionAlgorithms(chain, target, lists, params)};
        if (result) {
            if (!best || *result < *best) best = std::move(*result);
        } else if (IsLongChainRefusal(result)) {
            // Another type's coins may lie in shorter chains.
            long_chains = true;
        } else if (HasSelectionErrorText(result)) {
            return result;
        }
    }
    if (best) return std::move(*best);
    // Mixing types reveals which of the wallet's outputs belong together, so it is the last resort.
    if (mix_output_types && groups.by_type.size() > 1) {
        util::Result<SelectionResult> mixed{RunSelectionAlgorithms(chain, target, all_lists(), params)};
        if (mixed || !long_chains || HasSelectionErrorText(mixed)) return mixed;
    }
    return long_chains ? LongChainRefusal() : InsufficientFunds();
}

} // namespace

util::Result<void> CheckWalletChainLimits(interfaces::Chain& chain, const CTransactionRef& tx, int64_t signed_vsize)
{
    if (!g_args_manager.GetBoolOption("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)) return {};
    return chain.checkMempoolChainLimits(tx, signed_vsize);
}

std::optional<GroupPool> GroupsFittingTogether(interfaces::Chain& chain, const GroupPool& groups, CAmount target,
                                               CAmount change_target, FittingOrder order,
                                               const SelectionParams& params)
{
    std::vector<size_t> taken_order;
    taken_order.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!groups[i].coins.empty() && groups[i].GetSelectionAmount() > 0) taken_order.push_back(i);
    }
    // Ties by the first coin's outpoint, so that no earlier shuffle decides.
    std::sort(taken_order.begin(), taken_order.end(), [&](size_t a, size_t b) {
        const OutputGroup& group_a{groups[a]};
        const OutputGroup& group_b{groups[b]};
        if (order == FittingOrder::fewest_ancestors_first && group_a.ancestor_count != group_b.ancestor_count) {
            return group_a.ancestor_count < group_b.ancestor_count;
        }
        const CAmount amount_a{group_a.GetSelectionAmount()};
        const CAmount amount_b{group_b.GetSelectionAmount()};
        if (amount_a != amount_b) return amount_a > amount_b;
        return group_a.coins.front()->prevout < group_b.coins.front()->prevout;
    });
    GroupPool taken;
    std::vector<COutPoint> spent;
    bool unconfirmed{false};
    int64_t input_weight{0};
    CAmount total{0};
    for (const size_t i : taken_order) {
        const OutputGroup& group{groups[i]};
        const size_t before{spent.size()};
        bool group_unconfirmed{false};
        for (const std::shared_ptr<COutput>& coin : group.coins) {
            spent.push_back(coin->prevout);
            if (coin->depth <= 0) group_unconfirmed = true;
        }
        // A confirmed group adds no ancestors, but its size counts against those of the coins taken before.
        const int64_t weight{input_weight + group.total_weight};
        if (!SpendFitsChainLimits(chain, params, spent, unconfirmed || group_unconfirmed,
                                  SignedSpendVsize(params, weight / WITNESS_SCALE_FACTOR))) {
            spent.resize(before);
            continue;
        }
        unconfirmed |= group_unconfirmed;
        input_weight = weight;
        taken.Add(group);
        total += group.GetSelectionAmount();
        if (total >= target + change_target) break;
    }
    if (total < target) return std::nullopt;
    return taken;
}

void PresetInputs::Insert(const std::shared_ptr<COutput>& coin, bool fee_from_outputs)
{
    coins.insert(coin);
    total_amount += fee_from_outputs ? coin->output.nValue : coin->GetEffectiveValue();
}

std::vector<FilterAttempt> SelectionFilterAttempts(unsigned int ancestor_limit, unsigned int descendant_limit,
                                                   bool spend_zero_conf_change, bool use_unsafe_inputs,
                                                   bool reject_long_chains)
{
    const uint64_t ancestors{std::max(ancestor_limit, 1u)};
    const uint64_t descendants{std::max(descendant_limit, 1u)};
    constexpr uint64_t NO_LIMIT{std::numeric_limits<uint64_t>::max()};

    // Fields: own coins' depth, foreign coins' depth, ancestors, descendants, partial groups; then type mixing.
    std::vector<FilterAttempt> attempts{
        {{1, 6, 0, 0, false}, false},
        {{1, 1, 0, 0, false}, true},
    };
    if (spend_zero_conf_change) {
        attempts.push_back({{0, 1, 2, 2, false}, true});
        attempts.push_back({{0, 1, std::min<uint64_t>(4, ancestors / 3), std::min<uint64_t>(4, descendants / 3),
                             false},
                            true});
        attempts.push_back({{0, 1, ancestors / 2, descendants / 2, false}, true});
        attempts.push_back({{0, 1, ancestors - 1, descendants - 1, true}, true});
        if (use_unsafe_inputs) attempts.push_back({{0, 0, ancestors - 1, descendants - 1, true}, true});
        if (!reject_long_chains) attempts.push_back({{0, 1, NO_LIMIT, NO_LIMIT, true}, true});
    }
    return attempts;
}

util::Result<PresetInputs> FetchPreselectedInputs(const CWallet& wallet, const CoinControlOptions& coin_control,
                                                  const SelectionParams& params)
{
    PresetInputs preset;
    const std::vector<COutPoint> outpoints{coin_control.ListSelected()};
    const std::map<COutPoint, CAmount> bump_fees{
        wallet.chain().individualBumpFees(outpoints, params.m_target_feerate)};
    const bool can_grind{!wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)};

    for (const COutPoint& outpoint : outpoints) {
        int64_t input_vsize{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}; weight && *weight != -1) {
            input_vsize = VirtualSizeFromWeight(*weight, /*sigop_cost=*/0, /*bytes_per_sigop=*/0);
        }

        CTxOut txout;
        if (const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash)}) {
            if (outpoint.n >= wtx->tx->vout.size()) {
                return util::ResultError{
                    textformat::FormatBilingual(_("Invalid pre-selected input %s"), outpoint.ToString())};
            }
            txout = wtx->tx->vout[outpoint.n];
            if (input_vsize == -1) input_vsize = EstimateSignedInputSizeInWallet(txout, wallet, &coin_control);
        } else if (const std::optional<CTxOut> external{coin_control.GetExternalTxOut(outpoint)}) {
            txout = *external;
        } else {
            return util::ResultError{
                textformat::FormatBilingual(_("Not found pre-selected input %s"), outpoint.ToString())};
        }

        if (input_vsize == -1) {
            FlatSigningProvider provider{coin_control.m_external_provider};
            // The caller may name the key of an ML-DSA output without tying it to the program; the first such key
            // is taken to be this output's, so that its size can be estimated.
            if (const auto single{MatchModernSigOutput(txout.scriptPubKey)}) {
                if (!provider.modernsig_key_info.contains(single->m_program) &&
                    !provider.modernsig_unresolved.empty()) {
                    provider.modernsig_key_info.emplace(single->m_program, provider.modernsig_unresolved.front());
                }
            }
            input_vsize = EstimateSignedInputSize(txout, outpoint, &provider, can_grind, &coin_control);
        }
        if (input_vsize == -1) {
            return util::ResultError{
                textformat::FormatBilingual(_("Not solvable pre-selected input %s"), outpoint.ToString())};
        }

        auto coin{std::make_shared<COutput>(outpoint, txout, /*depth=*/0,
                                            static_cast<int32_t>(std::min<int64_t>(
                                                input_vsize, std::numeric_limits<int32_t>::max())),
                                            /*spendable=*/true, /*solvable=*/true, /*safe=*/true, /*time=*/0,
                                            /*from_me=*/false, params.m_target_feerate)};
        const auto bump_fee{bump_fees.find(outpoint)};
        if (bump_fee == bump_fees.end()) return util::ResultError{UnpricedInputError(outpoint)};
        coin->AddBumpFee(bump_fee->second);
        preset.Insert(coin, params.m_fee_from_outputs);
    }
    return preset;
}

bilingual_str UnpricedInputError(const COutPoint& outpoint)
{
    return textformat::FormatBilingual(
        _("Unable to price the unconfirmed ancestors of pre-selected input %s: their cluster is too large"),
        outpoint.ToString());
}

util::Result<CAmount> NamedInputsBumpFee(interfaces::Chain& chain, const std::vector<COutPoint>& outpoints,
                                         const CFeeRate& rate)
{
    if (const std::optional<CAmount> combined{chain.combinedBumpFee(outpoints, rate)}) return *combined;
    // Only a refusal asks again, to name the coin the caller can wait for.
    const std::map<COutPoint, CAmount> priced{chain.individualBumpFees(outpoints, rate)};
    const auto unpriced{std::ranges::find_if(outpoints, [&](const COutPoint& o) { return !priced.contains(o); })};
    return util::ResultError{UnpricedInputError(unpriced != outpoints.end() ? *unpriced : outpoints.front())};
}

util::Result<SelectionResult> SelectCoinsWithPreset(const CWallet& wallet, AvailableCoinsSet& coins,
                                                    const PresetInputs& preset, CAmount target,
                                                    const CoinControlOptions& coin_control,
                                                    const SelectionParams& params)
{
    const CAmount remaining{target - preset.total_amount};
    if (remaining <= 0) {
        // Nothing to spend covers nothing: a waste needs inputs.
        if (preset.coins.empty()) return InsufficientFunds();
        SelectionResult result{PresetResult(preset, target, params)};
        ComputeSelectionWaste(result, params);
        return result;
    }
    if (!coin_control.m_allow_other_inputs) {
        return util::ResultError{_("The preselected coins total amount does not cover the transaction target. "
                                   "Please allow other inputs to be automatically selected or include more coins "
                                   "manually")};
    }

    const std::optional<CAmount> available{params.m_fee_from_outputs ? std::optional{coins.m_total_amount}
                                                                     : coins.m_total_effective_amount};
    if (!available || *available < remaining) return InsufficientFunds();

    SelectionParams beside_preset{params};
    beside_preset.m_beside = PresetBeside(wallet.chain(), preset, params);
    util::Result<SelectionResult> result{SelectCoinsAutomatically(wallet, coins, remaining, beside_preset)};
    if (!result || preset.coins.empty()) return result;

    result->Combine(PresetResult(preset, preset.total_amount, params));
    ComputeSelectionWaste(*result, params);
    if (result->GetInputWeight() > InputWeightAllowance(params)) {
        return util::ResultError{_("The combination of the pre-selected inputs and the wallet automatic inputs "
                                   "selection exceeds the transaction maximum weight. Please try sending a smaller "
                                   "amount or manually consolidating your wallet's UTXOs")};
    }
    return result;
}

util::Result<SelectionResult> SelectCoinsAutomatically(const CWallet& wallet, AvailableCoinsSet& coins, CAmount target,
                                                       const SelectionParams& params)
{
    interfaces::Chain& chain{wallet.chain()};
    unsigned int ancestor_limit{0};
    unsigned int descendant_limit{0};
    chain.packageLimits(ancestor_limit, descendant_limit);
    const uint64_t ancestors{std::max(ancestor_limit, 1u)};
    const uint64_t descendants{std::max(descendant_limit, 1u)};
    const bool reject_long_chains{
        g_args_manager.GetBoolOption("-walletrejectlongchains", DEFAULT_WALLET_REJECT_LONG_CHAINS)};

    // Groups of one script fill up in list order: without a shuffle the same coins would always travel together.
    if (params.m_group_by_destination && coins.Size() > OUTPUT_GROUP_MAX_ENTRIES) coins.Shuffle(params.m_rng);

    const std::vector<FilterAttempt> attempts{SelectionFilterAttempts(
        ancestor_limit, descendant_limit, wallet.m_spend_zero_conf_change, params.m_use_unsafe_inputs,
        reject_long_chains)};
    // The coins are grouped once; each filter's lists are made only when the filters before it found nothing.
    const GroupedCoins grouped{GroupCoins(wallet, coins, params)};

    // What no filter accepts cannot be spent in this run. The amounts are the ones the searches cover the target
    // with (after each coin's input fee, unless the recipients pay it), and every coin counts once: it is in
    // exactly one group of the mixed lists, while a group by destination of positive coins is listed again.
    CAmount usable{0};
    CAmount long_chain_total{0};
    for (const GroupedCoins::Entry& entry : grouped.entries) {
        if (!entry.mixed) continue;
        const OutputGroup& group{grouped.Group(entry)};
        const CAmount amount{group.GetSelectionAmount()};
        const bool accepted{std::any_of(attempts.begin(), attempts.end(), [&](const FilterAttempt& attempt) {
            return grouped.Accepts(entry, attempt.filter);
        })};
        if (accepted) {
            usable += amount;
        } else if (group.ancestor_count >= ancestors || group.max_descendant_count >= descendants) {
            long_chain_total += amount;
        }
    }
    if (usable < target) {
        if (usable + long_chain_total > target) return LongChainRefusal();
        return InsufficientFunds();
    }

    std::optional<util::Result<SelectionResult>> first_error;
    for (const FilterAttempt& attempt : attempts) {
        TypedOutputGroups groups;
        if (!grouped.SortByType(attempt.filter, groups)) continue;
        util::Result<SelectionResult> result{
            SelectByTypeThenMixed(chain, target, groups, params, attempt.mix_output_types, [&]() -> GroupLists& {
                grouped.SortAcrossTypes(attempt.filter, groups.all);
                return groups.all;
            })};
        if (result) return result;
        if (!first_error && HasSelectionErrorText(result)) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return InsufficientFunds();
}

util::Result<SelectionResult> SelectFromTypedGroups(interfaces::Chain& chain, CAmount target,
                                                    TypedOutputGroups& groups, const SelectionParams& params,
                                                    bool mix_output_types)
{
    return SelectByTypeThenMixed(chain, target, groups, params, mix_output_types,
                                 [&]() -> GroupLists& { return groups.all; });
}

util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params)
{
    int64_t allowance{InputWeightAllowance(params)};
    if (allowance <= 0) {
        return util::ResultError{_("Maximum transaction weight is less than transaction weight without inputs")};
    }

    // In the order of preference on equal waste.
    std::vector<util::Result<SelectionResult>> outcomes;
    bool bnb_found{false};
    if (!params.m_fee_from_outputs) {
        outcomes.push_back(SelectCoinsBranchAndBound(groups.positive, target, params.m_change_cost,
                                                     SearchWeight(allowance)));
        bnb_found = outcomes.back().has_value();
    }

    // The other searches leave change, whose output needs room too.
    allowance -= WITNESS_SCALE_FACTOR * int64_t{params.m_change_output_bytes};
    if (allowance < 0 && !bnb_found) {
        return util::ResultError{_("Maximum transaction weight is too low, can not accommodate change output")};
    }
    const int32_t max_weight{SearchWeight(allowance)};

    outcomes.push_back(KnapsackSolver(groups.mixed, target, params.m_change_target, params.m_rng, max_weight));
    // Light inputs pay off only while fees are well above what spending the coins later would cost.
    if (params.m_target_feerate.GetFeePerK() > 3 * params.m_long_term_feerate.GetFeePerK()) {
        outcomes.push_back(SelectCoinsLowestWeight(groups.positive, target, params.m_change_target, max_weight));
    }
    outcomes.push_back(
        SelectCoinsSingleRandomDraw(groups.positive, target, params.m_change_output_fee, params.m_rng, max_weight));

    std::optional<SelectionResult> best;
    std::optional<util::Result<SelectionResult>> first_error;
    bool chains_too_long{false};
    // known_to_fit: the choice is drawn from groups whose chains were found to fit together.
    const auto consider{[&](util::Result<SelectionResult>& outcome, bool known_to_fit) {
        if (!outcome) {
            if (!first_error && HasSelectionErrorText(outcome)) first_error = std::move(outcome);
            return;
        }
        SelectionResult& result{*outcome};
        // Coins of one unconfirmed ancestry each carry the whole bump of their shared ancestors.
        std::vector<COutPoint> spent;
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        spent.reserve(result.GetInputs().size());
        for (const std::shared_ptr<COutput>& coin : result.GetInputs()) {
            spent.push_back(coin->prevout);
            if (coin->depth > 0) continue;
            unconfirmed.push_back(coin->prevout);
            summed_bump_fees += coin->bump_fee;
        }
        // A choice whose signed transaction the mempool would refuse, alone or with the coins spent beside it, is
        // none, however well it pays.
        if (!known_to_fit &&
            !SpendFitsChainLimits(chain, params, spent, !unconfirmed.empty(),
                                  SignedSpendVsize(params, result.GetInputWeight() / WITNESS_SCALE_FACTOR))) {
            chains_too_long = true;
            return;
        }
        if (!unconfirmed.empty()) {
            const std::optional<CAmount> combined{chain.combinedBumpFee(unconfirmed, params.m_target_feerate)};
            // A cluster that grew too large to price since the listing: this choice cannot be paid for
            // soundly, but another algorithm's may.
            if (!combined) return;
            if (summed_bump_fees != *combined) result.SetBumpDiscount(summed_bump_fees - *combined);
        }
        ComputeSelectionWaste(result, params);
        if (!best || result < *best) best = std::move(result);
    }};
    for (util::Result<SelectionResult>& outcome : outcomes) consider(outcome, /*known_to_fit=*/false);
    if (!best && chains_too_long) {
        // Every search combined coins whose chains are too long together, as random choices among coins of several
        // chains may. Coins taken in fixed orders, each only while the chains still fit, give a choice wherever one
        // of those orders finds one, so that the answer does not hang on those random choices: the largest first
        // needs the fewest coins, the fewest ancestors first leaves the most room for more chains.
        for (const FittingOrder order : {FittingOrder::largest_first, FittingOrder::fewest_ancestors_first}) {
            std::optional<GroupPool> fitting{
                GroupsFittingTogether(chain, groups.positive, target, params.m_change_target, order, params)};
            if (!fitting) continue;
            // Any part of the groups taken fits too: its ancestors are a part of theirs.
            util::Result<SelectionResult> outcome{
                KnapsackSolver(*fitting, target, params.m_change_target, params.m_rng, max_weight)};
            consider(outcome, /*known_to_fit=*/true);
            if (best) break;
        }
        if (!best) return LongChainRefusal();
    }
    if (best) return std::move(*best);
    if (first_error) return std::move(*first_error);
    return InsufficientFunds();
}

bool HasSelectionErrorText(const util::Result<SelectionResult>& result)
{
    return !result && !util::ResultErrorText(result).untranslated.empty();
}

} // namespace wallet
