// Measuring the signatures of inputs the wallet cannot sign itself, so that a replacement can budget their weight.

#include <wallet/feebumper.h>

#include <consensus/tx_verify.h>
#include <util/check.h>

namespace wallet::feebumper {

bool SignatureWeightChecker::CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                           const CScript& script_code, SigVersion sigversion, bool unified) const
{
    const bool accepted{m_checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, unified)};
    if (!accepted) return false;
    const auto size{static_cast<int64_t>(sig.size())};
    switch (sigversion) {
    case SigVersion::BASE:
        m_tally.m_signature_count += static_cast<int32_t>(WITNESS_SCALE_FACTOR);
        m_tally.m_signature_weight += WITNESS_SCALE_FACTOR * size;
        break;
    case SigVersion::WITNESS_V0:
        m_tally.m_signature_count += 1;
        m_tally.m_signature_weight += size;
        break;
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        // Taproot signatures are Schnorr signatures: an ECDSA check under these versions is a broken caller.
        CHECK_NONFATAL(sigversion != SigVersion::TAPROOT && sigversion != SigVersion::TAPSCRIPT);
        break;
    }
    return true;
}

bool SignatureWeightChecker::CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                                              uint32_t flags) const
{
    // The wrapped checker decides a key-hash spend in one call without showing its signature check; repeat that
    // check through this checker so that the signature is counted. ECDSA verifies only over the unified digest.
    if (program.size() == 20 && witness.size() == 2) {
        CheckEcdsaSig(witness[0], witness[1], CScript{}, SigVersion::WITNESS_V0, /*unified=*/true);
    }
    return m_checker.CheckModernSpend(program, witness, flags);
}

} // namespace wallet::feebumper
