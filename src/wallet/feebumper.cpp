// Replacing an unconfirmed wallet transaction by one paying a higher fee: whether it may be replaced, building the
// replacement over the same inputs (measuring the signatures of inputs the wallet cannot sign itself, so that the
// replacement can budget their weight), signing it, and committing it with the marks that tie the two together.

#include <wallet/feebumper.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <serialize.h>
#include <textformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/fees.h>
#include <wallet/payment_recipient.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wallet::feebumper {

bool SignatureWeightChecker::CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                           const CScript& script_code, SigVersion sigversion, bool unified) const
{
    const bool accepted{m_checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, unified)};
    if (!accepted) return false;
    const auto size{static_cast<int64_t>(sig.size())};
    switch (sigversion) {
    case SigVersion::BASE:
        m_tally.m_signature_count += static_cast<int32_t>(WITNESS_SCALE_FACTOR);
        m_tally.m_signature_weight += WITNESS_SCALE_FACTOR * size;
        break;
    case SigVersion::WITNESS_V0:
        m_tally.m_signature_count += 1;
        m_tally.m_signature_weight += size;
        break;
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        // Taproot signatures are Schnorr signatures: an ECDSA check under these versions is a broken caller.
        CHECK_NONFATAL(sigversion != SigVersion::TAPROOT && sigversion != SigVersion::TAPSCRIPT);
        break;
    }
    return true;
}

bool SignatureWeightChecker::CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                                              uint32_t flags) const
{
    // The wrapped checker decides a key-hash spend in one call without showing its signature check; repeat that
    // check through this checker so that the signature is counted. ECDSA verifies only over the unified digest.
    if (program.size() == 20 && witness.size() == 2) {
        CheckEcdsaSig(witness[0], witness[1], CScript{}, SigVersion::WITNESS_V0, /*unified=*/true);
    }
    return m_checker.CheckModernSpend(program, witness, flags);
}

} // namespace wallet::feebumper


namespace wallet::feebumper {

namespace {

//! The largest encoded ECDSA signature with its hash-type byte: every counted signature may grow to it.
constexpr int32_t MAX_SIGNATURE_SIZE{72};
//! The wallet never bumps by less than this rate over the old one, whatever the node's increment.
constexpr CAmount WALLET_INCREMENTAL_FLOOR{5000};

void AddError(std::vector<bilingual_str>& errors, const std::string& text) { errors.push_back(bilingual_str::FromPlainText(text)); }

/** The refusal of a replacement that cannot be made, for the reason given. */
void AddCreationError(std::vector<bilingual_str>& errors, const bilingual_str& reason)
{
    errors.push_back(bilingual_str{"Unable to create transaction. " + reason.untranslated,
                                   "Unable to create transaction. " + reason.translated});
}

/** The weight the external input will have once its owner signs it with largest-size signatures. */
int64_t EstimateExternalInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& spent,
                                    const PrecomputedTransactionData& txdata)
{
    const CTxIn& txin{tx.vin[index]};
    SignatureWeightTally tally;
    const GenericTransactionSignatureChecker<CTransaction> inner{&tx, index, spent.nValue, txdata,
                                                                 MissingDataBehavior::Fail};
    const SignatureWeightChecker checker{inner, tally};
    // Whether the present signatures verify does not matter: only the ones that do are counted.
    (void)VerifyScriptPair(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS,
                           checker);
    const int64_t growth{int64_t{int32_t(MAX_SIGNATURE_SIZE * tally.m_signature_count)}};
    return TransactionInputWeight(txin) + growth - tally.m_signature_weight;
}

/** An explicit rate must get the replacement into the mempool and beat the old fee by the relay increment, within
 *  the wallet's required fee and its maximum. Wallet lock held. */
FeeBumpResult CheckFeeRate(const CWallet& wallet, const CMutableTransaction& sized_tx, const CFeeRate& rate,
                           const CoinControlOptions& coin_control, CAmount old_fee, std::vector<bilingual_str>& errors)
{
    const TxSizeEstimate estimate{EstimateSignedTxSize(sized_tx, wallet, &coin_control)};
    // A size the estimator cannot give would otherwise wrap to a count of billions of virtual bytes.
    if (estimate.vsize < 0) {
        AddError(errors, "Unable to estimate the size of the replacement transaction");
        return FeeBumpResult::WalletError;
    }
    const auto size{static_cast<uint32_t>(estimate.vsize)};
    interfaces::Chain& chain{wallet.chain()};

    const CFeeRate mempool_min{chain.mempoolMinFeeRate()};
    if (rate < mempool_min) {
        AddError(errors, textformat::format("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                                            FormatAmount(rate.GetFeePerK()), FormatAmount(mempool_min.GetFeePerK())));
        return FeeBumpResult::WalletError;
    }

    std::vector<COutPoint> reused;
    reused.reserve(sized_tx.vin.size());
    for (const CTxIn& txin : sized_tx.vin) reused.push_back(txin.prevout);
    const util::Result<CAmount> bump_fee{NamedInputsBumpFee(chain, reused, rate)};
    if (!bump_fee) {
        errors.push_back(util::ResultErrorText(bump_fee));
        return FeeBumpResult::WalletError;
    }

    const CAmount new_total{rate.FeeForSize(size) + *bump_fee};
    const CAmount increment{chain.relayIncrementalFeeRate().FeeForSize(size)};
    const CAmount min_total{old_fee + increment};
    if (new_total < min_total) {
        AddError(errors, textformat::format("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                                            FormatAmount(new_total), FormatAmount(min_total), FormatAmount(old_fee),
                                            FormatAmount(increment)));
        return FeeBumpResult::InvalidParameter;
    }
    const CAmount required{RequiredFeeForSize(wallet, size)};
    if (new_total < required) {
        AddError(errors, textformat::format("Insufficient total fee (cannot be less than required fee %s)",
                                            FormatAmount(required)));
        return FeeBumpResult::InvalidParameter;
    }
    if (new_total > wallet.m_default_max_tx_fee) {
        AddError(errors, textformat::format("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                                            FormatAmount(new_total), FormatAmount(wallet.m_default_max_tx_fee)));
        return FeeBumpResult::WalletError;
    }
    return FeeBumpResult::Ok;
}

/**
 * The replacement as built must pay more per virtual byte of its own, at its estimated signed size (new_vsize), than
 * the old transaction pays at its size, by the fees the wallet knows: the mempool holds every replacement to that,
 * whatever its total. The total may pay for unconfirmed parents of the replacement's inputs, which the old
 * transaction paid for as well, so a replacement that adds an input can pass the total check at a lower rate of its
 * own. No mempool call and no script check. Wallet lock held.
 */
FeeBumpResult CheckReplacementRate(const CWalletTx& old_wtx, CAmount old_fee, CAmount new_fee, int64_t new_vsize,
                                   std::vector<bilingual_str>& errors)
{
    const int64_t old_vsize{VirtualSizeOfTransaction(*old_wtx.tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)};
    const CFeeRate new_rate{new_fee, static_cast<uint32_t>(new_vsize)};
    const CFeeRate old_rate{old_fee, static_cast<uint32_t>(old_vsize)};
    if (new_rate > old_rate) return FeeBumpResult::Ok;
    AddCreationError(errors, bilingual_str::FromPlainText(textformat::format(
                                 "New fee rate %s, at the replacement's estimated size of %d vB, is not above the fee "
                                 "rate %s of the transaction it replaces",
                                 new_rate.ToString(FeeEstimateMode::PerVbyte), new_vsize,
                                 old_rate.ToString(FeeEstimateMode::PerVbyte))));
    return FeeBumpResult::WalletError;
}

/** The replacement as built against the node's fee rules over what it replaces, their fees as the node counts them:
 *  a transaction prioritised there counts higher than the wallet knows, and a replacement handed out unsigned has
 *  no broadcast to hear that from. Wallet lock held. */
FeeBumpResult CheckReplacementAtNode(const CWallet& wallet, const CTransaction& replacement, CAmount new_fee,
                                     int64_t new_vsize, std::vector<bilingual_str>& errors)
{
    const auto node_rules{wallet.chain().checkReplacementFees(replacement, new_fee, new_vsize)};
    if (node_rules) return FeeBumpResult::Ok;
    AddCreationError(errors, util::ResultErrorText(node_rules));
    return FeeBumpResult::WalletError;
}

/** Without an explicit rate: just above the old rate by the larger of the node's increment and the wallet's floor,
 *  and no lower than the wallet's own minimum. */
CFeeRate EstimateFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                         const CoinControlOptions& coin_control)
{
    const int64_t vsize{VirtualSizeOfTransaction(*wtx.tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)};
    CFeeRate rate{old_fee, static_cast<uint32_t>(vsize)};
    rate += CFeeRate{1};
    rate += CFeeRate{std::max(wallet.chain().relayIncrementalFeeRate().GetFeePerK(), WALLET_INCREMENTAL_FLOOR)};
    return std::max(rate, MinimumFeeRateFor(wallet, coin_control, /*calc=*/nullptr));
}

} // namespace

int64_t TransactionInputWeight(const CTxIn& txin)
{
    const size_t script_size{txin.scriptSig.size()};
    const int64_t base{int64_t(32 + 4 + CompactSizeLength(script_size) + script_size + 4)};
    int64_t witness{int64_t(CompactSizeLength(txin.scriptWitness.stack.size()))};
    for (const auto& element : txin.scriptWitness.stack) {
        witness += int64_t(CompactSizeLength(element.size()) + element.size());
    }
    return WITNESS_SCALE_FACTOR * base + witness;
}

FeeBumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_own_inputs,
                                     std::vector<bilingual_str>& errors)
{
    if (wallet.IsAnyOutputSpent(*wtx.tx)) {
        AddError(errors, "Transaction has descendants in the wallet");
        return FeeBumpResult::InvalidParameter;
    }
    if (wallet.chain().mempoolHasDescendants(wtx.GetHash())) {
        AddError(errors, "Transaction has descendants in the mempool");
        return FeeBumpResult::InvalidParameter;
    }
    if (wallet.TxDepthInMainChain(wtx) != 0) {
        AddError(errors, "Transaction has been mined, or is conflicted with a mined transaction");
        return FeeBumpResult::WalletError;
    }
    if (const auto replaced_by{wtx.mapValue.find("replaced_by_txid")}; replaced_by != wtx.mapValue.end()) {
        AddError(errors, textformat::format("Cannot bump transaction %s which was already bumped by transaction %s",
                                            wtx.GetHash().ToString(), replaced_by->second));
        return FeeBumpResult::WalletError;
    }
    if (require_own_inputs) {
        // A watch-only legacy wallet bumps what it watches; every other wallet only what it can spend.
        const unsigned int filter{wallet.FindLegacyScriptPubKeyMan() &&
                                          wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)
                                      ? unsigned{ISMINE_WATCHED}
                                      : unsigned{ISMINE_SPENDABLE}};
        if (!AllInputsOwned(wallet, *wtx.tx, filter)) {
            AddError(errors, "Transaction contains inputs that don't belong to this wallet");
            return FeeBumpResult::WalletError;
        }
    }
    return FeeBumpResult::Ok;
}

bool CanBumpTransaction(const CWallet& wallet, const Txid& txid)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> ignored;
    return CheckBumpPreconditions(wallet, *wtx, /*require_own_inputs=*/true, ignored) == FeeBumpResult::Ok;
}

FeeBumpResult BuildFeeBumpTransaction(CWallet& wallet, const Txid& txid, const CoinControlOptions& coin_control,
                                      std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                      CMutableTransaction& mtx, bool require_own_inputs,
                                      const std::vector<CTxOut>& outputs,
                                      std::optional<uint32_t> original_change_index)
{
    if (!outputs.empty() && original_change_index) {
        AddError(errors, "The options 'outputs' and 'original_change_index' are incompatible. You can only either "
                         "specify a new set of outputs, or designate a change output to be recycled.");
        return FeeBumpResult::InvalidParameter;
    }
    CoinControlOptions working{coin_control};

    std::lock_guard lock{wallet.m_wallet_mutex};
    errors.clear();
    const CWalletTx* found{wallet.GetWalletTx(txid)};
    if (!found) {
        AddError(errors, "Invalid or non-wallet transaction id");
        return FeeBumpResult::InvalidAddressOrKey;
    }
    const CWalletTx& wtx{*found};
    const CTransaction& old_tx{*wtx.tx};
    if (original_change_index && *original_change_index >= old_tx.vout.size()) {
        AddError(errors, "Change position is out of range");
        return FeeBumpResult::InvalidParameter;
    }

    // One lookup for every input: a replacement of a large transaction must not ask the node coin by coin.
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : old_tx.vin) coins.emplace(txin.prevout, Coin{});
    wallet.chain().lookupCoins(coins);

    CAmount input_total{0};
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(old_tx.vin.size());
    for (const CTxIn& txin : old_tx.vin) {
        const Coin& coin{coins.at(txin.prevout)};
        if (coin.IsSpent()) {
            // A mined transaction (or one a block conflicts) has its inputs gone from the chain's view by its own
            // spend or the conflict's: naming an input as spent would send the caller looking for a spender that
            // is the transaction itself. Say what the preconditions would say.
            if (wallet.TxDepthInMainChain(wtx) != 0) {
                AddError(errors, "Transaction has been mined, or is conflicted with a mined transaction");
                return FeeBumpResult::WalletError;
            }
            // The node refuses every replacement that spends it, as it would refuse the broadcast: the wallet may
            // not have heard yet of the block that spent it.
            AddCreationError(errors, bilingual_str::FromPlainText(textformat::format(
                                         "%s:%u is already spent", txin.prevout.hash.GetHex(), txin.prevout.n)));
            return FeeBumpResult::WalletError;
        }
        PreselectedInput& preset{working.Select(txin.prevout)};
        if (wallet.OutpointOwnership(txin.prevout) == ISMINE_NO) preset.SetTxOut(coin.out);
        input_total += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    PrecomputedTransactionData txdata;
    txdata.Prepare(old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const COutPoint& prevout{old_tx.vin[i].prevout};
        if (!working.IsExternal(prevout)) continue;
        working.SetInputWeight(prevout, EstimateExternalInputWeight(old_tx, i, spent_outputs[i], txdata));
    }

    if (const FeeBumpResult result{CheckBumpPreconditions(wallet, wtx, require_own_inputs, errors)};
        result != FeeBumpResult::Ok) {
        return result;
    }

    CAmount old_output_total{0};
    for (const CTxOut& out : old_tx.vout) old_output_total += out.nValue;
    old_fee = input_total - old_output_total;

    const std::vector<CTxOut>& new_outputs{outputs.empty() ? old_tx.vout : outputs};
    std::vector<PaymentRecipient> recipients;
    CAmount output_total{0};
    for (uint32_t i = 0; i < new_outputs.size(); ++i) {
        const CTxOut& out{new_outputs[i]};
        CTxDestination dest;
        DestinationFromScript(out.scriptPubKey, dest);
        const bool is_change{original_change_index ? *original_change_index == i : OutputIsChange(wallet, out)};
        if (is_change) {
            working.m_change_destination = dest;
        } else {
            recipients.push_back({dest, out.nValue, /*subtract_fee=*/false});
        }
        output_total += out.nValue;
    }
    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(working.m_change_destination)) {
            AddError(errors, "Unable to create transaction. Transaction must have at least one recipient");
            return FeeBumpResult::InvalidParameter;
        }
        // Every output was change: the one left pays the fee.
        recipients.push_back({working.m_change_destination, output_total, /*subtract_fee=*/true});
        working.m_change_destination = CNoDestination{};
    }

    if (coin_control.m_fee_rate) {
        CMutableTransaction sized_tx{old_tx};
        for (CTxIn& txin : sized_tx.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        sized_tx.vout = new_outputs;
        if (const FeeBumpResult result{CheckFeeRate(wallet, sized_tx, *coin_control.m_fee_rate, working, old_fee, errors)};
            result != FeeBumpResult::Ok) {
            return result;
        }
    } else {
        working.m_fee_rate = EstimateFeeRate(wallet, wtx, old_fee, working);
    }

    for (const CTxIn& txin : old_tx.vin) working.Select(txin.prevout);
    // The original's lock time binds once an input can enforce it: a replacement with the wallet's own draw could
    // become valid before the height or time its sender set.
    if (std::any_of(old_tx.vin.begin(), old_tx.vin.end(),
                    [](const CTxIn& txin) { return txin.nSequence != CTxIn::SEQUENCE_FINAL; })) {
        working.m_lock_time = old_tx.nLockTime;
    }
    working.m_allow_other_inputs = true;
    working.m_min_depth = 1;

    std::optional<util::Result<CreatedTransaction>> attempt;
    try {
        attempt.emplace(
            CreateTransactionBestOf(wallet, recipients, /*change_pos=*/std::nullopt, working, /*sign=*/false));
    } catch (const WalletFileFullError& e) {
        // A new change address the wallet file had no room for: answered as the commit's full disk is.
        AddError(errors, e.what());
        return FeeBumpResult::WalletError;
    }
    auto& created{*attempt};
    if (!created) {
        AddCreationError(errors, util::ResultErrorText(created));
        return FeeBumpResult::WalletError;
    }
    // The creation's own estimate of the signed size, which its fee was set for.
    if (const FeeBumpResult result{CheckReplacementRate(wtx, old_fee, created->fee, created->vsize, errors)};
        result != FeeBumpResult::Ok) {
        return result;
    }
    if (const FeeBumpResult result{CheckReplacementAtNode(wallet, *created->tx, created->fee, created->vsize, errors)};
        result != FeeBumpResult::Ok) {
        return result;
    }
    new_fee = created->fee;
    mtx = CMutableTransaction{*created->tx};
    return FeeBumpResult::Ok;
}

bool SignBumpedTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) return wallet.SignWalletTransaction(mtx);

    // The first pass gathers what the signer needs (key origins); the second lets it sign.
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(mtx)};
    bool complete{false};
    (void)wallet.FillPartiallySignedTx(psbt, complete, SIGHASH_ALL, /*sign=*/false, /*bip32derivs=*/true,
                                       /*n_signed=*/nullptr, /*finalize=*/true);
    if (wallet.FillPartiallySignedTx(psbt, complete, SIGHASH_ALL, /*sign=*/true, /*bip32derivs=*/false,
                                     /*n_signed=*/nullptr, /*finalize=*/true)) {
        return false;
    }
    return FinalizeAndExtractPSBT(psbt, mtx);
}

FeeBumpResult CommitBumpedTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                                      std::vector<bilingual_str>& errors, Txid& bumped_txid)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    if (!errors.empty()) return FeeBumpResult::MiscError;
    const CWalletTx* old_wtx{txid.IsNull() ? nullptr : wallet.GetWalletTx(txid)};
    if (!old_wtx) {
        AddError(errors, "Invalid or non-wallet transaction id");
        return FeeBumpResult::MiscError;
    }
    if (const FeeBumpResult result{CheckBumpPreconditions(wallet, *old_wtx, /*require_own_inputs=*/false, errors)};
        result != FeeBumpResult::Ok) {
        return result;
    }

    CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    // A replacement the mempool's chain limits refuse cannot be broadcast while the chain stands: stored, it would
    // mark the original replaced and hold the coins it adds as spent for nothing. So would one the node refuses at
    // the broadcast for any reason but its mempool's minimum fee or a full mempool (CommitReplacement).
    if (const auto limits{CheckWalletChainLimits(wallet.chain(), tx, /*signed_vsize=*/0)}; !limits) {
        AddCreationError(errors, util::ResultErrorText(limits));
        return FeeBumpResult::WalletError;
    }
    std::map<std::string, std::string> map_value{old_wtx->mapValue};
    map_value["replaces_txid"] = old_wtx->GetHash().ToString();
    std::vector<std::pair<std::string, std::string>> order_form{old_wtx->vOrderForm};

    bilingual_str broadcast_warning;
    try {
        if (const auto committed{
                wallet.CommitReplacement(tx, std::move(map_value), std::move(order_form), &broadcast_warning)};
            !committed) {
            AddCreationError(errors, util::ResultErrorText(committed));
            return FeeBumpResult::WalletError;
        }
    } catch (const WalletFileFullError& e) {
        AddError(errors, e.what());
        return FeeBumpResult::WalletError;
    }
    if (!broadcast_warning.untranslated.empty()) errors.push_back(broadcast_warning);

    bumped_txid = tx->GetHash();
    if (!wallet.MarkReplaced(txid, bumped_txid)) {
        AddError(errors, "Created new bumpfee transaction but could not mark the original transaction as replaced");
    }
    return FeeBumpResult::Ok;
}

} // namespace wallet::feebumper
