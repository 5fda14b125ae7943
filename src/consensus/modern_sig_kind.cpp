/*
 * Puts both ML-DSA parameter sets behind one run-time interface: a (version, type) pair is looked
 * up in a two-entry table, and the object found forwards to the MlDsaSpend code compiled for its
 * set. The adapters add no spend rules of their own; they turn optionals and fixed-size key
 * records into bools and vectors.
 */
#include <consensus/modern_sig_kind.h>


#include <algorithm>

namespace {

template <class Kind>
class DilithiumModernKind final : public ModernSigKind
{
    using Spend = MlDsaSpend<Kind>;

public:
    size_t PublicKeySize() const override { return Kind::PUBLIC_KEY_SIZE; }
    size_t SignatureSize() const override { return Kind::SIGNATURE_SIZE; }
    size_t KeySigPairSize() const override { return Kind::KEY_SIG_PAIR_SIZE; }
    size_t MaxPolicyKeys() const override { return MLDSA_MAX_POLICY_KEYS; }
    size_t PolicyElementSize() const override { return Kind::KEY_SIG_PAIR_SIZE; }
    size_t SeedSize() const override { return MLDSA_SEED_SIZE; }
    size_t SecretKeySize() const override { return Kind::SECRET_KEY_SIZE; }

    bool KeyId(std::span<const uint8_t> pubkey, uint256& out) const override
    {
        const std::optional<uint256> id = Spend::KeyId(pubkey);
        if (!id) return false;
        out = *id;
        return true;
    }

    bool VerifyRaw(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig, std::span<const uint8_t> msg) const override
    {
        return Spend::Verify(pubkey, sig, msg);
    }

    bool VerifySingleSpend(const uint256& program, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) const override
    {
        return Spend::VerifySingleSpend(program, elements, msg);
    }

    bool VerifyPolicySpend(uint8_t threshold, std::span<const uint256> keys, const MlDsaWitnessStack& elements, std::span<const uint8_t> msg) const override
    {
        return Spend::VerifyPolicySpend(threshold, keys, elements, msg);
    }

    bool KeyFromSeed(std::span<const uint8_t> seed, std::vector<uint8_t>& pubkey_out, std::vector<uint8_t>& seckey_out) const override
    {
        MlDsaKeyPair<Kind> kp; // zeroed work buffer, wiped when it leaves scope
        if (!Spend::KeyFromSeed(seed, kp)) return false;
        // Both vectors are assigned only after success, which keeps them unchanged on failure. The
        // secret key copied here outlives the wipe of kp.
        pubkey_out.assign(kp.PublicKey().begin(), kp.PublicKey().end());
        seckey_out.assign(kp.SecretKey().begin(), kp.SecretKey().end());
        return true;
    }

    bool Sign(std::span<const uint8_t> seckey, std::span<const uint8_t> msg, std::vector<uint8_t>& sig_out) const override
    {
        if (seckey.size() != Kind::SECRET_KEY_SIZE) return false;
        MlDsaKeyPair<Kind> kp; // the public-key part stays zero; signing reads the secret part only
        std::copy(seckey.begin(), seckey.end(), kp.SecretKey().begin());
        // Spend::Sign writes into a span and demands the exact size, so the vector is sized first;
        // it keeps that size even when signing fails.
        sig_out.resize(Kind::SIGNATURE_SIZE);
        return Spend::Sign(kp, msg, sig_out);
    }
};

const DilithiumModernKind<Consensus::MlDsa44Kind> g_mldsa44_kind;
const DilithiumModernKind<Consensus::MlDsa87Kind> g_mldsa87_kind;

} // namespace

const ModernSigKindEntry g_modern_sig_kinds[2] = {
    {1, 1, &g_mldsa44_kind},
    {1, 2, &g_mldsa87_kind},
};

const ModernSigKind* GetModernSigKind(int32_t version, int32_t type)
{
    for (const ModernSigKindEntry& entry : g_modern_sig_kinds) {
        // Widened to 64 bits because a signed -1 compared directly with an unsigned field would
        // become 4294967295; this way a negative version or type can match no entry, whatever the
        // table holds.
        if (int64_t{version} == int64_t{entry.version} && int64_t{type} == int64_t{entry.type}) return entry.kind;
    }
    return nullptr;
}
