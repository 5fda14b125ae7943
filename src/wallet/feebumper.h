#ifndef ORRINDEL_WALLET_FEEBUMPER_H
#define ORRINDEL_WALLET_FEEBUMPER_H

#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigchecker.h>

#include <cstdint>
#include <span>

namespace wallet::feebumper {

/**
 * The signatures a verification accepted, in weight units: a legacy signature counts 4 and weighs 4 per byte, a
 * witness signature counts 1 and weighs 1 per byte. Replacing every counted signature by a largest-size one adds
 * count x 72 - weight to the input's weight. Zero it before use.
 */
struct SignatureWeightTally {
    int32_t m_signature_count{0};
    int64_t m_signature_weight{0};
};

/**
 * Verifies an input's present scripts through the transaction's real checker, which decides every check, and adds
 * each ECDSA signature it accepts to a tally: the weight the input has once re-signed by whoever owns it. Both the
 * wrapped checker and the tally belong to the caller and must outlive this checker; one verification, one thread.
 */
class SignatureWeightChecker : public DeferringSignatureChecker
{
public:
    SignatureWeightChecker(const BaseSignatureChecker& checker, SignatureWeightTally& tally)
        : DeferringSignatureChecker{checker}, m_tally{tally}
    {
    }

    /** The wrapped checker's answer; an accepted signature is counted by its signature version. Throws
     *  NonFatalCheckError for an accepted ECDSA check under a taproot version, which no script can ask for. */
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override;
    /** The wrapped checker's answer; a 20-byte program with two witness elements also counts the first one when
     *  the wrapped checker accepts it as a witness ECDSA signature under the second. */
    bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                          uint32_t flags) const override;

private:
    SignatureWeightTally& m_tally;
};

} // namespace wallet::feebumper

#endif // ORRINDEL_WALLET_FEEBUMPER_H
