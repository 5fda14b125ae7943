/*
 * Binds the shared MlDsaSpend template to the ML-DSA-44 parameter set and offers it as plain
 * functions. Most of them forward their arguments unchanged, so the size checks and the spend
 * rules live in the template and a change there takes effect here. The exceptions are
 * MlDsa44KeyId, which insists on a result, and MakeMlDsa44PolicyScript, which goes to the script
 * builder instead.
 */
#include <consensus/mldsa44_spend.h>

#include <script/modern_sig_script.h>

#include <cassert>

namespace {
using Spend44 = MlDsaSpend<Consensus::MlDsa44Kind>;
} // namespace

bool MlDsa44KeyFromSeed(std::span<const uint8_t> seed, MlDsa44KeyPair& out) { return Spend44::KeyFromSeed(seed, out); }
bool MlDsa44Sign(const MlDsa44KeyPair& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig) { return Spend44::Sign(kp, msg, sig); }
bool MlDsa44VerifySig(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg) { return Spend44::Verify(pubkey, sig, msg); }
// The constructor accepts a span of any length, so a key of the wrong size shows up only here, as
// false.
bool MlDsa44PublicKey::Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg) const { return Spend44::Verify(m_bytes, sig, msg); }
std::optional<uint256> ModernSigKeyIdMlDsa44(std::span<const uint8_t> pubkey) { return Spend44::KeyId(pubkey); }

uint256 MlDsa44KeyId(std::span<const uint8_t> pubkey)
{
    const std::optional<uint256> hash = Spend44::KeyId(pubkey);
    // Dereferencing an empty optional is undefined, so this check must stay ahead of the return.
    assert(hash.has_value());
    return *hash;
}

bool VerifyMlDsa44SingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend44::VerifySingleSpend(program, elements, msg); }
bool MlDsa44VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend44::VerifySingleSpend(program, elements, msg); }
ModernSigWitnessShape ClassifyMlDsa44Witness(const MlDsaWitnessStack& elements) { return Spend44::Classify(elements); }
MlDsaWitnessShape MlDsa44WitnessShape(const MlDsaWitnessStack& elements) { return Spend44::Classify(elements); }
PolicyWitness ParseMlDsa44PolicyWitness(const MlDsaWitnessStack& elements) { return Spend44::ParsePolicy(elements); }
std::optional<MlDsaWitnessStack> CombineMlDsa44PolicyWitnesses(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg) { return Spend44::CombinePolicy(stacks, msg); }

std::optional<CScript> MakeMlDsa44PolicyScript(uint8_t threshold, std::span<const uint256> keys)
{
    // Taking KIND from the parameter set that Spend44 uses keeps the script's type in step with
    // it.
    return MakeModernSigPolicy(threshold, keys, 1, Consensus::MlDsa44Kind::KIND);
}
