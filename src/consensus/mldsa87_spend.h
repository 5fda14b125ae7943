#ifndef ORRINDEL_CONSENSUS_MLDSA87_SPEND_H
#define ORRINDEL_CONSENSUS_MLDSA87_SPEND_H

#include <consensus/mldsa_spend.h>
#include <script/script.h>

/** The ML-DSA-87 spend operations (kind 2: 2592-byte public keys, 4627-byte signatures,
 *  7219-byte policy elements). Every signature is made and checked with the context string
 *  "Orrindel". Wrong sizes are refused before any cryptographic work. Stateless; any thread. */

using MlDsa87KeyPair = MlDsaKeyPair<Consensus::MlDsa87Kind>;

/** Key pair from exactly 32 seed bytes (false, record untouched, for any other length). The seed
 *  is installed on this thread's seed slot for the one key generation and removed afterwards;
 *  true only when generation succeeded and consumed exactly the seed. Same seed, same keys. */
bool MlDsa87KeyFromSeed(std::span<const uint8_t> seed, MlDsa87KeyPair& out);

/** Signs msg with the secret-key part of kp into sig, which must be exactly 4627 bytes (false
 *  otherwise, nothing written). Deterministic: the same key and message give the same signature. */
bool MlDsa87Sign(const MlDsa87KeyPair& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig);

/** True when pubkey has 2592 bytes, sig 4627 bytes and sig is valid for msg. */
bool MlDsa87VerifySig(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg);

/** View of public-key bytes, which must stay alive while the object is used. */
class MlDsa87PublicKey
{
public:
    explicit MlDsa87PublicKey(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    /** The same check as MlDsa87VerifySig with this key. */
    bool Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg) const;

private:
    std::span<const uint8_t> m_bytes;
};

/** BLAKE2b-256 of (15, "VXR-MLDSA87-KEY", public key); no value for a key of another size. */
std::optional<uint256> ModernSigKeyIdMlDsa87(std::span<const uint8_t> pubkey);
/** The key id of a key the caller has checked to be 2592 bytes; any other size is a fatal
 *  assertion ("hash.has_value()"). */
uint256 MlDsa87KeyId(std::span<const uint8_t> pubkey);

/** True when elements is exactly [public key (2592 bytes), signature (4627 bytes)], the key id of
 *  the key equals program and the signature is valid for msg. */
bool VerifyMlDsa87SingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);
bool MlDsa87VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);

/** SingleKey for two elements of 2592 and 4627 bytes, else Policy when the elements parse as a
 *  policy witness, else Invalid. Verifies nothing. */
ModernSigWitnessShape ClassifyMlDsa87Witness(const MlDsaWitnessStack& elements);
MlDsaWitnessShape MlDsa87WitnessShape(const MlDsaWitnessStack& elements);

/** Parses 1 to 12 elements, each empty (an absent slot) or 7219 bytes (key id, public key and
 *  signature); anything else, or an empty stack, gives a result whose m_valid is false. */
PolicyWitness ParseMlDsa87PolicyWitness(const MlDsaWitnessStack& elements);

/** Merges the policy witnesses of several signers of one input: every stack must parse, every
 *  present signature must verify over msg (exactly 32 bytes), all stacks must have the same
 *  number of slots and no slot may hold two different keys. Absent slots are filled from later
 *  stacks; an earlier present slot wins. No value on any failure. The threshold and the keys of
 *  the output script are not checked here (script verification does that). */
std::optional<MlDsaWitnessStack> CombineMlDsa87PolicyWitnesses(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg);

/** The m-of-n check: 1 <= n <= 12 keys in strictly ascending order, 1 <= m <= n, one element per
 *  key; each non-empty element is a 7219-byte key-and-signature whose key has the id of its
 *  key and whose signature verifies over msg; true when exactly m elements signed. */
bool ModernPolicyCheck87(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);
bool MlDsa87PolicyCheck(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);

/** The policy output script (version 1, type 2) of threshold over the key ids, as
 *  MakeModernSigPolicy builds it; no value when that refuses the threshold or the keys. */
std::optional<CScript> MakeMlDsa87PolicyScript(uint8_t threshold, std::span<const uint256> keys);

#endif // ORRINDEL_CONSENSUS_MLDSA87_SPEND_H
