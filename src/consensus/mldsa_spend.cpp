/*
 * Makes and checks ML-DSA spends for both parameter sets, and checks the ECDSA key-hash spend. The
 * spend checks tie a witness to its output by hashing the public key it carries; the signature is
 * verified only after that hash matches. ParsePolicy judges form alone and feeds both Classify and
 * CombinePolicy, so a witness classified as a policy can still fail VerifyPolicySpend. Key
 * generation takes its seed through a per-thread slot, which KeyFromSeed sets before the core call
 * and clears after it.
 */
#include <consensus/mldsa_spend.h>

#include <consensus/mldsa_key_id_batch.h>
#include <crypto/blake2b.h>
#include <crypto/cleanse.h>
#include <crypto/mldsa.h>
#include <crypto/mldsa_random.h>
#include <pubkey.h>
#include <script/sig_encoding.h>

#include <algorithm>
#include <cstring>

using Consensus::MlDsa44Kind;
using Consensus::MlDsa87Kind;

namespace {

const uint8_t* ContextBytes() { return reinterpret_cast<const uint8_t*>(MLDSA_CONTEXT.data()); }

template <class Kind>
int CoreKeyPair(uint8_t* pk, uint8_t* sk)
{
    // Decided at compile time. A kind other than ML-DSA-44 lands in the ML-DSA-87 branch, so a
    // third set would need its own branch in all three wrappers.
    if constexpr (Kind::KIND == MlDsa44Kind::KIND) return MlDsa44CoreKeyPair(pk, sk);
    else return MlDsa87CoreKeyPair(pk, sk);
}

template <class Kind>
int CoreSignature(uint8_t* sig, size_t* siglen, std::span<const uint8_t> msg, const uint8_t* sk)
{
    if constexpr (Kind::KIND == MlDsa44Kind::KIND) return MlDsa44CoreSignature(sig, siglen, msg.data(), msg.size(), ContextBytes(), MLDSA_CONTEXT.size(), sk);
    else return MlDsa87CoreSignature(sig, siglen, msg.data(), msg.size(), ContextBytes(), MLDSA_CONTEXT.size(), sk);
}

template <class Kind>
int CoreVerify(std::span<const uint8_t> sig, std::span<const uint8_t> msg, const uint8_t* pk)
{
    if constexpr (Kind::KIND == MlDsa44Kind::KIND) return MlDsa44CoreVerify(sig.data(), sig.size(), msg.data(), msg.size(), ContextBytes(), MLDSA_CONTEXT.size(), pk);
    else return MlDsa87CoreVerify(sig.data(), sig.size(), msg.data(), msg.size(), ContextBytes(), MLDSA_CONTEXT.size(), pk);
}

// The core routines get bare pointers to keys, so these sizes must agree with theirs to keep
// access within the buffers; a mismatch stops the build.
static_assert(MlDsa44Kind::PUBLIC_KEY_SIZE == MLDSA44_PUBLIC_KEY_BYTES && MlDsa44Kind::SECRET_KEY_SIZE == MLDSA44_SECRET_KEY_BYTES &&
              MlDsa44Kind::SIGNATURE_SIZE == MLDSA44_SIGNATURE_BYTES);
static_assert(MlDsa87Kind::PUBLIC_KEY_SIZE == MLDSA87_PUBLIC_KEY_BYTES && MlDsa87Kind::SECRET_KEY_SIZE == MLDSA87_SECRET_KEY_BYTES &&
              MlDsa87Kind::SIGNATURE_SIZE == MLDSA87_SIGNATURE_BYTES);

} // namespace

template <class Kind>
MlDsaKeyPair<Kind>::~MlDsaKeyPair()
{
    CleanseMemory(m_bytes.data(), m_bytes.size());
}

template <class Kind>
bool MlDsaSpend<Kind>::KeyFromSeed(std::span<const uint8_t> seed, MlDsaKeyPair<Kind>& out)
{
    if (seed.size() != MLDSA_SEED_SIZE) return false;
    // The core writes straight into out, the secret key starting at byte 1312 for ML-DSA-44, so
    // after a false result out must not be used as a key.
    auto bytes = out.Bytes();
    MlDsaSetSeed(seed.data(), seed.size());
    const int ret = CoreKeyPair<Kind>(bytes.data(), bytes.data() + Kind::PUBLIC_KEY_SIZE);
    // Read before the slot is cleared: a leftover means that key generation did not draw the whole
    // seed, and such a key is refused even when the core reports success.
    const size_t remaining = MlDsaSeedRemaining();
    // Done on failure too, so that the seed does not stay set for later work on this thread.
    MlDsaSetSeed(nullptr, 0);
    return ret == 0 && remaining == 0;
}

template <class Kind>
bool MlDsaSpend<Kind>::Sign(const MlDsaKeyPair<Kind>& kp, std::span<const uint8_t> msg, std::span<uint8_t> sig)
{
    // The core gets only a pointer to the output, so the size is settled first; the length it
    // reports must match too, since Verify accepts no other.
    if (sig.size() != Kind::SIGNATURE_SIZE) return false;
    size_t siglen = 0;
    return CoreSignature<Kind>(sig.data(), &siglen, msg, kp.SecretKey().data()) == 0 && siglen == Kind::SIGNATURE_SIZE;
}

template <class Kind>
bool MlDsaSpend<Kind>::Verify(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg)
{
    if (pubkey.size() != Kind::PUBLIC_KEY_SIZE || sig.size() != Kind::SIGNATURE_SIZE) return false;
    return CoreVerify<Kind>(sig, msg, pubkey.data()) == 0;
}

// The tag differs between the sets and so separates their identifiers. The hashed buffer is 1 + 15
// + 1312 = 1328 bytes for ML-DSA-44 and 1 + 15 + 2592 = 2608 for ML-DSA-87. The copy into it
// relies on the size check.
template <class Kind>
std::optional<uint256> MlDsaSpend<Kind>::KeyId(std::span<const uint8_t> pubkey)
{
    if (pubkey.size() != Kind::PUBLIC_KEY_SIZE) return std::nullopt;
    // A key hashed ahead in a batch on this thread (a block's keys, four at a time) has its identifier ready.
    if (const std::optional<uint256> known{MlDsaKeyIdBatch::Find(pubkey)}) return known;
    // BLAKE2b-256 of: tag length byte, tag, public key.
    std::array<uint8_t, 1 + Kind::KEY_TAG.size() + Kind::PUBLIC_KEY_SIZE> buf;
    buf[0] = uint8_t(Kind::KEY_TAG.size());
    std::memcpy(buf.data() + 1, Kind::KEY_TAG.data(), Kind::KEY_TAG.size());
    std::memcpy(buf.data() + 1 + Kind::KEY_TAG.size(), pubkey.data(), pubkey.size());
    uint256 id;
    if (blake2b_nokey(id.begin(), MLDSA_KEY_ID_SIZE, buf.data(), buf.size()) != 0) return std::nullopt;
    return id;
}

template <class Kind>
bool MlDsaSpend<Kind>::VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg)
{
    if (elements.size() != 2) return false;
    const auto& pubkey = elements[0];
    const auto& sig = elements[1];
    if (pubkey.size() != Kind::PUBLIC_KEY_SIZE || sig.size() != Kind::SIGNATURE_SIZE) return false;
    const std::optional<uint256> id = KeyId(pubkey);
    if (!id || *id != program) return false;
    return Verify(pubkey, sig, msg);
}

template <class Kind>
bool MlDsaSpend<Kind>::VerifyPolicySpend(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg)
{
    const size_t n = keys.size();
    if (n < 1 || n > MLDSA_MAX_POLICY_KEYS || threshold < 1 || threshold > n || elements.size() != n) return false;
    // Strictly ascending order also rules out duplicates, so one key cannot be counted for two
    // places.
    for (size_t k = 1; k < n; ++k) {
        if (!(keys[k - 1] < keys[k])) return false;
    }
    size_t count = 0;
    // Element k can only be signed by key k. With three keys and threshold 2, [pair, empty, pair]
    // counts 2 and passes, while [pair, empty, empty] counts 1 and fails. One bad signature fails
    // the whole witness.
    for (size_t k = 0; k < n; ++k) {
        const auto& element = elements[k];
        if (element.empty()) continue; // key k does not sign
        if (element.size() != Kind::KEY_SIG_PAIR_SIZE) return false;
        const std::span<const uint8_t> pubkey = std::span(element).first(Kind::PUBLIC_KEY_SIZE);
        const std::optional<uint256> id = KeyId(pubkey);
        if (!id || *id != keys[k]) return false;
        if (!Verify(pubkey, std::span(element).subspan(Kind::PUBLIC_KEY_SIZE), msg)) return false;
        ++count;
    }
    // Exactly m signers: a surplus valid signature fails too, so a witness has one valid form.
    return count == threshold;
}

// Splits the elements into slots and computes key ids, but checks no signature, threshold or key
// order. A wrongly sized element returns early with m_valid still false and the slots read so far,
// so m_valid must be tested before m_slots is used. A stack of up to 12 empty elements is valid.
template <class Kind>
PolicyWitness MlDsaSpend<Kind>::ParsePolicy(const MlDsaWitnessStack& elements)
{
    PolicyWitness out;
    for (const auto& element : elements) {
        PolicyWitnessSlot slot;
        if (!element.empty()) {
            if (element.size() != Kind::KEY_SIG_PAIR_SIZE) return out;
            const auto split = element.begin() + Kind::PUBLIC_KEY_SIZE;
            const std::optional<uint256> id = KeyId(std::span(element).first(Kind::PUBLIC_KEY_SIZE));
            if (!id) return out;
            slot.m_key_id = *id;
            slot.m_present = true;
            slot.m_public_key.assign(element.begin(), split);
            slot.m_signature.assign(split, element.end());
        }
        out.m_slots.push_back(std::move(slot));
    }
    out.m_valid = !out.m_slots.empty() && out.m_slots.size() <= MLDSA_MAX_POLICY_KEYS;
    return out;
}

template <class Kind>
ModernSigWitnessShape MlDsaSpend<Kind>::Classify(const MlDsaWitnessStack& elements)
{
    // Cannot be confused with a two-slot policy: for ML-DSA-44 these elements are 1312 and 2420
    // bytes, while a policy element is empty or 3732.
    if (elements.size() == 2 && elements[0].size() == Kind::PUBLIC_KEY_SIZE && elements[1].size() == Kind::SIGNATURE_SIZE) {
        return ModernSigWitnessShape::SingleKey;
    }
    return ParsePolicy(elements).m_valid ? ModernSigWitnessShape::Policy : ModernSigWitnessShape::Invalid;
}

// Merges partly signed copies of one policy witness slot by slot: [A, empty, empty] and [empty,
// empty, C] become [A, empty, C]. The threshold and key list are not known here, so the result may
// still have too few or too many signers for VerifyPolicySpend.
template <class Kind>
std::optional<MlDsaWitnessStack> MlDsaSpend<Kind>::CombinePolicy(const std::vector<MlDsaWitnessStack>& stacks, std::span<const uint8_t> msg)
{
    if (msg.size() != 32 || stacks.empty()) return std::nullopt;
    std::vector<PolicyWitnessSlot> result;
    for (size_t s = 0; s < stacks.size(); ++s) {
        PolicyWitness parsed = ParsePolicy(stacks[s]);
        if (!parsed.m_valid) return std::nullopt;
        for (const PolicyWitnessSlot& slot : parsed.m_slots) {
            // Every signature is verified before its stack is merged, so a bad one refuses the
            // whole merge instead of taking a slot.
            if (slot.m_present && !Verify(slot.m_public_key, slot.m_signature, msg)) return std::nullopt;
        }
        if (s == 0) {
            result = std::move(parsed.m_slots);
            continue;
        }
        if (parsed.m_slots.size() != result.size()) return std::nullopt;
        for (size_t i = 0; i < result.size(); ++i) {
            PolicyWitnessSlot& have = result[i];
            PolicyWitnessSlot& add = parsed.m_slots[i];
            // When both stacks fill a slot, the key ids must agree and the earlier signature is
            // kept; two different valid signatures by one key are no conflict.
            if (have.m_present && add.m_present && have.m_key_id != add.m_key_id) return std::nullopt;
            if (!have.m_present && add.m_present) have = std::move(add);
        }
    }
    MlDsaWitnessStack out;
    out.reserve(result.size());
    for (const PolicyWitnessSlot& slot : result) {
        std::vector<unsigned char> element;
        // An absent slot still yields an empty element, which keeps later pairs at the position of
        // their key.
        if (slot.m_present) {
            element = slot.m_public_key;
            element.insert(element.end(), slot.m_signature.begin(), slot.m_signature.end());
        }
        out.push_back(std::move(element));
    }
    return out;
}

template class MlDsaKeyPair<MlDsa44Kind>;
template class MlDsaKeyPair<MlDsa87Kind>;
template struct MlDsaSpend<MlDsa44Kind>;
template struct MlDsaSpend<MlDsa87Kind>;

bool IsUnifiedP2WPKHWitness(const MlDsaWitnessStack& witness)
{
    if (witness.size() != 2) return false;
    const auto& sig = witness[0];
    // The size tests stand before back(), which is undefined on an empty vector.
    return witness[1].size() == 33 && sig.size() >= 9 && sig.size() <= 73 && sig.back() == 0x21;
}

bool VerifyUnifiedP2WPKHWitness(std::span<const uint8_t> key_hash, const MlDsaWitnessStack& witness,
                                std::span<const uint8_t> msg)
{
    // The shape test guarantees the two elements indexed below and a signature long enough to lose
    // its last byte.
    if (!IsUnifiedP2WPKHWitness(witness) || msg.size() != uint256::size() || key_hash.size() != uint160::size()) {
        return false;
    }
    const auto& sig = witness[0];
    const CPubKey pubkey{witness[1]};
    // The key must be a curve point; the verification below parses it and refuses one that is not, so a separate
    // parse here would only cost a second square root per input.
    if (!pubkey.IsCompressed()) return false;
    const CKeyID id = pubkey.GetID();
    if (!std::equal(key_hash.begin(), key_hash.end(), id.begin())) return false;
    // Strict DER with a defined hash type, the unified bit permitted.
    constexpr uint32_t UNIFIED_SIG_FLAGS = SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_HARDFORK;
    // STRICTENC and DERSIG give 0x6 and the hard-fork bit 0x400000; a changed flag value stops the
    // build instead of silently changing which signatures pass.
    static_assert(UNIFIED_SIG_FLAGS == 0x400006);
    if (!CheckSignatureEncodingRules(sig, UNIFIED_SIG_FLAGS, nullptr)) return false;
    uint256 digest;
    std::copy(msg.begin(), msg.end(), digest.begin());
    return pubkey.VerifyEcdsa(digest, std::span(sig).first(sig.size() - 1));
}
