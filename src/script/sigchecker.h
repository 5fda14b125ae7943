#ifndef ORRINDEL_SCRIPT_SIGCHECKER_H
#define ORRINDEL_SCRIPT_SIGCHECKER_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/script_flags.h>
#include <script/sighash.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

class CPubKey;
class XOnlyPublicKey;

/** A witness stack as the checkers see it: its elements, bottom first. */
using WitnessElements = std::vector<std::vector<unsigned char>>;

/**
 * What the script interpreter asks of the transaction it runs for: signature checks, lock-time and sequence
 * comparisons, the verdict on a version-0 witness program, and the signature hash that ML-DSA spends sign. A
 * checker is bound to one input by its creator. This base answers false to everything, which is what a script
 * run without a transaction (policy probes, signing dry runs) needs. Implementations are used by one thread at a
 * time; the objects they point to must outlive them.
 */
class BaseSignatureChecker
{
public:
    /**
     * ECDSA: sig is the DER signature followed by its hash-type byte. unified is whether SCRIPT_VERIFY_HARDFORK is
     * in force; only the unified digest (hash-type bit 0x20) verifies. Sets no error code.
     */
    virtual bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               const CScript& script_code, SigVersion sigversion, bool unified) const
    {
        return false;
    }

    /**
     * BIP 340 signature (64 bytes, or 65 with a hash type) under a 32-byte key, for TAPROOT or TAPSCRIPT. On false
     * *serror (when given) holds SCHNORR_SIG_SIZE, SCHNORR_SIG_HASHTYPE, SCHNORR_SIG or SIG_HASHTYPE.
     */
    virtual bool CheckSchnorrSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                 SigVersion sigversion, ScriptExecData& execdata, ScriptError* serror,
                                 bool unified) const
    {
        return false;
    }

    /** The spending transaction meets the absolute lock time. */
    virtual bool CheckLockTimeRule(const ScriptNumber& lock_time) const { return false; }
    /** The input meets the relative lock time. */
    virtual bool CheckSequenceRule(const ScriptNumber& sequence) const { return false; }

    /** The whole verdict on a version-0 witness program of 20 or 32 bytes under the unified rules. No error code. */
    virtual bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                                  uint32_t flags) const
    {
        return false;
    }

    /** The message every ML-DSA signature of this input signs (hash type 0x21, WITNESS_V0, empty script code). */
    virtual bool ModernSighash(uint256& hash_out) const { return false; }

    virtual ~BaseSignatureChecker() = default;
};

/**
 * The checker over one input of a transaction (CTransaction or CMutableTransaction; both behave alike). Signature
 * hashes come from the precomputed data; without it every signature check takes the missing-data path. The
 * transaction and the precomputed data must outlive the checker.
 */
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
public:
    GenericTransactionSignatureChecker(const T* tx, unsigned int n_in, const CAmount& amount_in,
                                       MissingDataBehavior mdb)
        : txTo{tx}, m_missing_data{mdb}, nIn{n_in}, amount{amount_in}, txdata{nullptr}
    {
    }
    GenericTransactionSignatureChecker(const T* tx, unsigned int n_in, const CAmount& amount_in,
                                       const PrecomputedTransactionData& txdata_in, MissingDataBehavior mdb)
        : txTo{tx}, m_missing_data{mdb}, nIn{n_in}, amount{amount_in}, txdata{&txdata_in}
    {
    }

    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override;
    bool CheckSchnorrSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                         SigVersion sigversion, ScriptExecData& execdata, ScriptError* serror,
                         bool unified) const override;
    bool CheckLockTimeRule(const ScriptNumber& lock_time) const override;
    bool CheckSequenceRule(const ScriptNumber& sequence) const override;
    bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                          uint32_t flags) const override;
    bool ModernSighash(uint256& hash_out) const override;

    /** Accept only the hash types ALL (0x01) and ALL|UNIFIED (0x21); set by the message-signature verifier. */
    void SetSighashAllOnly(bool value) { m_sighash_all_only = value; }

protected:
    /** The raw ECDSA check (DER without hash type); the caching checker consults its cache first. */
    virtual bool VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const;
    /** The raw BIP 340 check of a 64-byte signature. */
    virtual bool VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPublicKey& pubkey,
                               const uint256& sighash) const;

private:
    const T* txTo;
    MissingDataBehavior m_missing_data;
    unsigned int nIn;
    CAmount amount; //!< of the spent output; negative when the caller had none
    const PrecomputedTransactionData* txdata;
    bool m_sighash_all_only{false};
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

extern template class GenericTransactionSignatureChecker<CTransaction>;
extern template class GenericTransactionSignatureChecker<CMutableTransaction>;

/** A checker that hands its calls to another one; signing code overrides the slots it wants to observe. */
class DeferringSignatureChecker : public BaseSignatureChecker
{
public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override
    {
        return m_checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, unified);
    }
    bool CheckSchnorrSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                         SigVersion sigversion, ScriptExecData& execdata, ScriptError* serror,
                         bool unified) const override
    {
        return m_checker.CheckSchnorrSig(sig, pubkey, sigversion, execdata, serror, unified);
    }
    bool CheckLockTimeRule(const ScriptNumber& lock_time) const override
    {
        return m_checker.CheckLockTimeRule(lock_time);
    }
    bool CheckSequenceRule(const ScriptNumber& sequence) const override
    {
        return m_checker.CheckSequenceRule(sequence);
    }
    bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                          uint32_t flags) const override
    {
        return m_checker.CheckModernSpend(program, witness, flags);
    }
    bool ModernSighash(uint256& hash_out) const override { return m_checker.ModernSighash(hash_out); }

protected:
    const BaseSignatureChecker& m_checker;
};

/** Accepts every non-empty signature: lets signing code size and shape a spend before it holds signatures. */
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char>, const CScript&, SigVersion,
                       bool) const override
    {
        return !sig.empty();
    }
    bool CheckSchnorrSig(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                         ScriptExecData&, ScriptError*, bool) const override
    {
        return !sig.empty();
    }
    bool CheckLockTimeRule(const ScriptNumber&) const override { return true; }
    bool CheckSequenceRule(const ScriptNumber&) const override { return true; }
    bool CheckModernSpend(std::span<const unsigned char>, const WitnessElements&, uint32_t) const override
    {
        return true;
    }
};

/**
 * The unified key-hash spend of a version-0 witness program: program_script must be a version-0 witness program
 * with a 20-byte program, and witness [signature ending in 0x21, compressed key] must verify over the unified
 * digest of input n_in (hash type 0x21, WITNESS_V0, empty script code; missing data fails). script_code is not
 * read. A 32-byte program never verifies.
 */
template <class T>
bool VerifyUnifiedKeyHashSpend(const CScript& script_code, const CScript& program_script,
                               const WitnessElements& witness, const T& tx, unsigned int n_in,
                               const PrecomputedTransactionData& txdata);

#endif // ORRINDEL_SCRIPT_SIGCHECKER_H
