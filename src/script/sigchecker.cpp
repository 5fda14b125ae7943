/*
 * Answers the signature, lock-time and sequence questions a script asks about one input of a
 * transaction. CheckEcdsaSig and CheckSchnorrSig split off the hash type, compute a digest and
 * pass it to VerifyEcdsa or VerifySchnorr, which a subclass can override to put a cache in front.
 * Version-0 key-hash spends go through VerifyUnifiedKeyHashSpend instead and bypass those hooks.
 * Digests need the precomputed transaction data; when it is absent, the two signature checks defer
 * to HandleMissingData, while the key-hash path simply fails.
 */
#include <script/sigchecker.h>

#include <consensus/mldsa_spend.h>
#include <pubkey.h>

#include <cassert>

namespace {

/** The bits of nSequence a relative lock is made of: the type bit and the value. */
constexpr uint32_t SEQUENCE_LOCK_MASK = SEQUENCE_LOCK_VALUE_MASK | SEQUENCE_LOCK_TIME_BIT;


/** The hash type with the unified bit cleared is ALL. */
bool IsAllOrUnifiedAll(unsigned int hash_type) { return (hash_type & ~unsigned{SIGHASH_UNIFIED}) == SIGHASH_ALL; }

const CScript& EmptyScript()
{
    // Built once on first use, which is thread-safe for a local static; the returned reference
    // stays valid until program exit.
    static const CScript empty;
    return empty;
}

} // namespace

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                        const uint256& sighash) const
{
    // The uncached check. Callers pass the signature without its hash-type byte, and an override
    // must return the same answer for the same three inputs.
    return pubkey.VerifyEcdsa(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorr(std::span<const unsigned char> sig,
                                                          const XOnlyPublicKey& pubkey, const uint256& sighash) const
{
    // Expects the 64 signature bytes alone; CheckSchnorrSig removes a 65th byte first.
    return pubkey.VerifySchnorr(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckEcdsaSig(std::span<const unsigned char> sig_in,
                                                          std::span<const unsigned char> pubkey_in,
                                                          const CScript& script_code, SigVersion sigversion,
                                                          bool unified) const
{
    const CPubKey pubkey{pubkey_in};
    if (!pubkey.IsValid()) return false;
    // Must come before back() and the size() - 1 below, neither of which is valid on an empty
    // span.
    if (sig_in.empty()) return false;
    const unsigned int hash_type = sig_in.back();
    const std::span<const unsigned char> sig = sig_in.first(sig_in.size() - 1);
    // In this mode 0x01 and 0x21 pass, while 0x81 fails because only the unified bit is ignored in
    // the comparison.
    if (m_sighash_all_only && !IsAllOrUnifiedAll(hash_type)) return false;
    // A negative amount counts as not supplied, so the missing-data policy decides the result
    // rather than the signature.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0) return HandleMissingData(m_missing_data);
    // Only the unified digest exists for ECDSA verification; the legacy and witness-v0 digests are for signers of
    // old transactions.
    if (!unified || !(hash_type & SIGHASH_UNIFIED)) return false;
    if (!txdata) return HandleMissingData(m_missing_data);
    uint256 sighash;
    // The digest receives the full hash-type value, unified bit included, so 0x21 and 0x01 are not
    // interchangeable here.
    if (!UnifiedSignatureHash(sighash, EmptyScript(), *txTo, nIn, int32_t(hash_type), sigversion, *txdata, nullptr,
                              m_missing_data)) {
        return false;
    }
    // Goes through the overridable hook, so a caching subclass sees the finished digest and the
    // bare DER bytes.
    return VerifyEcdsa(sig, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSig(std::span<const unsigned char> sig_in,
                                                            std::span<const unsigned char> pubkey_in,
                                                            SigVersion sigversion, ScriptExecData& execdata,
                                                            ScriptError* serror, bool unified) const
{
    // These are duties of the caller, not script errors. EvalTapscriptChecksig meets them by
    // passing TAPSCRIPT and only 32-byte keys.
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    assert(pubkey_in.size() == 32);
    // 64 bytes mean the default hash type is implied; a 65th byte states the type explicitly.
    if (sig_in.size() != 64 && sig_in.size() != 65) return SetScriptError(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);
    const XOnlyPublicKey pubkey{pubkey_in};
    uint8_t hash_type = SIGHASH_DEFAULT;
    std::span<const unsigned char> sig = sig_in;
    if (sig_in.size() == 65) {
        hash_type = sig_in.back();
        sig = sig_in.first(64);
        // Applies to explicit types only, so a 64-byte signature passes this restriction. An
        // explicit 0x00 is refused in both branches, though with different error codes.
        if (m_sighash_all_only) {
            if (!IsAllOrUnifiedAll(hash_type)) return SetScriptError(serror, SCRIPT_ERR_SIG_HASHTYPE);
        } else if (hash_type == SIGHASH_DEFAULT) {
            // An explicit default type would give a second encoding of the same signature.
            return SetScriptError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        }
    }
    // Returns without setting serror, unlike the failures around it.
    if (!txdata) return HandleMissingData(m_missing_data);
    uint256 sighash;
    // The unified digest needs both the caller's consent and bit 0x20 in the hash type. A 64-byte
    // signature has type 0 and therefore takes the taproot digest even when unified is true.
    const bool digest_ok =
        unified && (hash_type & SIGHASH_UNIFIED)
            ? UnifiedSignatureHash(sighash, EmptyScript(), *txTo, nIn, hash_type, sigversion, *txdata, &execdata,
                                   m_missing_data)
            : TaprootSignatureHash(sighash, execdata, *txTo, nIn, hash_type, sigversion, *txdata, m_missing_data);
    // A digest that cannot be formed is reported as a hash-type error, distinct from the plain
    // mismatch below.
    if (!digest_ok) return SetScriptError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    if (!VerifySchnorr(sig, pubkey, sighash)) return SetScriptError(serror, SCRIPT_ERR_SCHNORR_SIG);
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTimeRule(const ScriptNumber& lock_time) const
{
    // Widened to signed 64 bits so that comparing with a script number neither wraps nor changes
    // sign.
    const int64_t tx_lock_time = int64_t{txTo->nLockTime};
    constexpr int64_t threshold = LOCKTIME_THRESHOLD;
    // Heights and times cannot be compared with each other.
    if (!((tx_lock_time < threshold && lock_time < threshold) || (tx_lock_time >= threshold && lock_time >= threshold))) {
        return false;
    }
    // The script's value is a minimum: with nLockTime 800 and both values below the threshold, 800
    // passes and 801 fails.
    if (lock_time > tx_lock_time) return false;
    // A final input would let the transaction in regardless of its lock time.
    if (txTo->vin[nIn].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequenceRule(const ScriptNumber& sequence) const
{
    const int64_t tx_sequence = int64_t{txTo->vin[nIn].nSequence};
    // Relative locks carry meaning only from transaction version 2 on, as BIP 68 defines.
    if (uint32_t{txTo->version} < 2) return false;
    // An input that opts out of relative locking cannot satisfy a script that demands it.
    if (tx_sequence & SEQUENCE_LOCK_DISABLE_BIT) return false;
    const int64_t masked_tx = tx_sequence & SEQUENCE_LOCK_MASK;
    // Both sides are reduced to the type bit and the value, so other bits in either number cannot
    // affect the comparison.
    const int64_t masked_script = sequence.GetInt64() & SEQUENCE_LOCK_MASK;
    constexpr int64_t time_bit = SEQUENCE_LOCK_TIME_BIT;
    // Both must use the same unit. The type bit lies above the value bits, so comparing with it
    // shows which unit a number is in.
    if (!((masked_tx < time_bit && masked_script < time_bit) || (masked_tx >= time_bit && masked_script >= time_bit))) {
        return false;
    }
    // With both in blocks, an input sequence of 10 satisfies a demand for 8 or 10 but not 11.
    return masked_script <= masked_tx;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckModernSpend(std::span<const unsigned char> program,
                                                             const WitnessElements& witness, uint32_t flags) const
{
    // Missing data is a plain failure here, whatever m_missing_data says.
    if (!txTo || !txdata) return false;
    CScript program_script;
    // Rebuilds the output script from the bare program, because VerifyUnifiedKeyHashSpend matches
    // the version and program from a script.
    program_script.AppendOpcode(OP_0).PushData(program);
    return VerifyUnifiedKeyHashSpend(EmptyScript(), program_script, witness, *txTo, nIn, *txdata);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::ModernSighash(uint256& hash_out) const
{
    if (!txTo || !txdata) return false;
    // The hash type is fixed at 0x01 | 0x20 = 0x21, the same one VerifyUnifiedKeyHashSpend uses,
    // so both produce the digest for the same kind of spend.
    return UnifiedSignatureHash(hash_out, EmptyScript(), *txTo, nIn, SIGHASH_ALL | SIGHASH_UNIFIED,
                                SigVersion::WITNESS_V0, *txdata, nullptr, m_missing_data);
}

template <class T>
bool VerifyUnifiedKeyHashSpend(const CScript& script_code, const CScript& program_script,
                               const WitnessElements& witness, const T& tx, unsigned int n_in,
                               const PrecomputedTransactionData& txdata)
{
    int version;
    std::vector<unsigned char> program;
    // The order matters: version has no initial value and may be read only once the match has
    // succeeded.
    if (!program_script.MatchWitnessProgram(version, program) || version != 0) return false;
    uint256 sighash;
    // Asks for failure on missing data, since this free function has no checker whose policy it
    // could follow.
    if (!UnifiedSignatureHash(sighash, EmptyScript(), tx, n_in, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                              txdata, nullptr, MissingDataBehavior::Fail)) {
        return false;
    }
    // Only 20-byte key-hash programs are accepted; a 32-byte version-0 program returns false.
    if (program.size() != uint160::size()) return false;
    return VerifyUnifiedP2WPKHWitness(program, witness, sighash);
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. Another transaction type needs its own line.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
// A free function template is not covered by the class instantiations and needs its own for each
// transaction type.
template bool VerifyUnifiedKeyHashSpend(const CScript&, const CScript&, const WitnessElements&, const CTransaction&,
                                        unsigned int, const PrecomputedTransactionData&);
template bool VerifyUnifiedKeyHashSpend(const CScript&, const CScript&, const WitnessElements&,
                                        const CMutableTransaction&, unsigned int, const PrecomputedTransactionData&);
