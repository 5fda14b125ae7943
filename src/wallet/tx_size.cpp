// Signed size estimation: input weights from descriptors, from caller-given weights and from ML-DSA sizes, and the
// weight of a whole transaction from those of its fields, outputs and inputs.

#include <wallet/tx_size.h>

#include <consensus/tx_verify.h>
#include <policy/policy.h>
#include <script/descriptor.h>
#include <script/modern_sig_script.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <cstddef>

namespace wallet {

namespace {

//! An input's fields outside its witness: previous txid, previous index and sequence.
constexpr int64_t INPUT_FIXED_BYTES{32 + 4 + 4};

int64_t VirtualSize(int64_t weight)
{
    return VirtualSizeFromWeight(weight, /*sigop_cost=*/0, /*bytes_per_sigop=*/0);
}

//! The spend puts data in the witness, as the descriptor (may be null) or else the script itself says.
bool IsSegwitSpendBy(const Descriptor* descriptor, const CScript& script)
{
    if (descriptor) {
        const std::optional<OutputType> type{descriptor->ProducedOutputType()};
        return type && *type != OutputType::LEGACY;
    }
    return IsModernSigScript(script);
}

} // namespace

bool EstimatesMaximumSignatures(const std::optional<CTxIn>& input, const CoinControlOptions* coin_control,
                                bool can_grind)
{
    return !can_grind || (coin_control && (coin_control->m_allow_watch_only ||
                                           (input && coin_control->IsExternal(input->prevout))));
}

std::optional<int64_t> DescriptorInputWeight(const Descriptor& descriptor, const std::optional<CTxIn>& input,
                                             const CoinControlOptions* coin_control, bool tx_is_segwit,
                                             bool can_grind)
{
    const bool use_max_sig{EstimatesMaximumSignatures(input, coin_control, can_grind)};
    const std::optional<int64_t> satisfaction_weight{descriptor.MaxSpendWeight(use_max_sig)};
    const std::optional<int64_t> stack_items{descriptor.MaxSpendStackItems()};
    if (!satisfaction_weight || !stack_items) return std::nullopt;

    const std::optional<OutputType> type{descriptor.ProducedOutputType()};
    const bool is_segwit{type && *type != OutputType::LEGACY};
    // A witness spend leaves the signature script empty (one length byte); otherwise the satisfaction is the
    // signature script, counted at four units per byte.
    const int64_t script_sig_len_size{is_segwit ? 1 : CompactSizeLength(uint64_t(*satisfaction_weight / 4))};
    const int64_t witness_count_size{is_segwit ? int64_t{CompactSizeLength(uint64_t(*stack_items))}
                                               : (tx_is_segwit ? 1 : 0)};
    return (INPUT_FIXED_BYTES + script_sig_len_size) * WITNESS_SCALE_FACTOR + witness_count_size +
           *satisfaction_weight;
}

std::optional<int64_t> ModernSigInputWeight(const CScript& script)
{
    // The fixed input fields and an empty signature script at full weight, then the witness.
    constexpr int64_t base{(INPUT_FIXED_BYTES + 1) * WITNESS_SCALE_FACTOR};
    if (const auto single{MatchModernSigOutput(script)}; single && single->m_kind) {
        const int64_t pk{int64_t(single->m_kind->PublicKeySize())};
        const int64_t sig{int64_t(single->m_kind->SignatureSize())};
        // Two witness elements: the key and the signature.
        return base + CompactSizeLength(2) + CompactSizeLength(uint64_t(pk)) + pk + CompactSizeLength(uint64_t(sig)) +
               sig;
    }
    if (const auto policy{DecodeModernSigScript(script)}; policy && policy->m_kind) {
        const int64_t pair{int64_t(policy->m_kind->PublicKeySize() + policy->m_kind->SignatureSize())};
        const int64_t keys{int64_t(policy->m_keys.size())};
        // One element per key, each at most a key and its signature.
        return base + CompactSizeLength(uint64_t(keys)) + keys * (pair + CompactSizeLength(uint64_t(pair)));
    }
    return std::nullopt;
}

int32_t EstimateSignedInputSizeByDescriptor(const CTxOut& output, const COutPoint& outpoint,
                                            const Descriptor* descriptor, bool can_grind,
                                            const CoinControlOptions* coin_control)
{
    if (descriptor) {
        const CTxIn input{outpoint, CScript{}, CTxIn::SEQUENCE_FINAL};
        if (const auto weight{DescriptorInputWeight(*descriptor, input, coin_control, /*tx_is_segwit=*/true,
                                                    can_grind)}) {
            return int32_t(VirtualSize(*weight));
        }
    }
    if (const auto weight{ModernSigInputWeight(output.scriptPubKey)}) return int32_t(VirtualSize(*weight));
    return -1;
}

int32_t EstimateSignedInputSize(const CTxOut& output, const COutPoint& outpoint, const SigningProvider* provider,
                                bool can_grind, const CoinControlOptions* coin_control)
{
    const std::unique_ptr<Descriptor> descriptor{provider ? InferDescriptorFromScript(output.scriptPubKey, *provider)
                                                          : nullptr};
    return EstimateSignedInputSizeByDescriptor(output, outpoint, descriptor.get(), can_grind, coin_control);
}

int32_t EstimateSignedInputSizeInWallet(const CTxOut& output, const CWallet& wallet,
                                        const CoinControlOptions* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderFor(output.scriptPubKey)};
    return EstimateSignedInputSize(output, COutPoint{}, provider.get(), wallet.CanGrindSignatures(), coin_control);
}

std::unique_ptr<Descriptor> SizeEstimationDescriptor(const CWallet& wallet, const CoinControlOptions* coin_control,
                                                     const CScript& script)
{
    MultiSigningProvider providers;
    for (const ScriptPubKeyMan* manager : wallet.ScriptPubKeyMansForScript(script)) {
        providers.AddProvider(manager->SolvingProviderFor(script));
    }
    if (coin_control) {
        auto external{std::make_unique<FlatSigningProvider>(coin_control->m_external_provider)};
        // Solving data for an ML-DSA key may come without the program it stands for: the first such key then
        // describes the program being spent.
        if (const auto single{MatchModernSigOutput(script)}; single && single->m_kind) {
            uint8_t kind_tag;
            CKeyID key_id;
            if (!external->GetModernSigKeyInfo(single->m_program, kind_tag, key_id) &&
                !external->modernsig_unresolved.empty()) {
                external->modernsig_key_info.emplace(single->m_program, external->modernsig_unresolved.front());
            }
        }
        providers.AddProvider(std::move(external));
    }
    return InferDescriptorFromScript(script, providers);
}

bool IsSegwitSpend(const CWallet& wallet, const CoinControlOptions* coin_control, const CTxOut& spent_output)
{
    const auto descriptor{SizeEstimationDescriptor(wallet, coin_control, spent_output.scriptPubKey)};
    return IsSegwitSpendBy(descriptor.get(), spent_output.scriptPubKey);
}

TxSizeEstimate EstimateSignedTxSizeFor(const CMutableTransaction& tx, const CWallet& wallet,
                                       const std::vector<CTxOut>& spent_outputs,
                                       const CoinControlOptions* coin_control)
{
    if (!spent_outputs.empty() && spent_outputs.size() != tx.vin.size()) return {};

    // Version, lock time and the two counts.
    int64_t weight{(4 + 4 + CompactSizeLength(tx.vin.size()) + CompactSizeLength(tx.vout.size())) *
                   WITNESS_SCALE_FACTOR};

    // The segwit test and the input weights need the same descriptors: each is inferred once.
    std::vector<std::optional<std::unique_ptr<Descriptor>>> descriptors(spent_outputs.size());
    const auto descriptor_of{[&](size_t i) -> const Descriptor* {
        if (!descriptors[i]) {
            descriptors[i] = SizeEstimationDescriptor(wallet, coin_control, spent_outputs[i].scriptPubKey);
        }
        return descriptors[i]->get();
    }};

    bool tx_is_segwit{false};
    for (size_t i = 0; i < spent_outputs.size() && !tx_is_segwit; ++i) {
        tx_is_segwit = IsSegwitSpendBy(descriptor_of(i), spent_outputs[i].scriptPubKey);
    }
    if (tx_is_segwit) weight += 2; // marker and flag

    for (const CTxOut& output : tx.vout) {
        const uint64_t script_len{output.scriptPubKey.size()};
        weight += int64_t(8 + CompactSizeLength(script_len) + script_len) * WITNESS_SCALE_FACTOR;
    }
    if (spent_outputs.empty()) return {VirtualSize(weight), weight};

    const bool can_grind{wallet.CanGrindSignatures()};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& input{tx.vin[i]};
        std::optional<int64_t> input_weight{coin_control ? coin_control->GetInputWeight(input.prevout)
                                                         : std::nullopt};
        if (input_weight) {
            // Weights come from clients; the commands refuse small ones, but a negative one must not count.
            if (*input_weight < 0) return {};
        } else {
            if (const Descriptor* descriptor{descriptor_of(i)}) {
                input_weight = DescriptorInputWeight(*descriptor, input, coin_control, tx_is_segwit, can_grind);
            }
            if (!input_weight) input_weight = ModernSigInputWeight(spent_outputs[i].scriptPubKey);
            if (!input_weight) return {};
        }
        weight += *input_weight;
    }
    return {VirtualSize(weight), weight};
}

TxSizeEstimate EstimateSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet,
                                    const CoinControlOptions* coin_control)
{
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        if (const auto it{wallet.mapWallet.find(input.prevout.hash)}; it != wallet.mapWallet.end()) {
            // Inputs come from clients: an index past the transaction's outputs cannot be estimated.
            if (input.prevout.n >= it->second.tx->vout.size()) return {};
            spent_outputs.push_back(it->second.tx->vout[input.prevout.n]);
            continue;
        }
        std::optional<CTxOut> external{coin_control ? coin_control->GetExternalTxOut(input.prevout) : std::nullopt};
        if (!external) return {};
        spent_outputs.push_back(std::move(*external));
    }
    return EstimateSignedTxSizeFor(tx, wallet, spent_outputs, coin_control);
}

} // namespace wallet
