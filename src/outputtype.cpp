/*
 * Translates between output types, their names and concrete destinations. A type selects the
 * destination built for a key or script, and a destination is classified back into a type, but the
 * two directions are not inverse: several types share one kind of destination, and some
 * destinations have no type. Nothing is stored here; the script wrapper writes into the caller's
 * provider.
 */
#include <outputtype.h>

#include <chainparams.h>
#include <consensus/modern_sig_kind.h>
#include <script/modern_sig_script.h>
#include <script/signingprovider.h>

#include <array>
#include <cassert>
#include <stdexcept>

namespace outputtype {
namespace {

// Indexed by the numeric value of OutputType, so the order must follow the enum: MLDSA87 is 4 and
// finds "mldsa87" at index 4.
const std::array<std::string, 7> OUTPUT_TYPE_NAMES{"legacy",  "p2sh-segwit", "bech32", "bech32m",
                                                   "mldsa87", "mldsa44",     "unknown"};

/** The output type of a known ML-DSA (version, type) pair. */
std::optional<OutputType> ModernSigOutputType(uint32_t version, uint32_t type)
{
    // An unfamiliar pair gives nothing rather than OutputType::UNKNOWN, so callers see it as a
    // destination without a type.
    if (version != 1) return std::nullopt;
    if (type == 2) return OutputType::MLDSA87;
    if (type == 1) return OutputType::MLDSA44;
    return std::nullopt;
}

} // namespace
} // namespace outputtype

const std::string& OutputTypeName(OutputType type)
{
    // The cast turns a negative value into a huge index, so the single upper bound below rejects
    // both ends.
    const auto index = static_cast<size_t>(type);
    assert(index < outputtype::OUTPUT_TYPE_NAMES.size());
    return outputtype::OUTPUT_TYPE_NAMES[index];
}

std::optional<OutputType> ParseOutputTypeName(std::string_view text)
{
    if (text == "mldsa87") return OutputType::MLDSA87;
    if (text == "mldsa44") return OutputType::MLDSA44;
    if (text == "bech32" || text == "segwit") return OutputType::BECH32;
    return std::nullopt;
}

bool OutputTypeValidOnChain(OutputType type)
{
    // Every network has the same answer, but asking without a selected network is still a caller error.
    (void)CurrentChainParams();
    return type == OutputType::BECH32 || type == OutputType::MLDSA87 || type == OutputType::MLDSA44;
}

bool OutputTypeIsModernSig(OutputType type)
{
    // There is no default label, so a compiler can warn about an enumerator left out; the assert
    // after the switch catches values outside the enum.
    switch (type) {
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
        return true;
    case OutputType::LEGACY:
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        return false;
    }
    assert(false);
    return false;
}

std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest)
{
    // A script hash does not reveal what it wraps, so the P2SH_SEGWIT destination of a key is
    // classified as LEGACY, and DestinationHasOutputType with P2SH_SEGWIT is false for it.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest)) return OutputType::BECH32;
    if (std::holds_alternative<WitnessV1Taproot>(dest)) return OutputType::BECH32M;
    if (const auto* modern = std::get_if<ModernSigDestination>(&dest)) {
        // A match here returns at once, even when its pair has no type; the policy form is tried
        // only if this match fails.
        if (const auto single = MatchModernSigOutput(modern->GetScript())) {
            return outputtype::ModernSigOutputType(single->m_version, single->m_type);
        }
        if (const auto policy = DecodeModernSigScript(modern->GetScript())) {
            return outputtype::ModernSigOutputType(policy->m_version, policy->m_type);
        }
    }
    return std::nullopt;
}

bool DestinationHasOutputType(const CTxDestination& dest, OutputType type)
{
    const auto actual = OutputTypeOfDestination(dest);
    return actual.has_value() && *actual == type;
}

CTxDestination DestinationForPubKey(const CPubKey& key, OutputType type)
{
    switch (type) {
    case OutputType::LEGACY:
        return PKHashOfPubKey(key);
    case OutputType::P2SH_SEGWIT:
        if (!key.IsCompressed()) return PKHashOfPubKey(key);
        return ScriptHashOfScript(ScriptForDestination(WitnessV0KeyHash{uint160{PKHashOfPubKey(key)}}));
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        // A BECH32M request also ends in a version 0 key hash, which OutputTypeOfDestination then
        // reports as BECH32.
        if (!key.IsCompressed()) return PKHashOfPubKey(key);
        return WitnessV0KeyHash{uint160{PKHashOfPubKey(key)}};
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
        return CNoDestination{};
    }
    assert(false);
    return CNoDestination{};
}

std::vector<CTxDestination> AllDestinationsForPubKey(const CPubKey& key)
{
    if (key.IsCompressed()) return {WitnessV0KeyHash{uint160{PKHashOfPubKey(key)}}};
    return {PKHashOfPubKey(key)};
}

CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type)
{
    // Stored before the type is examined, so the entry remains in provider even when the call
    // throws.
    provider.scripts.emplace(ScriptId{script}, script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHashOfScript(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        const WitnessV0ScriptHash witness = WitnessV0ScriptHashOfScript(script);
        const CScript witness_script = ScriptForDestination(witness);
        // P2SH_SEGWIT nests twice: the returned hash covers witness_script, which in turn commits
        // to script. Both entries are needed to get from that destination back to script.
        provider.scripts.emplace(ScriptId{witness_script}, witness_script);
        if (type == OutputType::P2SH_SEGWIT) return ScriptHashOfScript(witness_script);
        return witness;
    }
    case OutputType::BECH32M:
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
    case OutputType::UNKNOWN:
        break;
    }
    throw std::invalid_argument("AddAndGetDestinationForScript: not a script-wrap output type");
}
