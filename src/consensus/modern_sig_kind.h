#ifndef ORRINDEL_CONSENSUS_MODERN_SIG_KIND_H
#define ORRINDEL_CONSENSUS_MODERN_SIG_KIND_H

#include <consensus/mldsa_spend.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** A post-quantum signature kind: one ML-DSA parameter set as the script system sees it. Output
 *  scripts name a kind by (version, type); GetModernSigKind finds it. The kinds are stateless
 *  constant singletons that live for the whole program; every method is reentrant and may be
 *  called from any number of threads at once. Every signature is made and verified with the
 *  context string "Orrindel". Out vectors are resized by the operation. */
class ModernSigKind
{
public:
    virtual ~ModernSigKind() = default;
    virtual size_t PublicKeySize() const = 0;
    virtual size_t SignatureSize() const = 0;
    /** Public key followed by signature. */
    virtual size_t KeySigPairSize() const = 0;
    virtual size_t MaxPolicyKeys() const = 0;
    /** One policy witness element; also the largest witness element the kind accepts. */
    virtual size_t PolicyElementSize() const = 0;
    /** The 32-byte key id of a public key; false (out unchanged) for a key of the wrong size. */
    virtual bool KeyId(std::span<const uint8_t> pubkey, uint256& out) const = 0;
    /** False unless the sizes are exact; else FIPS 204 verification over msg (any length). */
    virtual bool VerifyRaw(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg) const = 0;
    /** Exactly [public key, signature], key id equal to program, signature valid. */
    virtual bool VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) const = 0;
    /** m-of-n: keys strictly ascending, one element per key, exactly m valid non-empty elements. */
    virtual bool VerifyPolicySpend(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) const = 0;
    virtual size_t SeedSize() const = 0;
    virtual size_t SecretKeySize() const = 0;
    /** Deterministic key pair from exactly SeedSize bytes; false with both outs unchanged on failure.
     *  The caller owns and wipes the secret key it receives. */
    virtual bool KeyFromSeed(std::span<const uint8_t> seed, std::vector<uint8_t>& pubkey_out, std::vector<uint8_t>& seckey_out) const = 0;
    /** False, out unchanged, unless the secret key has exactly SecretKeySize bytes. Otherwise out
     *  is resized to SignatureSize and the result says whether a signature was produced. */
    virtual bool Sign(std::span<const uint8_t> seckey, std::span<const uint8_t> msg, std::vector<uint8_t>& sig_out) const = 0;
};

struct ModernSigKindEntry {
    uint32_t version;
    uint32_t type;
    const ModernSigKind* kind;
};

/** The known kinds: {1, 1, ML-DSA-44}, {1, 2, ML-DSA-87}, in this order. */
extern const ModernSigKindEntry g_modern_sig_kinds[2];

/** The kind of a (version, type) pair, or nullptr when there is none. */
const ModernSigKind* GetModernSigKind(int32_t version, int32_t type);

#endif // ORRINDEL_CONSENSUS_MODERN_SIG_KIND_H
