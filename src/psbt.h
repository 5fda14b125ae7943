// Partially signed transactions: the record that carries an unsigned transaction with what updaters, signers and
// finalizers need to complete it, its key-value wire form (version 0 with the taproot fields), and the two decoders
// that read it from outside bytes or base64 text.
#ifndef ORRINDEL_PSBT_H
#define ORRINDEL_PSBT_H

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/taprootbuilder.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

class DataStream;
class SigningProvider;
struct PrecomputedTransactionData;
struct SigningState;

/** The bytes of a public key, as many as its first byte says; empty for an invalid key. */
inline std::vector<unsigned char> PubKeyBytes(const CPubKey& key)
{
    return std::vector<unsigned char>(key.begin(), key.end());
}

/** Writes one key origin as a length-prefixed value: the fingerprint, then each path element as
 *  4 little-endian bytes. */
template <typename Stream>
void SerializeKeyOrigin(Stream& s, const KeyOriginInfo& origin)
{
    WriteCompactSize(s, 4 + 4 * uint64_t(origin.path.size()));
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (uint32_t element : origin.path) ser_writedata32(s, element);
}

/**
 * Writes the public-key derivation entries of a partially signed transaction, in key order:
 * each entry is the key field (length-prefixed: the type as CompactSize, then the key's bytes)
 * followed by the key origin value. An invalid key throws "Invalid CPubKey being serialized"
 * before anything of that entry is written.
 */
template <typename Stream>
void SerializeKeyPaths(Stream& s, const std::map<CPubKey, KeyOriginInfo>& paths, uint64_t type)
{
    for (const auto& [pubkey, origin] : paths) {
        if (pubkey.size() == 0) ThrowSerializeError("Invalid CPubKey being serialized");
        const std::vector<unsigned char> key = PubKeyBytes(pubkey);
        WriteCompactSize(s, CompactSizeLength(type) + key.size());
        WriteCompactSize(s, type);
        s.write(std::as_bytes(std::span{key}));
        SerializeKeyOrigin(s, origin);
    }
}

// Key types of the three maps.
inline constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
inline constexpr uint8_t PSBT_GLOBAL_XPUB = 0x01;
inline constexpr uint8_t PSBT_GLOBAL_VERSION = 0xFB;
inline constexpr uint8_t PSBT_GLOBAL_PROPRIETARY = 0xFC;

inline constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
inline constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
inline constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
inline constexpr uint8_t PSBT_IN_SIGHASH_TYPE = 0x03;
inline constexpr uint8_t PSBT_IN_REDEEM_SCRIPT = 0x04;
inline constexpr uint8_t PSBT_IN_WITNESS_SCRIPT = 0x05;
inline constexpr uint8_t PSBT_IN_BIP32_DERIVATION = 0x06;
inline constexpr uint8_t PSBT_IN_FINAL_SCRIPTSIG = 0x07;
inline constexpr uint8_t PSBT_IN_FINAL_SCRIPTWITNESS = 0x08;
inline constexpr uint8_t PSBT_IN_RIPEMD160 = 0x0A;
inline constexpr uint8_t PSBT_IN_SHA256 = 0x0B;
inline constexpr uint8_t PSBT_IN_HASH160 = 0x0C;
inline constexpr uint8_t PSBT_IN_HASH256 = 0x0D;
inline constexpr uint8_t PSBT_IN_TAP_KEY_SIG = 0x13;
inline constexpr uint8_t PSBT_IN_TAP_SCRIPT_SIG = 0x14;
inline constexpr uint8_t PSBT_IN_TAP_LEAF_SCRIPT = 0x15;
inline constexpr uint8_t PSBT_IN_TAP_BIP32_DERIVATION = 0x16;
inline constexpr uint8_t PSBT_IN_TAP_INTERNAL_KEY = 0x17;
inline constexpr uint8_t PSBT_IN_TAP_MERKLE_ROOT = 0x18;
inline constexpr uint8_t PSBT_IN_PROPRIETARY = 0xFC;

inline constexpr uint8_t PSBT_OUT_REDEEM_SCRIPT = 0x00;
inline constexpr uint8_t PSBT_OUT_WITNESS_SCRIPT = 0x01;
inline constexpr uint8_t PSBT_OUT_BIP32_DERIVATION = 0x02;
inline constexpr uint8_t PSBT_OUT_TAP_INTERNAL_KEY = 0x05;
inline constexpr uint8_t PSBT_OUT_TAP_TREE = 0x06;
inline constexpr uint8_t PSBT_OUT_TAP_BIP32_DERIVATION = 0x07;
inline constexpr uint8_t PSBT_OUT_PROPRIETARY = 0xFC;

/** The separator that ends each map: a key of length 0. */
inline constexpr uint8_t PSBT_SEPARATOR = 0x00;

/** The deepest leaf a tree record of an output map may hold (not the consensus limit of 128). */
inline constexpr int PSBT_MAX_TAPTREE_DEPTH = TAPROOT_MAX_TREE_DEPTH;

/**
 * A proprietary record (type 0xFC) of any map. Ordered and compared by its whole key alone; subtype and
 * identifier are parsed copies kept for display. Plain value.
 */
struct PsbtProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    std::vector<unsigned char> key; //!< the whole key, type byte included
    std::vector<unsigned char> value;

    friend bool operator<(const PsbtProprietary& a, const PsbtProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PsbtProprietary& a, const PsbtProprietary& b) { return a.key == b.key; }
};

/** Records of unrecognised key type: whole key bytes -> value bytes. */
using PsbtUnknownMap = std::map<std::vector<unsigned char>, std::vector<unsigned char>>;
/** Taproot key derivations: x-only key -> (leaf hashes it signs for, its origin). */
using PsbtTaprootDerivations = std::map<XOnlyPublicKey, std::pair<std::set<uint256>, KeyOriginInfo>>;
/** Taproot leaf scripts: (script, leaf version) -> control blocks, shortest first. */
using PsbtTaprootScripts = decltype(TaprootSpendInfo::scripts);

/**
 * The map of one transaction input. A field holds its "absent" value (null, amount -1, empty, all zero) when the
 * record does not carry it; the writer skips absent fields. Plain value; copies share non_witness_utxo, which is
 * immutable.
 */
struct PsbtInput {
    CTransactionRef non_witness_utxo;
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_script_sig;
    CScriptWitness final_script_witness;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    std::vector<unsigned char> taproot_key_path_sig; //!< 64 or 65 bytes when present
    std::map<std::pair<XOnlyPublicKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    PsbtTaprootScripts taproot_scripts;
    PsbtTaprootDerivations taproot_bip32_derivs;
    XOnlyPublicKey taproot_internal_key;
    uint256 taproot_merkle_root;
    PsbtUnknownMap unknown;
    std::set<PsbtProprietary> proprietary;
    std::optional<int> sighash_type;

    /** No UTXO, partial signature, unknown record, derivation or script; the other fields are not looked at. */
    bool IsNull() const;
    /** A final scriptSig or a final witness of at least one element is present. */
    bool IsFinalized() const;
    /** Takes from other, the record of the same input, what this one lacks; where both hold a key or a value,
     *  this record's stays. sighash_type is not merged. */
    void Merge(const PsbtInput& other);
    /** Hands the signer what the record knows: its final scripts (which make the state complete) or else its
     *  partial data. The UTXOs, unknown and proprietary records and sighash_type are not handed over. */
    void FillSigningState(SigningState& state) const;
    /** Takes back what a signing run produced: for a complete state its final scripts (dropping the signing data),
     *  otherwise its signatures, scripts, derivations and taproot data. */
    void FromSigningState(const SigningState& state);

    /** Reads one input map into this freshly constructed record; throws std::ios_base::failure on bad input. */
    void Unserialize(DataStream& s);
    /** Appends the map. A finalized input is written with its UTXOs, final scripts, proprietary and unknown
     *  records only. Throws "Invalid CPubKey being serialized" for a derivation key of unknown header. */
    void Serialize(DataStream& s) const;
};

/** The map of one transaction output. Plain value. */
struct PsbtOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    XOnlyPublicKey taproot_internal_key;
    /** (depth, leaf version, script) per leaf, depth-first from the left, as the record listed them. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> taproot_tree;
    PsbtTaprootDerivations taproot_bip32_derivs;
    PsbtUnknownMap unknown;
    std::set<PsbtProprietary> proprietary;

    /** No scripts, derivations or unknown records; the taproot fields and proprietary records are not looked at. */
    bool IsNull() const;
    /** Takes from other, the record of the same output, what this one lacks; this record's values stay. */
    void Merge(const PsbtOutput& other);
    /** Hands the signer the output's scripts, derivations and, with a valid internal key, its script tree. The
     *  tree must be complete (asserted; the reader only yields complete ones). */
    void FillSigningState(SigningState& state) const;
    /** Takes the scripts, derivations, internal key and tree a signing run found. */
    void FromSigningState(const SigningState& state);

    /** Reads one output map; a tree record must form one complete tree of at most PSBT_MAX_TAPTREE_DEPTH
     *  levels. Throws std::ios_base::failure on bad input. */
    void Unserialize(DataStream& s);
    /** Appends the map; proprietary records come before the taproot ones. The tree is written as held. */
    void Serialize(DataStream& s) const;
};

/**
 * A partially signed transaction. After a successful read tx is present with empty scriptSigs and witnesses, and
 * inputs and outputs hold one record per transaction input and output; the operations on it keep that. Plain
 * value, owned and used by one thread at a time.
 */
struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    /** Extended keys by origin; one origin may hold several keys. */
    std::map<KeyOriginInfo, std::set<ExtPubKey>> global_xpubs;
    std::vector<PsbtInput> inputs;
    std::vector<PsbtOutput> outputs;
    PsbtUnknownMap unknown;
    std::optional<uint32_t> psbt_version;
    std::set<PsbtProprietary> proprietary;

    /** A PSBT of tx (scriptSigs and witnesses copied as they are) with one empty record per input and output. */
    static PartiallySignedTransaction FromTransaction(const CMutableTransaction& tx);

    /** No transaction, no input or output records and no unknown records. */
    bool IsNull() const;
    /** The version record's value, 0 without one. */
    uint32_t VersionOrZero() const { return psbt_version.value_or(0); }

    /**
     * The output input_index spends: from the non-witness UTXO when there is one (false when it is another
     * transaction or lacks the index, whatever the witness UTXO says), else the witness UTXO; false and out
     * untouched when neither is known. input_index must be an input (not checked).
     */
    bool InputUtxo(CTxOut& out, int input_index) const;
    /** Appends the input with its record, the record's signatures and final scripts dropped (in the caller's
     *  record too). False, nothing changed, when an equal input (outpoint, scriptSig, sequence) is there. */
    bool AddInput(const CTxIn& txin, PsbtInput& input);
    /** Appends the output with its record; always true. */
    bool AddOutput(const CTxOut& txout, const PsbtOutput& output);
    /** Merges other, a PSBT of the same transaction (by txid), record by record; false and unchanged for another
     *  transaction. Both must carry tx. */
    bool Merge(const PartiallySignedTransaction& other);

    /** Reads one whole PSBT from the read position into this freshly constructed record, leaving any bytes after
     *  the last output map unread. Throws std::ios_base::failure with the message of the first fault. */
    void Unserialize(DataStream& s);
    /** Appends the PSBT in canonical record order (a version of 0 is not written). tx must be present. */
    void Serialize(DataStream& s) const;
};

/** The roles a PSBT passes through, in the order of progress. */
enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

/** "creator", "updater", "signer", "finalizer" or "extractor"; another value is a programming error. */
std::string PsbtRoleName(PSBTRole role);

/** The inputs not yet finalized; partial signatures do not count. */
size_t CountUnsignedPsbtInputs(const PartiallySignedTransaction& psbt);

/** out becomes the first PSBT merged with each later one in turn. False at the first PSBT of another transaction;
 *  out then holds the merges made before it. psbts must not be empty. */
bool CombinePsbts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts);

/**
 * Whether the input's final scripts spend its known output: with txdata first as the unified key-hash witness
 * spend, then by full script verification under the standard flags (missing data fails). input_index must be an
 * input (asserted).
 */
bool PsbtInputIsSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                  const PrecomputedTransactionData* txdata);

/** The signature-hash data of the PSBT's transaction, with every spent output when all of them are known. */
PrecomputedTransactionData PrecomputePsbtData(const PartiallySignedTransaction& psbt);

/**
 * Signs one input with what provider holds and the record knows, and stores the result in the record: partial
 * data, or final scripts when finalize is set and the spend is complete. An ML-DSA spend has no partial form, so a
 * complete one is always stored as the final witness. With txdata the signatures are real, made in the chain's
 * signing mode, and a new signature sets the record's sighash_type to sighash with the unified flag; without it
 * they are placeholders of the right size. An input that is already final and verifies is left alone. False,
 * record unchanged, when the spent output is unknown or a witness-UTXO-only input gets no witness signature;
 * otherwise whether the spend is complete. out_state, when given, receives what was missing. An index past the
 * inputs throws std::out_of_range.
 */
bool SignPsbtInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                   const PrecomputedTransactionData* txdata, int sighash, SigningState* out_state = nullptr,
                   bool finalize = true);

/** Fills output index's record with the scripts and derivations provider knows for its script (a would-be spend;
 *  what it signs is thrown away). psbt must carry tx (asserted); an index past the outputs throws
 *  std::out_of_range. */
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index);

/** Drops the non-witness UTXOs once no input needs them: only when sighash lacks ANYONECANPAY and every input's
 *  witness UTXO is a witness program of version 1 or higher. */
void DropUnneededNonWitnessUtxos(PartiallySignedTransaction& psbt, int sighash);

/** Turns every input whose data already makes a complete spend into final scripts (nothing new is signed);
 *  true when every input is final. Every input is tried. */
bool FinalizePsbt(PartiallySignedTransaction& psbt);

/** FinalizePsbt, then result becomes the network transaction; false and result untouched when an input is not
 *  complete. */
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

/** The network transaction of a PSBT whose every input the caller has already seen final and verified: the
 *  transaction with each input's final scripts, nothing checked again. */
CMutableTransaction ExtractFinalizedPsbt(const PartiallySignedTransaction& psbt);

/** Reads a PSBT from exactly these bytes. False with the reader's message in error, or "extra data after PSBT"
 *  when bytes are left; out is then not to be used. */
bool DecodePsbtBytes(PartiallySignedTransaction& out, std::span<const uint8_t> data, std::string& error);
/** Reads a PSBT from strict base64 text; "invalid base64" when the text does not decode. */
bool DecodePsbtBase64(PartiallySignedTransaction& out, std::string_view text, std::string& error);
/** The serialization in base64, the form clients and signing devices exchange; psbt must carry tx. */
std::string EncodePsbtBase64(const PartiallySignedTransaction& psbt);

#endif // ORRINDEL_PSBT_H
