#ifndef ORRINDEL_CONSENSUS_MLDSA44_SPEND_H
#define ORRINDEL_CONSENSUS_MLDSA44_SPEND_H

#include <consensus/mldsa_spend.h>
#include <script/script.h>

/** The ML-DSA-44 spend operations (kind 1: 1312-byte public keys, 2420-byte signatures,
 *  3732-byte policy elements). Every signature is made and checked with the context string
 *  "Orrindel". Wrong sizes are refused before any cryptographic work. Stateless; any thread. */

using MlDsa44KeyPair = MlDsaKeyPair<Consensus::MlDsa44Kind>;

/** Key pair from exactly 32 seed bytes (false, record untouched, for any other length). The seed
 *  is installed on this thread's seed slot for the one key generation and removed afterwards;
 *  true only when generation succeeded and consumed exactly the seed. Same seed, same keys. */
bool MlDsa44KeyFromSeed(std::span<const uint8_t> seed, MlDsa44KeyPair& out);

/** Signs msg with the secret-key part of kp into sig, which must be exactly 2420 bytes (false
 *  otherwise, nothing written). Deterministic: the same key and message give the same signature. */
bool MlDsa44Sign(const MlDsa44KeyPair& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig);

/** True when pubkey has 1312 bytes, sig 2420 bytes and sig is valid for msg. */
bool MlDsa44VerifySig(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg);

/** View of public-key bytes, which must stay alive while the object is used. */
class MlDsa44PublicKey
{
public:
    explicit MlDsa44PublicKey(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    /** The same check as MlDsa44VerifySig with this key. */
    bool Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg) const;

private:
    std::span<const uint8_t> m_bytes;
};

/** BLAKE2b-256 of (15, "VXR-MLDSA44-KEY", public key); no value for a key of another size. */
std::optional<uint256> ModernSigKeyIdMlDsa44(std::span<const uint8_t> pubkey);
/** The key id of a key the caller has checked to be 1312 bytes; any other size is a fatal
 *  assertion ("hash.has_value()"). */
uint256 MlDsa44KeyId(std::span<const uint8_t> pubkey);

/** True when elements is exactly [public key (1312 bytes), signature (2420 bytes)], the key id of
 *  the key equals program and the signature is valid for msg. */
bool VerifyMlDsa44SingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);
bool MlDsa44VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);

/** SingleKey for two elements of 1312 and 2420 bytes, else Policy when the elements parse as a
 *  policy witness, else Invalid. Verifies nothing. */
ModernSigWitnessShape ClassifyMlDsa44Witness(const MlDsaWitnessStack& elements);
MlDsaWitnessShape MlDsa44WitnessShape(const MlDsaWitnessStack& elements);

/** Parses 1 to 12 elements, each empty (an absent slot) or 3732 bytes (key id, public key and
 *  signature); anything else, or an empty stack, gives a result whose m_valid is false. */
PolicyWitness ParseMlDsa44PolicyWitness(const MlDsaWitnessStack& elements);

/** Merges the policy witnesses of several signers of one input: every stack must parse, every
 *  present signature must verify over msg (exactly 32 bytes), all stacks must have the same
 *  number of slots and no slot may hold two different keys. Absent slots are filled from later
 *  stacks; an earlier present slot wins. No value on any failure. The threshold and the keys of
 *  the output script are not checked here (script verification does that). */
std::optional<MlDsaWitnessStack> CombineMlDsa44PolicyWitnesses(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg);

/** The policy output script (version 1, type 1) of threshold over the key ids, as
 *  MakeModernSigPolicy builds it; no value when that refuses the threshold or the keys. */
std::optional<CScript> MakeMlDsa44PolicyScript(uint8_t threshold, std::span<const uint256> keys);

#endif // ORRINDEL_CONSENSUS_MLDSA44_SPEND_H
