/*
 * Binds the same MlDsaSpend template to the ML-DSA-87 parameter set, so both key sizes share one
 * implementation and differ through the Kind type. Beyond key, signature, witness and script
 * operations, it also exposes the template's threshold check over a list of key ids. Calls keep no
 * state here; results depend on the template and the arguments.
 */
#include <consensus/mldsa87_spend.h>

#include <script/modern_sig_script.h>

#include <cassert>

namespace {
using Spend87 = MlDsaSpend<Consensus::MlDsa87Kind>;
} // namespace

bool MlDsa87KeyFromSeed(std::span<const uint8_t> seed, MlDsa87KeyPair& out) { return Spend87::KeyFromSeed(seed, out); }
bool MlDsa87Sign(const MlDsa87KeyPair& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig) { return Spend87::Sign(kp, msg, sig); }
bool MlDsa87VerifySig(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg) { return Spend87::Verify(pubkey, sig, msg); }
bool MlDsa87PublicKey::Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg) const { return Spend87::Verify(m_bytes, sig, msg); }
// Hands the empty result for a wrong-sized key back to the caller, where MlDsa87KeyId would abort
// on it.
std::optional<uint256> ModernSigKeyIdMlDsa87(std::span<const uint8_t> pubkey) { return Spend87::KeyId(pubkey); }

uint256 MlDsa87KeyId(std::span<const uint8_t> pubkey)
{
    const std::optional<uint256> hash = Spend87::KeyId(pubkey);
    // Guards the dereference below: a 1312-byte ML-DSA-44 key passed here by mistake has no id and
    // stops at this line.
    assert(hash.has_value());
    return *hash;
}

bool VerifyMlDsa87SingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend87::VerifySingleSpend(program, elements, msg); }
bool MlDsa87VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend87::VerifySingleSpend(program, elements, msg); }
ModernSigWitnessShape ClassifyMlDsa87Witness(const MlDsaWitnessStack& elements) { return Spend87::Classify(elements); }
MlDsaWitnessShape MlDsa87WitnessShape(const MlDsaWitnessStack& elements) { return Spend87::Classify(elements); }
PolicyWitness ParseMlDsa87PolicyWitness(const MlDsaWitnessStack& elements) { return Spend87::ParsePolicy(elements); }
std::optional<MlDsaWitnessStack> CombineMlDsa87PolicyWitnesses(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg) { return Spend87::CombinePolicy(stacks, msg); }
// Elements pair with keys by position, so a signer who is absent still needs an empty element.
// With threshold 2 over 3 keys, the stack holds 3 elements, of which 2 are signed; a third
// signature makes the check fail.
bool ModernPolicyCheck87(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend87::VerifyPolicySpend(threshold, keys, elements, msg); }
bool MlDsa87PolicyCheck(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) { return Spend87::VerifyPolicySpend(threshold, keys, elements, msg); }

std::optional<CScript> MakeMlDsa87PolicyScript(uint8_t threshold, std::span<const uint256> keys)
{
    // An empty optional from the builder passes straight through, so callers must test the result
    // before using the script.
    return MakeModernSigPolicy(threshold, keys, 1, Consensus::MlDsa87Kind::KIND);
}
