#ifndef ORRINDEL_CONSENSUS_MLDSA_SPEND_H
#define ORRINDEL_CONSENSUS_MLDSA_SPEND_H

#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/** What the ML-DSA-44 and ML-DSA-87 spend units share: the parameter-set traits, the key-pair
 *  record, the witness types, and one implementation of every spend operation, instantiated for
 *  both sets. consensus/mldsa44_spend.h and consensus/mldsa87_spend.h give the operations their
 *  names. Everything here is stateless (apart from the per-thread seed slot used inside key
 *  generation) and may run on any thread. */

/** The context string every ML-DSA signature of the system is made and verified with. */
constexpr std::string_view MLDSA_CONTEXT{"Orrindel"};
constexpr size_t MLDSA_SEED_SIZE = 32;
constexpr size_t MLDSA_KEY_ID_SIZE = 32;
constexpr size_t MLDSA_MAX_POLICY_KEYS = 12;

namespace Consensus {
/** Parameter-set traits: sizes, the kind number of output scripts and the key-id tag. */
struct MlDsa44Kind {
    static constexpr uint8_t KIND = 1;
    static constexpr size_t PUBLIC_KEY_SIZE = 1312;
    static constexpr size_t SECRET_KEY_SIZE = 2560;
    static constexpr size_t SIGNATURE_SIZE = 2420;
    static constexpr size_t KEY_SIG_PAIR_SIZE = PUBLIC_KEY_SIZE + SIGNATURE_SIZE; // 3732
    static constexpr std::string_view KEY_TAG{"VXR-MLDSA44-KEY"};
};
struct MlDsa87Kind {
    static constexpr uint8_t KIND = 2;
    static constexpr size_t PUBLIC_KEY_SIZE = 2592;
    static constexpr size_t SECRET_KEY_SIZE = 4896;
    static constexpr size_t SIGNATURE_SIZE = 4627;
    static constexpr size_t KEY_SIG_PAIR_SIZE = PUBLIC_KEY_SIZE + SIGNATURE_SIZE; // 7219
    static constexpr std::string_view KEY_TAG{"VXR-MLDSA87-KEY"};
};
} // namespace Consensus

/** Witness stack of an input: its elements, bottom first. */
using MlDsaWitnessStack = std::vector<std::vector<unsigned char>>;

/** The shapes an ML-DSA spend witness can have. */
enum class ModernSigWitnessShape : uint8_t {
    SingleKey = 0, //!< exactly [public key, signature] of the exact sizes
    Policy = 1,    //!< 1 to 12 elements, each empty or public key followed by signature
    Invalid = 2,   //!< anything else
};
using MlDsaWitnessShape = ModernSigWitnessShape;

/** One parsed element of a policy witness. */
struct PolicyWitnessSlot {
    uint256 m_key_id;                       //!< key id of m_public_key; zero when absent
    bool m_present{false};                  //!< the element was non-empty
    std::vector<unsigned char> m_public_key; //!< empty when absent
    std::vector<unsigned char> m_signature;  //!< empty when absent
};

struct PolicyWitness {
    std::vector<PolicyWitnessSlot> m_slots; //!< in element order
    bool m_valid{false};
};

/** A key pair: the public key immediately followed by the secret key. Holds a secret, so it is
 *  not copyable and wipes itself when destroyed. */
template <class Kind>
class MlDsaKeyPair
{
public:
    static constexpr size_t SIZE = Kind::PUBLIC_KEY_SIZE + Kind::SECRET_KEY_SIZE;

    MlDsaKeyPair() = default;
    MlDsaKeyPair(const MlDsaKeyPair&) = delete;
    MlDsaKeyPair& operator=(const MlDsaKeyPair&) = delete;
    ~MlDsaKeyPair();

    std::span<uint8_t, SIZE> Bytes() { return m_bytes; }
    std::span<const uint8_t, Kind::PUBLIC_KEY_SIZE> PublicKey() const { return std::span(m_bytes).template first<Kind::PUBLIC_KEY_SIZE>(); }
    std::span<const uint8_t, Kind::SECRET_KEY_SIZE> SecretKey() const { return std::span(m_bytes).template last<Kind::SECRET_KEY_SIZE>(); }
    std::span<uint8_t, Kind::SECRET_KEY_SIZE> SecretKey() { return std::span(m_bytes).template last<Kind::SECRET_KEY_SIZE>(); }

private:
    std::array<uint8_t, SIZE> m_bytes{};
};

/** The spend operations of one parameter set; see the named wrappers for the contracts. */
template <class Kind>
struct MlDsaSpend {
    static bool KeyFromSeed(std::span<const uint8_t> seed, MlDsaKeyPair<Kind>& out);
    static bool Sign(const MlDsaKeyPair<Kind>& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig);
    static bool Verify(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg);
    static std::optional<uint256> KeyId(std::span<const uint8_t> pubkey);
    static bool VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);
    static bool VerifyPolicySpend(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg);
    static ModernSigWitnessShape Classify(const MlDsaWitnessStack& elements);
    static PolicyWitness ParsePolicy(const MlDsaWitnessStack& elements);
    static std::optional<MlDsaWitnessStack> CombinePolicy(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg);
};

extern template class MlDsaKeyPair<Consensus::MlDsa44Kind>;
extern template class MlDsaKeyPair<Consensus::MlDsa87Kind>;
extern template struct MlDsaSpend<Consensus::MlDsa44Kind>;
extern template struct MlDsaSpend<Consensus::MlDsa87Kind>;

/** True for exactly two elements where the second is 33 bytes and the first is 9 to 73 bytes
 *  long and ends with the hash type 0x21 (ALL|UNIFIED): the shape of a unified key-hash spend.
 *  Checks the shape only, no key or signature. */
bool IsUnifiedP2WPKHWitness(const MlDsaWitnessStack& witness);

/** The unified key-hash spend: the shape above, msg exactly 32 bytes, a fully valid compressed
 *  key whose Hash160 is key_hash (20 bytes), a signature that passes the strict encoding rules
 *  with the unified hash-type bit allowed (low S not demanded), and a valid ECDSA signature (its
 *  hash-type byte removed) over msg. */
bool VerifyUnifiedP2WPKHWitness(std::span<const uint8_t> key_hash, const MlDsaWitnessStack& witness,
                                std::span<const uint8_t> msg);

#endif // ORRINDEL_CONSENSUS_MLDSA_SPEND_H
