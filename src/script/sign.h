// Input signing: the signature creators (real ones over a transaction, placeholders for size estimation), the
// signing state one input gathers while its scripts are walked, the signing step for one script, the production of
// a whole input's scriptSig and witness (ML-DSA spends included), reading the signatures an input already carries,
// merging such states, and signing every input of a transaction.
#ifndef ORRINDEL_SCRIPT_SIGN_H
#define ORRINDEL_SCRIPT_SIGN_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/solver.h>
#include <script/taprootbuilder.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class Coin;
class SigningProvider;

/** Signature-hash mode of a creator that signs over the chain's unified digest (hash-type bit 0x20). */
inline constexpr int32_t SIGNING_MODE_UNIFIED = 1;

/**
 * Makes the signatures input signing asks for, and hands out the checker that verifies them. Implementations are
 * used by one thread at a time.
 */
class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    virtual const BaseSignatureChecker& Checker() const = 0;
    /** The signature-hash mode: 1 signs the unified digest, anything else the classic ones. */
    virtual int32_t CreatorSetting() const = 0;
    /** DER signature plus hash-type byte for the key with this id; sigversion BASE or WITNESS_V0 (asserted). */
    virtual bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                                const CScript& script_code, SigVersion sigversion) const = 0;
    /** BIP 340 signature for the x-only key; sigversion TAPROOT or TAPSCRIPT (asserted). leaf_hash is required for
     *  TAPSCRIPT; merkle_root tweaks the key (null: untweaked). */
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                  const XOnlyPublicKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                  SigVersion sigversion) const = 0;
};

/**
 * Real signatures for one input of a transaction. Points into the caller's transaction and precomputed data, which
 * must outlive it; built per input and discarded after one ProduceInputSignature. The mode starts at 0 (classic
 * digests); callers that sign for the chain set m_creator_setting from GetChainSigningFlag before signing.
 */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       int hash_type);
    /** txdata may be null; the creator and its checker share it. */
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type);

    const BaseSignatureChecker& Checker() const override { return m_checker; }
    int32_t CreatorSetting() const override { return m_creator_setting; }
    bool CreateEcdsaSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                        const CScript& script_code, SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPublicKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                          SigVersion sigversion) const override;

    const CMutableTransaction& Transaction() const { return *m_tx; }
    unsigned int InputIndex() const { return m_input_idx; }
    const PrecomputedTransactionData* TxData() const { return m_txdata; }

    int32_t m_creator_setting{0};

private:
    const CMutableTransaction* m_tx;
    unsigned int m_input_idx;
    int m_hash_type;
    CAmount m_amount;
    MutableTransactionSignatureChecker m_checker;
    const PrecomputedTransactionData* m_txdata;
};

/** Placeholder signatures of realistic size: every request succeeds; its checker accepts every placeholder. */
class DummySignatureCreator final : public BaseSignatureCreator
{
public:
    DummySignatureCreator(int8_t r_len, int8_t s_len, int32_t creator_setting)
        : m_r_len{r_len}, m_s_len{s_len}, m_creator_setting{creator_setting} {}
    const BaseSignatureChecker& Checker() const override;
    int32_t CreatorSetting() const override { return m_creator_setting; }
    bool CreateEcdsaSig(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&, const CScript&,
                        SigVersion) const override;
    bool CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPublicKey&,
                          const uint256*, const uint256*, SigVersion) const override;

private:
    int8_t m_r_len;
    int8_t m_s_len;
    int32_t m_creator_setting;
};

/** The shared placeholder checker. */
extern const DummySignatureChecker& DummyCheckerInstance;
/** 71-byte ECDSA, 64-byte Schnorr placeholders, classic mode. */
extern const BaseSignatureCreator& DummyCreatorPlain;
/** 72-byte ECDSA (33-byte r), 64-byte Schnorr placeholders, classic mode. */
extern const BaseSignatureCreator& DummyCreatorLongR;
/** 71-byte ECDSA, 65-byte Schnorr (ending 0x21) placeholders, unified mode. */
extern const BaseSignatureCreator& DummyCreatorModern;

/**
 * Everything learned while signing one input: the pieces produced, the signatures made or found, the keys met, the
 * taproot data, and what was missing. A value type; one thread at a time. Entries are only ever inserted, never
 * replaced, by signing.
 */
struct SigningState {
    bool complete{false};
    bool uses_witness{false};
    CScript script_sig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness script_witness;
    TaprootSpendInfo taproot_spend_info;
    std::optional<TaprootBuilder> taproot_builder;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> known_pubkeys;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPublicKey, uint256>, std::vector<unsigned char>> taproot_script_sigs;
    std::map<XOnlyPublicKey, std::pair<std::set<uint256>, KeyOriginInfo>> taproot_known_pubkeys;
    std::map<CKeyID, XOnlyPublicKey> taproot_key_ids;
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    uint160 missing_redeem_script;
    uint256 missing_witness_script;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;

    /** A complete state stays; a complete other replaces this one; otherwise the scripts this state lacks and the
     *  signatures of keys it has none for are taken from other. */
    void Merge(SigningState other);
};

/** The public key behind a key id: from the state's signatures, its known keys, its taproot key ids (as the even
 *  compressed key), then the provider. */
bool LookupPubKeyForSigning(const SigningProvider& provider, const SigningState& state, const CKeyID& keyid,
                            CPubKey& pubkey);
/** A stored signature for the key, else a new one from the creator (recorded; a failure notes the key id in
 *  missing_sigs). Records the key's origin when the provider knows it. */
bool CreateSigForPubKey(const BaseSignatureCreator& creator, SigningState& state, const SigningProvider& provider,
                        std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code,
                        SigVersion sigversion);
/** The script behind a script id: the provider's, else the state's redeem or witness script when its id matches. */
bool GetScriptForSigning(const SigningProvider& provider, const SigningState& state, const ScriptId& id,
                         CScript& script);
/** A tapscript signature for (key, leaf): records the key's origin and leaf, reuses a stored one, else asks the
 *  creator and stores what it makes. */
bool TapscriptSatisfierLookup(const BaseSignatureCreator& creator, SigningState& state,
                              const SigningProvider& provider, std::vector<unsigned char>& sig,
                              const XOnlyPublicKey& pubkey, const uint256& leaf_hash);
/**
 * Solves one script and produces the stack that satisfies it (for P2SH and P2WSH: the wrapped script; for P2WPKH:
 * the program). Returns whether it is solved; kind receives the script's kind. ML-DSA outputs are not handled here.
 */
bool SolveAndSignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
                      std::vector<std::vector<unsigned char>>& stack, OutputScriptType& kind, SigVersion sigversion,
                      SigningState& state);

/** [public key, signature] of the ML-DSA key behind the program over a 32-byte message, the key regenerated from
 *  its seed in the provider; false (stack untouched) when the provider lacks the kind or a fitting seed. */
bool CreateModernSigSignature(const SigningProvider& provider, const uint256& program, const uint256& message,
                              std::vector<std::vector<unsigned char>>& stack);
/** Fills the state's scriptSig and witness for spending script_pubkey and returns whether they verify (complete).
 *  A complete state is returned as it is. */
bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pubkey, SigningState& state);
/** Spending the output puts data in the witness: a witness program, an ML-DSA script, or P2SH around a witness
 *  program the provider knows. */
bool IsSegwitOutputForProvider(const SigningProvider& provider, const CScript& script);

/** Verifies through another checker and records every ECDSA signature that verifies (and the key-hash witness
 *  signature of a verified version-0 spend) in a signing state. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
public:
    SignatureExtractorChecker(SigningState& state, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_state{state} {}
    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override;
    bool CheckModernSpend(std::span<const unsigned char> program, const WitnessElements& witness,
                          uint32_t flags) const override;

private:
    SigningState& m_state;
};

/** What input n_in of tx already carries, with the signatures in it that verify against txout. txdata may be
 *  null (then only this input's spent output is known). n_in must be an input of tx (asserted). */
SigningState SigningStateFromTransaction(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                         const PrecomputedTransactionData* txdata);
/** Writes the state's scriptSig and witness into the input. */
void ApplySignatureToInput(CTxIn& input, const SigningState& state);

/**
 * Signs every input of tx the provider can sign, given the coins the inputs spend (a coin of value -1 counts as
 * spent). input_errors receives one text per input that is not fully signed (entries of signed inputs removed);
 * spent_total, when given, the sum of the spent amounts or nothing when that sum cannot be trusted. signing_mode
 * becomes every creator's mode (callers pass GetChainSigningFlag). True when no input has an error.
 */
bool SignTransactionInputs(CMutableTransaction& tx, const SigningProvider& provider,
                           const std::map<COutPoint, Coin>& coins, int hash_type,
                           std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* spent_total,
                           int32_t signing_mode);

#endif // ORRINDEL_SCRIPT_SIGN_H
