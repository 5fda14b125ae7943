// ML-DSA-44 and ML-DSA-87 public keys and signatures as spend witnesses carry them: decoding and verification of
// any bytes, and of a real key's signature with a few bytes changed. A real signature verifies; one with any byte
// of the key, the signature or the message changed does not, and nothing reads outside its buffers. The witness
// forms (single key, policy) are classified, parsed and verified from the same material.

#include <fuzz.h>
#include <fuzz_input.h>

#include <consensus/mldsa_spend.h>
#include <uint256.h>

#include <array>
#include <cassert>
#include <memory>
#include <vector>

namespace {

template <class Kind>
struct MlDsaFuzzMaterial {
    MlDsaKeyPair<Kind> key;
    std::vector<uint8_t> message;
    std::vector<uint8_t> signature;
};

template <class Kind>
MlDsaFuzzMaterial<Kind>& MlDsaMaterial()
{
    static MlDsaFuzzMaterial<Kind> material;
    return material;
}

template <class Kind>
void MlDsaMaterialSetUp()
{
    auto& m = MlDsaMaterial<Kind>();
    const std::array<uint8_t, 32> seed{0x5e, 0xed};
    assert(MlDsaSpend<Kind>::KeyFromSeed(seed, m.key));
    m.message.assign(32, 0x4d);
    m.signature.resize(Kind::SIGNATURE_SIZE);
    assert(MlDsaSpend<Kind>::Sign(m.key, m.message, m.signature));
}

void MlDsaSetUp()
{
    MlDsaMaterialSetUp<Consensus::MlDsa44Kind>();
    MlDsaMaterialSetUp<Consensus::MlDsa87Kind>();
}

/** The real bytes with up to four of them changed, or bytes of the input (of a length near the real one). */
std::vector<uint8_t> MlDsaFuzzBytes(fuzz::FuzzInput& input, std::span<const uint8_t> real, bool& changed)
{
    std::vector<uint8_t> out(real.begin(), real.end());
    changed = false;
    switch (input.Integral<uint8_t>() % 4) {
    case 0:
        return out;
    case 1:
    case 2:
        for (int i = 0, n = 1 + input.Integral<uint8_t>() % 4; i < n && !out.empty(); ++i) {
            const size_t pos = input.Index(out.size());
            const uint8_t mask = input.Integral<uint8_t>() | 1;
            out[pos] ^= mask;
        }
        changed = out != std::vector<uint8_t>(real.begin(), real.end());
        return out;
    default: {
        const int delta = input.IntegralInRange<int>(-2, 2);
        out.resize(size_t(int(real.size()) + delta));
        const auto raw = input.Bytes(out.size());
        std::copy(raw.begin(), raw.end(), out.begin());
        changed = out != std::vector<uint8_t>(real.begin(), real.end());
        return out;
    }
    }
}

template <class Kind>
void MlDsaFuzzOne(fuzz::FuzzInput& input)
{
    using Spend = MlDsaSpend<Kind>;
    const auto& m = MlDsaMaterial<Kind>();
    bool pk_changed, sig_changed, msg_changed;
    const auto pubkey = MlDsaFuzzBytes(input, m.key.PublicKey(), pk_changed);
    const auto signature = MlDsaFuzzBytes(input, m.signature, sig_changed);
    const auto message = MlDsaFuzzBytes(input, m.message, msg_changed);
    const bool ok = Spend::Verify(pubkey, signature, message);
    if (!pk_changed && !sig_changed && !msg_changed) assert(ok);
    // A changed signature, key or message verifying would be a forgery (or a signature malleability).
    if (sig_changed || msg_changed || pk_changed) assert(!ok);

    const auto key_id = Spend::KeyId(pubkey);
    assert(key_id.has_value() == (pubkey.size() == Kind::PUBLIC_KEY_SIZE));
    const MlDsaWitnessStack single{pubkey, signature};
    if (key_id) assert(Spend::VerifySingleSpend(*key_id, single, message) == ok);
    (void)Spend::Classify(single);

    // A policy witness: up to four slots of key and signature, some empty, against a threshold.
    MlDsaWitnessStack policy;
    std::vector<uint256> keys;
    const size_t slots = input.IntegralInRange<size_t>(1, 4);
    for (size_t i = 0; i < slots; ++i) {
        std::vector<uint8_t> element;
        if (input.Bool()) {
            element = pubkey;
            element.insert(element.end(), signature.begin(), signature.end());
        } else if (input.Bool()) {
            element = input.Bytes(64);
        }
        policy.push_back(std::move(element));
        keys.push_back(key_id.value_or(uint256{}));
    }
    const uint8_t threshold = input.IntegralInRange<uint8_t>(0, uint8_t(slots + 1));
    (void)Spend::Classify(policy);
    (void)Spend::ParsePolicy(policy);
    (void)Spend::VerifyPolicySpend(threshold, keys, policy, message);
}

} // namespace

FUZZ_TARGET_SETUP(mldsa_verify, MlDsaSetUp)
{
    fuzz::FuzzInput input{buffer};
    if (input.Bool()) {
        MlDsaFuzzOne<Consensus::MlDsa44Kind>(input);
    } else {
        MlDsaFuzzOne<Consensus::MlDsa87Kind>(input);
    }
}
