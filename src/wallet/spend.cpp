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
#include <textformat.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/receive.h>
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

} // namespace

AvailableCoinsSet ListAvailableCoins(const CWallet& wallet, const CoinControlOptions* coin_control,
                                     std::optional<CFeeRate> feerate, const CoinFilter& filter)
{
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
    TrustedParents trusted_parents;
    std::vector<COutPoint> listed;

    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!filter.m_include_immature_coinbase && wallet.IsImmatureCoinbaseTx(wtx)) continue;
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (depth < 0) continue;
        bool safe;
        if (depth == 0) {
            if (!wtx.InMempool()) continue;
            // A replacing or replaced transaction may yet be evicted by its rival.
            safe = !wtx.mapValue.contains("replaces_txid") && !wtx.mapValue.contains("replaced_by_txid") &&
                   IsTrustedWalletTx(wallet, wtx, trusted_parents);
        } else {
            safe = IsTrustedWalletTx(wallet, wtx, trusted_parents);
        }
        if (only_safe && !safe) continue;
        if (depth < min_depth || depth > max_depth) continue;
        const bool from_me{CachedTxIsFromWallet(wallet, wtx, ISMINE_ALL)};

        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CTxOut& output{wtx.tx->vout[i]};
            const COutPoint outpoint{txid, i};
            if (output.nValue < filter.m_min_amount || output.nValue > filter.m_max_amount) continue;
            // Selected inputs are fetched on their own by coin selection.
            if (has_selection && coin_control->IsSelected(outpoint)) continue;
            if (filter.m_skip_locked && wallet.IsOutputLocked(outpoint)) continue;
            if (wallet.IsOutputSpent(outpoint)) continue;
            const OwnershipType mine{wallet.OutputOwnership(output)};
            if (mine == ISMINE_NO) continue;
            if (!allow_used && wallet.IsReusedScript(output.scriptPubKey)) continue;

            const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderFor(output.scriptPubKey)};
            if (segwit_only) {
                int witness_version;
                std::vector<unsigned char> witness_program;
                const bool segwit{provider ? IsSegwitOutputForProvider(*provider, output.scriptPubKey)
                                           : output.scriptPubKey.MatchWitnessProgram(witness_version,
                                                                                     witness_program)};
                if (!segwit) continue;
            }
            // Inferred once: the input size and the ML-DSA output type both read it.
            const std::unique_ptr<Descriptor> descriptor{
                provider && !IsKnownSingleKeyModernSig(output.scriptPubKey)
                    ? InferDescriptorFromScript(output.scriptPubKey, *provider)
                    : nullptr};
            const int32_t input_bytes{
                EstimateSignedInputSizeByDescriptor(output, COutPoint{}, descriptor.get(), can_grind, coin_control)};
            const bool solvable{input_bytes >= 0};
            const bool spendable{(mine & ISMINE_SPENDABLE) != ISMINE_NO ||
                                 (allow_watch_only && (mine & ISMINE_WATCHED) != ISMINE_NO && solvable)};
            if (!spendable && filter.m_only_spendable) continue;

            std::vector<std::vector<unsigned char>> solutions;
            OutputScriptType script_type{SolveScript(output.scriptPubKey, solutions)};
            CScript script{output.scriptPubKey};
            bool p2sh_wrapped{false};
            if (script_type == OutputScriptType::SCRIPTHASH && solvable) {
                CScript redeem_script;
                if (!provider || !provider->GetCScriptById(ScriptId{uint160{solutions[0]}}, redeem_script)) continue;
                script = std::move(redeem_script);
                script_type = SolveScript(script, solutions);
                p2sh_wrapped = true;
            }
            OutputType type{CoinOutputType(script_type, p2sh_wrapped)};
            if (!p2sh_wrapped && (script_type == OutputScriptType::CHECKMODERNSIG ||
                                  script_type == OutputScriptType::CHECKMODERNPOLICY)) {
                type = ModernSigOutputType(wallet, script, provider != nullptr, descriptor.get());
            }

            result.Add(type, std::make_shared<COutput>(outpoint, output, depth, input_bytes, spendable, solvable,
                                                       safe, wtx.EffectiveTime(), from_me, feerate));
            listed.push_back(outpoint);

            if (filter.m_min_sum_amount != MAX_MONEY && result.m_total_amount >= filter.m_min_sum_amount) {
                return result;
            }
            if (filter.m_max_count > 0 && result.Size() >= filter.m_max_count) return result;
        }
    }

    if (feerate) {
        // One question to the node for every coin: its answer prices shared ancestors per coin.
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().individualBumpFees(listed, *feerate)};
        for (auto& [type, coins] : result.m_coins) {
            for (const std::shared_ptr<COutput>& coin : coins) {
                // The node prices no coin of a cluster too large to copy; counting nothing for its ancestors
                // would underpay, so the listing stops with a reason instead.
                const auto bump_fee{bump_fees.find(coin->prevout)};
                if (bump_fee == bump_fees.end()) {
                    throw std::runtime_error{textformat::format(
                        "Unable to price the unconfirmed ancestors of %s: their cluster is too large",
                        coin->prevout.ToString())};
                }
                coin->AddBumpFee(bump_fee->second);
            }
        }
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
