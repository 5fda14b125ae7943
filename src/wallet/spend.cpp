// The wallet's spendable coins: the walk over its transactions with the skip rules of the coin control and the
// filter, the output type of each coin, its estimated input size and, with a fee rate, its fee and the bump fee of
// its unconfirmed ancestors; and the coins grouped by the address of their first non-change ancestor.

#include <wallet/spend.h>

#include <random.h>
#include <script/descriptor.h>
#include <script/modern_sig_script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/receive.h>
#include <wallet/transaction.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace wallet {

void AvailableCoinsSet::Add(OutputType type, std::shared_ptr<COutput> coin)
{
    m_total_amount += coin->output.nValue;
    if (coin->HasEffectiveValue()) {
        m_total_effective_amount = m_total_effective_amount.value_or(0) + coin->GetEffectiveValue();
    }
    m_coins[type].push_back(std::move(coin));
}

std::vector<std::shared_ptr<COutput>> AvailableCoinsSet::Flatten() const
{
    std::vector<std::shared_ptr<COutput>> all;
    all.reserve(Size());
    for (const auto& [type, coins] : m_coins) all.insert(all.end(), coins.begin(), coins.end());
    return all;
}

size_t AvailableCoinsSet::Size() const
{
    size_t size{0};
    for (const auto& [type, coins] : m_coins) size += coins.size();
    return size;
}

void AvailableCoinsSet::Clear()
{
    m_coins.clear();
}

void AvailableCoinsSet::Shuffle(FastRandomContext& rng)
{
    for (auto& [type, coins] : m_coins) ShuffleWithContext(coins, rng);
}

void AvailableCoinsSet::Erase(const OutPointSet& outpoints)
{
    for (auto& [type, coins] : m_coins) {
        std::erase_if(coins, [&](const std::shared_ptr<COutput>& coin) {
            if (!outpoints.contains(coin->prevout)) return false;
            m_total_amount -= coin->output.nValue;
            if (coin->HasEffectiveValue() && m_total_effective_amount) {
                *m_total_effective_amount -= coin->GetEffectiveValue();
            }
            return true;
        });
    }
}

namespace {

//! An ML-DSA output type, when the type is one.
std::optional<OutputType> ModernSigTypeOf(std::optional<OutputType> type)
{
    if (type == OutputType::MLDSA87 || type == OutputType::MLDSA44) return type;
    return std::nullopt;
}

/**
 * A single-key ML-DSA script of a known kind. Every descriptor a provider lets infer for it is the kind's mldsa()
 * descriptor or the address descriptor of the script: both report the kind's output type, and neither gives an
 * input weight other than ModernSigInputWeight. The walk spares itself their inference, which would otherwise be
 * the larger part of its cost for such coins.
 */
bool IsKnownSingleKeyModernSig(const CScript& script)
{
    const auto single{MatchModernSigOutput(script)};
    return single && single->m_kind;
}

/**
 * An unwrapped ML-DSA script's output type: the one the descriptor inferred from its solving provider reports
 * (inferred, or for a known single-key script the type its descriptors report), else the one the descriptor of a key
 * manager that knows it produces; unknown otherwise.
 */
OutputType ModernSigOutputType(const CWallet& wallet, const CScript& script, bool has_provider,
                               const Descriptor* inferred)
{
    if (has_provider) {
        std::optional<OutputType> reported;
        if (inferred) {
            reported = inferred->ProducedOutputType();
        } else if (IsKnownSingleKeyModernSig(script)) {
            CTxDestination dest;
            DestinationFromScript(script, dest);
            reported = OutputTypeOfDestination(dest);
        }
        if (const auto type{ModernSigTypeOf(reported)}) return *type;
    }
    for (const ScriptPubKeyMan* manager : wallet.ScriptPubKeyMansForScript(script)) {
        const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!descriptor_manager) continue;
        if (const auto type{ModernSigTypeOf(descriptor_manager->DescriptorOutputType())}) return *type;
    }
    return OutputType::UNKNOWN;
}

OutputType CoinOutputType(OutputScriptType type, bool p2sh_wrapped)
{
    switch (type) {
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::SCRIPTHASH:
        return OutputType::LEGACY;
    case OutputScriptType::WITNESS_V0_KEYHASH:
        return p2sh_wrapped ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
        // A native script-hash witness output is no key-hash address: it is not listed as bech32.
        return p2sh_wrapped ? OutputType::P2SH_SEGWIT : OutputType::UNKNOWN;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        return OutputType::BECH32M;
    default:
        return OutputType::UNKNOWN;
    }
}

/** The facts of output, worked out afresh: its ownership, and for an owned output what its solving provider tells
 *  (witness spend, input sizes, output type, the redeem script of a script-hash output). Wallet lock held. */
OutputCoinFacts WorkOutCoinFacts(const CWallet& wallet, const CTxOut& output)
{
    OutputCoinFacts facts;
    facts.known = true;
    const OwnershipType mine{wallet.OutputOwnership(output)};
    facts.ownership = uint8_t(mine);
    if (mine == ISMINE_NO) return facts;

    const CScript& script{output.scriptPubKey};
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderFor(script)};
    int witness_version;
    std::vector<unsigned char> witness_program;
    facts.segwit = provider ? IsSegwitOutputForProvider(*provider, script)
                            : script.MatchWitnessProgram(witness_version, witness_program);
    // Inferred once: the input sizes and the ML-DSA output type both read it.
    const std::unique_ptr<Descriptor> descriptor{
        provider && !IsKnownSingleKeyModernSig(script) ? InferDescriptorFromScript(script, *provider) : nullptr};
    // Without a coin control, grinding decides alone whether signatures are taken at their maximum size.
    facts.input_vsize = EstimateSignedInputSizeByDescriptor(output, COutPoint{}, descriptor.get(),
                                                            /*can_grind=*/true, /*coin_control=*/nullptr);
    facts.input_vsize_max_sig = EstimateSignedInputSizeByDescriptor(output, COutPoint{}, descriptor.get(),
                                                                    /*can_grind=*/false, /*coin_control=*/nullptr);

    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType script_type{SolveScript(script, solutions)};
    facts.type = CoinOutputType(script_type, /*p2sh_wrapped=*/false);
    if (script_type == OutputScriptType::CHECKMODERNSIG || script_type == OutputScriptType::CHECKMODERNPOLICY) {
        facts.type = ModernSigOutputType(wallet, script, provider != nullptr, descriptor.get());
    }
    facts.script_hash = script_type == OutputScriptType::SCRIPTHASH;
    CScript redeem_script;
    if (facts.script_hash && provider && provider->GetCScriptById(ScriptId{uint160{solutions[0]}}, redeem_script)) {
        facts.redeem_script_known = true;
        facts.wrapped_type = CoinOutputType(SolveScript(redeem_script, solutions), /*p2sh_wrapped=*/true);
    }
    return facts;
}

/** The coins of the records, walked in their order (a record's outputs by index), with the skip rules of the coin
 *  control and the filter; the bump fees are left to the caller, with the outpoints in listed when there is a fee
 *  rate. The debits and the facts of the output scripts come from the records' caches, or with AmountSource::FRESH
 *  are worked out anew. Wallet lock held. */
AvailableCoinsSet ListCoinsOfRecords(const CWallet& wallet, const std::vector<const CWalletTx*>& records,
                                     const CoinControlOptions* coin_control, std::optional<CFeeRate> feerate,
                                     const CoinFilter& filter, std::vector<COutPoint>& listed, bool& stopped,
                                     AmountSource source)
{
    stopped = true;
    AvailableCoinsSet result;
    const bool allow_used{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                          (coin_control && !coin_control->m_avoid_address_reuse)};
    const int32_t min_depth{coin_control ? coin_control->m_min_depth : 0};
    const int32_t max_depth{coin_control ? coin_control->m_max_depth : CoinControlOptions::DEFAULT_MAX_DEPTH};
    const bool segwit_only{coin_control && coin_control->m_segwit_inputs_only};
    const bool only_safe{!coin_control || !coin_control->m_include_unsafe_inputs};
    const bool can_grind{wallet.CanGrindSignatures()};
    const bool has_selection{coin_control && coin_control->HasSelection()};
    const bool allow_watch_only{coin_control && coin_control->m_allow_watch_only};
    const bool max_size_signatures{
        EstimatesMaximumSignatures(CTxIn{COutPoint{}, CScript{}, CTxIn::SEQUENCE_FINAL}, coin_control, can_grind)};
    // What an output's script tells is kept in its record while no event moved the generations on (read before
    // any answer is taken: a manager reporting scripts meanwhile leaves the facts stale). A legacy manager's
    // answers change with its key store, which moves no generation: with one, each walk works the facts out anew.
    const uint64_t generation{wallet.m_script_facts_generation.load()};
    const uint64_t new_scripts{wallet.m_new_scripts_generation.load()};
    const bool keep_facts{source == AmountSource::CACHED && wallet.FindLegacyDataSPKM() == nullptr};
    OutputCoinFacts fresh_facts;
    TrustedParents trusted_parents;

    for (const CWalletTx* record : records) {
        const CWalletTx& wtx{*record};
        const Txid& txid{wtx.GetHash()};
        if (!filter.m_include_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (depth < 0) continue;
        bool safe;
        if (depth == 0) {
            if (!wtx.InMempool()) continue;
            // A replacing or replaced transaction may yet be evicted by its rival.
            safe = !wtx.mapValue.contains("replaces_txid") && !wtx.mapValue.contains("replaced_by_txid") &&
                   IsTrustedWalletTx(wallet, wtx, trusted_parents, source);
        } else {
            safe = IsTrustedWalletTx(wallet, wtx, trusted_parents, source);
        }
        if (only_safe && !safe) continue;
        if (depth < min_depth || depth > max_depth) continue;
        const bool from_me{TxIsFromWallet(wallet, wtx, ISMINE_ALL, source)};
        if (keep_facts) {
            if (wtx.m_coin_facts_generation != generation || wtx.m_coin_facts.size() != wtx.tx->vout.size()) {
                wtx.m_coin_facts.assign(wtx.tx->vout.size(), OutputCoinFacts{});
                wtx.m_coin_facts_generation = generation;
                wtx.m_coin_facts_new_scripts = new_scripts;
            } else if (wtx.m_coin_facts_new_scripts != new_scripts) {
                // New scripts can only make outputs ours that were not.
                for (OutputCoinFacts& facts : wtx.m_coin_facts) {
                    if (facts.ownership == ISMINE_NO) facts.known = false;
                }
                wtx.m_coin_facts_new_scripts = new_scripts;
            }
        }

        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CTxOut& output{wtx.tx->vout[i]};
            const COutPoint outpoint{txid, i};
            if (output.nValue < filter.m_min_amount || output.nValue > filter.m_max_amount) continue;
            // Selected inputs are fetched on their own by coin selection.
            if (has_selection && coin_control->IsSelected(outpoint)) continue;
            if (filter.m_skip_locked && wallet.IsOutputLocked(outpoint)) continue;
            // An output known not to be ours needs no look into the spends index, a search of a map that grows
            // with the history.
            if (keep_facts && wtx.m_coin_facts[i].known && OwnershipType(wtx.m_coin_facts[i].ownership) == ISMINE_NO) {
                continue;
            }
            if (wallet.IsOutputSpent(outpoint)) continue;
            OutputCoinFacts* facts{keep_facts ? &wtx.m_coin_facts[i] : &fresh_facts};
            if (!keep_facts || !facts->known) *facts = WorkOutCoinFacts(wallet, output);
            const auto mine{OwnershipType(facts->ownership)};
            if (mine == ISMINE_NO) continue;
            if (!allow_used && wallet.IsReusedScript(output.scriptPubKey)) continue;

            if (segwit_only && !facts->segwit) continue;
            const int32_t input_bytes{max_size_signatures ? facts->input_vsize_max_sig : facts->input_vsize};
            const bool solvable{input_bytes >= 0};
            const bool spendable{(mine & ISMINE_SPENDABLE) != ISMINE_NO ||
                                 (allow_watch_only && (mine & ISMINE_WATCHED) != ISMINE_NO && solvable)};
            if (!spendable && filter.m_only_spendable) continue;

            // A solvable script-hash output is listed through its redeem script, and only when the wallet knows it.
            OutputType type{facts->type};
            if (facts->script_hash && solvable) {
                if (!facts->redeem_script_known) continue;
                type = facts->wrapped_type;
            }

            result.Add(type, std::make_shared<COutput>(outpoint, output, depth, input_bytes, spendable, solvable,
                                                       safe, wtx.EffectiveTime(), from_me, feerate));
            // Only the node's bump fees need the outpoints apart.
            if (feerate) listed.push_back(outpoint);

            if (filter.m_min_sum_amount != MAX_MONEY && result.m_total_amount >= filter.m_min_sum_amount) {
                return result;
            }
            if (filter.m_max_count > 0 && result.Size() >= filter.m_max_count) return result;
        }
    }
    stopped = false;
    return result;
}

/** The same coins with the same facts, in the same order. */
bool SameCoins(const AvailableCoinsSet& a, const AvailableCoinsSet& b)
{
    if (a.m_total_amount != b.m_total_amount || a.m_coins.size() != b.m_coins.size()) return false;
    for (const auto& [type, coins] : a.m_coins) {
        const auto other{b.m_coins.find(type)};
        if (other == b.m_coins.end()) return false;
        if (!std::ranges::equal(coins, other->second, [](const auto& x, const auto& y) {
                return x->prevout == y->prevout && x->output == y->output && x->depth == y->depth &&
                       x->input_vsize == y->input_vsize && x->spendable == y->spendable &&
                       x->solvable == y->solvable && x->safe == y->safe && x->time == y->time &&
                       x->from_me == y->from_me && x->HasEffectiveValue() == y->HasEffectiveValue() &&
                       (!x->HasEffectiveValue() || x->GetEffectiveValue() == y->GetEffectiveValue());
            })) {
            return false;
        }
    }
    return true;
}

} // namespace

AvailableCoinsSet ListAvailableCoins(const CWallet& wallet, const CoinControlOptions* coin_control,
                                     std::optional<CFeeRate> feerate, const CoinFilter& filter)
{
    std::lock_guard lock{wallet.m_wallet_mutex};
    std::vector<COutPoint> listed;
    bool stopped;
    AvailableCoinsSet result{
        ListCoinsOfRecords(wallet, wallet.CoinRecordsInOrder(), coin_control, feerate, filter, listed, stopped,
                           AmountSource::CACHED)};
    if (g_wallet_check_coin_records) {
        // Without the records' caches, so that a stale cached debit or script fact shows as a difference too.
        std::vector<COutPoint> reference_listed;
        bool reference_stopped;
        const AvailableCoinsSet reference{ListCoinsOfRecords(wallet, wallet.AllRecordsInCoinOrder(), coin_control,
                                                             feerate, filter, reference_listed, reference_stopped,
                                                             AmountSource::FRESH)};
        CHECK_NONFATAL(SameCoins(result, reference) && listed == reference_listed && stopped == reference_stopped);
    }
    // A listing stopped by the count or the sum goes without the bump fees.
    if (stopped) return result;

    if (feerate) {
        // One question to the node for every coin: its answer prices shared ancestors per coin.
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().individualBumpFees(listed, *feerate)};
        for (auto& [type, coins] : result.m_coins) {
            for (const std::shared_ptr<COutput>& coin : coins) {
                // The node prices no coin of a cluster too large to copy. Counting nothing for its ancestors
                // would underpay, so such a coin is left out; the other coins stay spendable.
                const auto bump_fee{bump_fees.find(coin->prevout)};
                if (bump_fee == bump_fees.end()) {
                    result.m_unpriced.push_back(coin->prevout);
                    result.m_unpriced_amount += coin->output.nValue;
                    continue;
                }
                coin->AddBumpFee(bump_fee->second);
            }
        }
        if (!result.m_unpriced.empty()) result.Erase(OutPointSet{result.m_unpriced.begin(), result.m_unpriced.end()});
    }
    return result;
}

AvailableCoinsSet ListAvailableCoinsForListing(const CWallet& wallet, const CoinControlOptions* coin_control,
                                               CoinFilter filter)
{
    filter.m_only_spendable = false;
    return ListAvailableCoins(wallet, coin_control, /*feerate=*/std::nullopt, filter);
}

const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CWalletTx* wtx{Assert(wallet.GetWalletTx(outpoint.hash))};
    uint32_t n{outpoint.n};
    while (OutputIsChange(wallet, wtx->tx->vout.at(n)) && !wtx->tx->vin.empty()) {
        const COutPoint& prev{wtx->tx->vin[0].prevout};
        const CWalletTx* parent{wallet.GetWalletTx(prev.hash)};
        if (!parent || prev.n >= parent->tx->vout.size() ||
            wallet.OutputOwnership(parent->tx->vout[prev.n]) == ISMINE_NO) {
            break;
        }
        wtx = parent;
        n = prev.n;
    }
    return wtx->tx->vout.at(n);
}

std::map<CTxDestination, std::vector<std::shared_ptr<COutput>>> ListCoinsByAddress(const CWallet& wallet)
{
    const bool no_private_keys{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    CoinControlOptions coin_control;
    coin_control.m_allow_watch_only = no_private_keys && wallet.FindLegacyScriptPubKeyMan() != nullptr;

    // Every value from 1 to MAX_MONEY, no early stop, no immature coinbase; coins the wallet cannot spend and locked
    // coins too.
    CoinFilter filter;
    filter.m_only_spendable = false;
    filter.m_skip_locked = false;

    std::map<CTxDestination, std::vector<std::shared_ptr<COutput>>> by_address;
    for (std::shared_ptr<COutput>& coin :
         ListAvailableCoins(wallet, &coin_control, /*feerate=*/std::nullopt, filter).Flatten()) {
        if (!coin->spendable && !(no_private_keys && coin->solvable)) continue;
        CTxDestination dest;
        if (!DestinationFromScript(FindNonChangeParentOutput(wallet, coin->prevout).scriptPubKey, dest)) {
            const auto* pubkey{std::get_if<PubKeyDestination>(&dest)};
            if (!pubkey) continue;
            dest = PKHashOfPubKey(pubkey->GetPubKey());
        }
        by_address[dest].push_back(std::move(coin));
    }
    return by_address;
}

} // namespace wallet
