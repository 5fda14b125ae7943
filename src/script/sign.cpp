/*
 * Builds the scriptSig and witness that let a transaction spend its inputs. SignTransactionInputs
 * reads the signatures an input already carries into a SigningState, then has
 * ProduceInputSignature add to that state. ProduceInputSignature tries the ML-DSA outputs first,
 * then descends through P2SH and witness layers with SolveAndSignStep, and falls back to
 * miniscript when no template yields anything for a witness script. Keys and scripts come from a
 * SigningProvider and signatures from a BaseSignatureCreator, while the shared state collects what
 * was found. An input is marked complete only once script verification accepts the result.
 */
#include <script/sign.h>

#include <coins.h>
#include <consensus/modern_sig_kind.h>
#include <crypto/cleanse.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <key.h>
#include <policy/policy.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/modern_sig_script.h>
#include <script/script_error.h>
#include <script/signingprovider.h>
#include <serialize.h>

#include <cassert>
#include <exception>

// The per-input error texts are chosen by these codes.
static_assert(SCRIPT_ERR_INVALID_STACK_OPERATION == 17);
static_assert(SCRIPT_ERR_SIG_NULLFAIL == 32);

namespace sign_detail {

/** Leaf version of the tapscripts signing understands. */
constexpr int SIGN_TAPSCRIPT_LEAF_VERSION = 0xC0;

// The bytes must be exactly 20 long to fill a uint160, so callers check or assert the length
// before they get here.
CKeyID KeyIdOfBytes(std::span<const unsigned char> bytes) { return CKeyID{uint160{bytes}}; }

/** The key of a script push in the P2WSH context: 33 bytes starting 2 or 3, or 65 starting 4, 6 or 7. */
std::optional<CPubKey> PubKeyFromPush(std::span<const unsigned char> bytes)
{
    if (bytes.empty()) return std::nullopt;
    const unsigned char h = bytes[0];
    // Only the length and header byte are looked at, so a returned key may still be no point on
    // the curve. A 33-byte push starting with 4, for example, gives nullopt.
    if ((bytes.size() == 33 && (h == 2 || h == 3)) || (bytes.size() == 65 && (h == 4 || h == 6 || h == 7))) {
        return CPubKey{bytes};
    }
    return std::nullopt;
}

using PreimageMap = std::map<std::vector<unsigned char>, std::vector<unsigned char>>;

// Answers only YES or NO. On NO the output vector is left as it was.
miniscript::Availability LookupPreimage(const PreimageMap& map, const std::vector<unsigned char>& hash,
                                        std::vector<unsigned char>& out)
{
    const auto it = map.find(hash);
    if (it == map.end()) return miniscript::Availability::NO;
    out = it->second;
    return miniscript::Availability::YES;
}

/** What both satisfiers share: the signing context, lock answers from the creator's checker, preimages from the
 *  state. Key hashes met while decoding resolve through LookupPubKeyForSigning; a miss is noted in the state. */
struct SatisfierBase {
    const SigningProvider& provider;
    // Held by reference, so the const methods below still change it: looking up a key or making a
    // signature adds signatures, origins and misses to the caller's state. The provider, state and
    // creator must all outlive the satisfier.
    SigningState& state;
    const BaseSignatureCreator& creator;
    // For P2WSH this is both the script being decoded and the script code that its signatures
    // commit to. A tapscript signature commits to the leaf hash instead.
    CScript script;

    // The checker belongs to the creator, so a timelock branch is judged against the lock time and
    // sequence of the very transaction being signed.
    bool RelativeLockMet(uint32_t value) const { return creator.Checker().CheckSequenceRule(ScriptNumber(value)); }
    bool AbsoluteLockMet(uint32_t value) const { return creator.Checker().CheckLockTimeRule(ScriptNumber(value)); }
    miniscript::Availability Sha256Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& o) const
    {
        return LookupPreimage(state.sha256_preimages, h, o);
    }
    miniscript::Availability Hash256Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& o) const
    {
        return LookupPreimage(state.hash256_preimages, h, o);
    }
    miniscript::Availability Ripemd160Preimage(const std::vector<unsigned char>& h,
                                               std::vector<unsigned char>& o) const
    {
        return LookupPreimage(state.ripemd160_preimages, h, o);
    }
    miniscript::Availability Hash160Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& o) const
    {
        return LookupPreimage(state.hash160_preimages, h, o);
    }

    std::optional<CPubKey> KeyForHash(std::span<const unsigned char> hash) const
    {
        // The length test must come before KeyIdOfBytes, which needs exactly 20 bytes. A hash of
        // another length is not noted as a missing key, because it cannot name one.
        if (hash.size() != 20) return std::nullopt;
        const CKeyID keyid = KeyIdOfBytes(hash);
        CPubKey pubkey;
        if (!LookupPubKeyForSigning(provider, state, keyid, pubkey)) {
            // The script holds only the hash, so without the key this fragment cannot be decoded.
            // Noting the id lets a caller see which public key to supply.
            state.missing_pubkeys.push_back(keyid);
            return std::nullopt;
        }
        return pubkey;
    }
};

/** Satisfier and key context of a P2WSH witness script (full public keys). */
struct WshSatisfier : SatisfierBase {
    using Key = CPubKey;

    miniscript::MiniscriptScriptContext ScriptContextOf() const { return miniscript::MiniscriptScriptContext::P2WSH; }
    template <typename I>
    std::optional<Key> KeyFromPushBytes(I first, I last) const
    {
        const std::vector<unsigned char> bytes(first, last);
        return PubKeyFromPush(bytes);
    }
    template <typename I>
    std::optional<Key> KeyFromHashBytes(I first, I last) const
    {
        const std::vector<unsigned char> bytes(first, last);
        return KeyForHash(bytes);
    }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }

    miniscript::Availability SignatureFor(const Key& key, std::vector<unsigned char>& sig) const
    {
        // Goes through the same per-key cache as the template scripts, so a key that occurs twice
        // in the script is signed for once, and a failed attempt ends up in missing_sigs.
        return CreateSigForPubKey(creator, state, provider, sig, key, script, SigVersion::WITNESS_V0)
                   ? miniscript::Availability::YES
                   : miniscript::Availability::NO;
    }
    std::vector<unsigned char> KeyBytes(const Key& key) const { return {key.begin(), key.end()}; }
};

/** Satisfier and key context of a tapscript leaf (x-only keys). */
struct TapscriptSatisfier : SatisfierBase {
    using Key = XOnlyPublicKey;
    // Has to be set before the satisfier is used, since each signature made here commits to it.
    // SignTaproot fills it in right after construction.
    uint256 leaf_hash;

    miniscript::MiniscriptScriptContext ScriptContextOf() const
    {
        return miniscript::MiniscriptScriptContext::TAPSCRIPT;
    }
    template <typename I>
    std::optional<Key> KeyFromPushBytes(I first, I last) const
    {
        const std::vector<unsigned char> bytes(first, last);
        // Tapscript keys are the bare 32-byte x coordinate, so a 33-byte compressed key is refused
        // here although WshSatisfier takes it.
        if (bytes.size() != 32) return std::nullopt;
        return XOnlyPublicKey{bytes};
    }
    template <typename I>
    std::optional<Key> KeyFromHashBytes(I first, I last) const
    {
        const std::vector<unsigned char> bytes(first, last);
        const std::optional<CPubKey> pubkey = KeyForHash(bytes);
        if (!pubkey) return std::nullopt;
        // Drops the parity of the full key. That is why LookupPubKeyForSigning may hand back an
        // even-parity key made from an x-only one without changing the outcome here.
        return XOnlyPublicKey{*pubkey};
    }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }

    miniscript::Availability SignatureFor(const Key& key, std::vector<unsigned char>& sig) const
    {
        return TapscriptSatisfierLookup(creator, state, provider, sig, key, leaf_hash)
                   ? miniscript::Availability::YES
                   : miniscript::Availability::NO;
    }
    std::vector<unsigned char> KeyBytes(const Key& key) const { return {key.begin(), key.end()}; }
};

/**
 * Decodes script as miniscript and satisfies it. Scripts reach here from outside (PSBTs, RPC), so a tree that does
 * not pass WithinLimits is never satisfied: its satisfaction tables could grow without bound and it could never
 * give a valid witness. Empty when the script is no miniscript, is over the limits, or the satisfier's checks fail.
 */
template <typename Satisfier>
std::optional<miniscript::MiniscriptInputStack> SatisfyMiniscript(const Satisfier& satisfier)
{
    // The satisfier doubles as the key context: while decoding, the parser turns pushes and hashes
    // into keys through it, so state.missing_pubkeys can grow even when the result is empty.
    const auto node = miniscript::MiniscriptFromScript(satisfier.script, satisfier);
    if (!node || !node->WithinLimits()) return std::nullopt;
    try {
        return node->ProduceWitness(satisfier).sat;
    } catch (const std::exception&) {
        // A tree whose satisfaction contradicts its type gives no usable witness.
        return std::nullopt;
    }
}

/** Serialized size of a witness stack. */
uint64_t WitnessStackSize(const std::vector<std::vector<unsigned char>>& stack)
{
    // Counts the element count, then each element with its own length prefix. Three elements of
    // 64, 34 and 33 bytes give 1 + 65 + 35 + 34 = 135. SignTaproot compares these sizes to pick
    // the cheapest leaf.
    uint64_t size = CompactSizeLength(stack.size());
    for (const auto& element : stack) size += CompactSizeLength(element.size()) + element.size();
    return size;
}

// Turns a solved stack into a scriptSig using the shortest push for each value, as the
// minimal-push rule asks. An empty value becomes OP_0, the byte 5 becomes OP_5, the byte 0x81
// becomes OP_1NEGATE, and the byte 17 is past the small-number opcodes and so is pushed as data.
CScript PushAll(const std::vector<std::vector<unsigned char>>& values)
{
    CScript result;
    for (const auto& v : values) {
        if (v.empty()) {
            result.AppendOpcode(OP_0);
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            result.AppendOpcode(CScript::EncodeOP_N(v[0]));
        } else if (v.size() == 1 && v[0] == 0x81) {
            result.AppendOpcode(OP_1NEGATE);
        } else {
            result.PushData(v);
        }
    }
    return result;
}

// Notes where an x-only key comes from and, when a leaf hash is given, that the key occurs in that
// leaf. An x-only key fits more than one key id, so the first candidate with a known origin is
// taken. Without any origin nothing is recorded.
void RecordTaprootOrigin(const SigningProvider& provider, SigningState& state, const XOnlyPublicKey& pubkey,
                         const uint256* leaf_hash)
{
    for (const CKeyID& keyid : pubkey.CandidateKeyIds()) {
        KeyOriginInfo info;
        if (!provider.GetKeyOriginById(keyid, info)) continue;
        // An existing entry keeps its origin and its leaf hashes. The next line then adds to that
        // same set, so a key used in several leaves gathers all of them under one entry.
        auto [it, inserted] = state.taproot_known_pubkeys.try_emplace(pubkey, std::set<uint256>{}, info);
        if (leaf_hash) it->second.first.insert(*leaf_hash);
        return;
    }
}

// Tries the key path first and the leaves only when that gives no signature, as one signature is
// the smallest taproot witness. On success the result is the whole witness stack: either the
// signature alone, or the leaf's inputs followed by the leaf script and its control block. On
// failure the result is left untouched.
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const XOnlyPublicKey& output,
                 SigningState& state, std::vector<std::vector<unsigned char>>& result)
{
    TaprootSpendInfo spendinfo;
    // The provider's data is merged into what the state already holds, so spend data that came
    // with the state still counts when the provider knows nothing of this output.
    if (provider.GetTaprootSpendInfo(output, spendinfo)) state.taproot_spend_info.Merge(spendinfo);
    TaprootBuilder builder;
    if (provider.GetTaprootBuilder(output, builder)) state.taproot_builder = std::move(builder);

    const XOnlyPublicKey internal = state.taproot_spend_info.internal_key;
    RecordTaprootOrigin(provider, state, internal, nullptr);

    std::vector<unsigned char> sig;
    // A key path signature already in the state is reused as it is, and no second one is made.
    if (state.taproot_key_path_sig.empty()) {
        const uint256 root = state.taproot_spend_info.merkle_root;
        // The root is passed along because the output key is the internal key tweaked with it, and
        // the signature has to verify under the output key.
        if (creator.CreateSchnorrSig(provider, sig, internal, nullptr, &root, SigVersion::TAPROOT)) {
            state.taproot_key_path_sig = sig;
        }
    }
    if (state.taproot_key_path_sig.empty()) {
        // Second attempt, for a provider that holds the private key of the output key itself. No
        // root is passed, as that key needs no further tweak.
        if (creator.CreateSchnorrSig(provider, sig, output, nullptr, nullptr, SigVersion::TAPROOT)) {
            state.taproot_key_path_sig = sig;
        }
    }
    if (!state.taproot_key_path_sig.empty()) {
        result = {state.taproot_key_path_sig};
        return true;
    }

    std::optional<std::vector<std::vector<unsigned char>>> best;
    uint64_t best_size = 0;
    // The map is copied: satisfying a leaf may grow the state, never its spend data.
    const auto leaves = state.taproot_spend_info.scripts;
    for (const auto& [leaf, controls] : leaves) {
        const auto& [leaf_script, leaf_version] = leaf;
        // A leaf of another version, or one with no control block, cannot be spent from here, so
        // it is passed over and the other leaves still get their turn.
        if (leaf_version != SIGN_TAPSCRIPT_LEAF_VERSION || controls.empty()) continue;
        TapscriptSatisfier satisfier{{provider, state, creator, CScript(std::span{leaf_script})}, {}};
        satisfier.leaf_hash = ComputeTapleafHash(SIGN_TAPSCRIPT_LEAF_VERSION, leaf_script);
        const std::optional<miniscript::MiniscriptInputStack> sat = SatisfyMiniscript(satisfier);
        // A leaf counts only if everything it needs is at hand, a third party could not alter its
        // witness, and it requires a signature. Leaves that miss one of these are skipped even if
        // they would be smaller.
        if (!sat || sat->available != miniscript::Availability::YES || sat->malleable || !sat->has_sig) continue;
        std::vector<std::vector<unsigned char>> candidate = sat->stack;
        candidate.push_back(leaf_script);
        candidate.push_back(*controls.begin());
        const uint64_t size = WitnessStackSize(candidate);
        // The comparison is strict, so of two equally large candidates the one met first in the
        // map stays.
        if (!best || size < best_size) {
            best = std::move(candidate);
            best_size = size;
        }
    }
    if (!best) return false;
    result = std::move(*best);
    return true;
}

bool IsKnownModernKind(const ModernSigKind* kind) { return kind != nullptr; }

/** The creator's unified ML-DSA message, when the creator is a real one with every spent output. */
std::optional<uint256> ModernSpendHash(const BaseSignatureCreator& creator)
{
    // Only the real transaction creator has a transaction to hash. With a dummy creator the cast
    // gives null and the ML-DSA paths step aside.
    const auto* real = dynamic_cast<const MutableTransactionSignatureCreator*>(&creator);
    if (!real || !real->TxData() || !real->TxData()->m_spent_outputs_ready) return std::nullopt;
    uint256 hash;
    // The hash type is fixed at ALL with the unified bit and the script code is empty, whatever
    // hash type the creator was set up with. Every ML-DSA key of an input therefore signs the same
    // message.
    if (!UnifiedSignatureHash(hash, CScript(), real->Transaction(), real->InputIndex(),
                              SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0, *real->TxData(), nullptr,
                              MissingDataBehavior::Fail)) {
        return std::nullopt;
    }
    return hash;
}

// Runs the finished scriptSig and witness through the interpreter with the creator's checker and
// stores the verdict in the state. The scriptSig and witness must be in place before the call.
bool VerifyProduced(const BaseSignatureCreator& creator, const CScript& script_pubkey, SigningState& state)
{
    state.complete = VerifyScriptPair(state.script_sig, script_pubkey, &state.script_witness,
                                      STANDARD_SCRIPT_VERIFY_FLAGS, creator.Checker());
    return state.complete;
}

/** The ML-DSA paths; nullopt when they do not apply or cannot sign (the classic walk then runs). */
std::optional<bool> ProduceModernSigSpend(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                          const CScript& script_pubkey, SigningState& state)
{
    if (const auto single = MatchModernSigOutput(script_pubkey); single && IsKnownModernKind(single->m_kind)) {
        const std::optional<uint256> hash = ModernSpendHash(creator);
        // The witness stack may be passed directly because CreateModernSigSignature writes to it
        // only on success. A failure leaves the state as it was for the classic walk.
        if (hash && CreateModernSigSignature(provider, single->m_program, *hash, state.script_witness.stack)) {
            state.uses_witness = true;
            state.script_sig.clear();
            // Once a signature exists the answer is final: a failed verification returns false,
            // not nullopt, so the classic walk does not overwrite this witness.
            return VerifyProduced(creator, script_pubkey, state);
        }
        return std::nullopt;
    }
    const auto policy = DecodeModernSigScript(script_pubkey);
    if (!policy || !IsKnownModernKind(policy->m_kind)) return std::nullopt;
    const std::optional<uint256> hash = ModernSpendHash(creator);
    if (!hash) return std::nullopt;
    // The stack has one slot per key in script order, and slots without a signature stay empty.
    // With three keys, a threshold of two and seeds for the first and third, it becomes {key and
    // signature, empty, key and signature}.
    std::vector<std::vector<unsigned char>> stack(policy->m_keys.size());
    unsigned int count = 0;
    // Stops as soon as the threshold is reached, so later keys keep empty slots even if they could
    // sign.
    for (size_t i = 0; i < policy->m_keys.size() && count < policy->m_threshold; ++i) {
        std::vector<std::vector<unsigned char>> pair;
        if (CreateModernSigSignature(provider, policy->m_keys[i], *hash, pair) && pair.size() == 2) {
            stack[i] = std::move(pair[0]);
            // Each slot holds the public key directly followed by its signature in one element,
            // unlike the single-key spend, where they are two elements.
            stack[i].insert(stack[i].end(), pair[1].begin(), pair[1].end());
            ++count;
        }
    }
    // With too few signatures nothing has been written to the state yet, so no partial policy
    // witness is left behind.
    if (count != policy->m_threshold) return std::nullopt;
    state.script_witness.stack = std::move(stack);
    state.uses_witness = true;
    state.script_sig.clear();
    return VerifyProduced(creator, script_pubkey, state);
}

const DummySignatureChecker g_dummy_checker;
const DummySignatureCreator g_dummy_plain{32, 32, 0};
const DummySignatureCreator g_dummy_long_r{33, 32, 0};
const DummySignatureCreator g_dummy_modern{32, 32, SIGNING_MODE_UNIFIED};

} // namespace sign_detail

// These references bind to objects defined just above in the same file, so the objects are set up
// first. Callers see the creators only through the base interface.
const DummySignatureChecker& DummyCheckerInstance = sign_detail::g_dummy_checker;
const BaseSignatureCreator& DummyCreatorPlain = sign_detail::g_dummy_plain;
const BaseSignatureCreator& DummyCreatorLongR = sign_detail::g_dummy_long_r;
const BaseSignatureCreator& DummyCreatorModern = sign_detail::g_dummy_modern;

// ---------------------------------------------------------------------------------------------------------------
// Creators
// ---------------------------------------------------------------------------------------------------------------

MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_idx, const CAmount& amount,
                                                                       int hash_type)
    : m_tx{&tx}, m_input_idx{input_idx}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{&tx, input_idx, amount, MissingDataBehavior::Fail}, m_txdata{nullptr}
{
}

// Keeps pointers to the transaction and the precomputed data, so both must outlive the creator. A
// null txdata is allowed, but then CreateSchnorrSig and unified ECDSA signing return false and
// only ordinary ECDSA signing works.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx,
                                                                       unsigned int input_idx, const CAmount& amount,
                                                                       const PrecomputedTransactionData* txdata,
                                                                       int hash_type)
    : m_tx{&tx}, m_input_idx{input_idx}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{txdata ? MutableTransactionSignatureChecker{&tx, input_idx, amount, *txdata, MissingDataBehavior::Fail}
                       : MutableTransactionSignatureChecker{&tx, input_idx, amount, MissingDataBehavior::Fail}},
      m_txdata{txdata}
{
}

bool MutableTransactionSignatureCreator::CreateEcdsaSig(const SigningProvider& provider,
                                                        std::vector<unsigned char>& sig, const CKeyID& keyid,
                                                        const CScript& script_code, SigVersion sigversion) const
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);
    CKey key; // wiped when it goes out of scope, on every path
    if (!provider.GetKey(keyid, key)) return false;
    // Witness v0 spends are limited to compressed keys, and their hash commits to the amount, so
    // an amount out of range is refused before anything is signed.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(m_amount))) return false;

    // ECDSA signatures have no default type, so 0 is read as ALL. A type that carries the unified
    // bit is refused unless the creator is in unified mode, since the ordinary hash would not
    // match what that bit announces.
    int hash_type = m_hash_type == 0 ? SIGHASH_ALL : m_hash_type;
    if ((hash_type & SIGHASH_UNIFIED) && m_creator_setting != SIGNING_MODE_UNIFIED) return false;
    uint256 hash;
    if (m_creator_setting == SIGNING_MODE_UNIFIED) {
        if (!m_txdata) return false;
        hash_type |= SIGHASH_UNIFIED;
        // The unified hash is given an empty script code, so the script_code argument matters only
        // in the ordinary branch below.
        if (!UnifiedSignatureHash(hash, CScript(), *m_tx, m_input_idx, hash_type, sigversion, *m_txdata, nullptr,
                                  MissingDataBehavior::Fail)) {
            return false;
        }
    } else {
        hash = SignatureHashFor(script_code, *m_tx, m_input_idx, hash_type, m_amount, sigversion, m_txdata);
    }
    if (!key.SignEcdsa(hash, sig, /*grind=*/true, /*test_case=*/0)) return false;
    // The type byte goes after the DER signature and must equal the type that was hashed. In
    // unified mode with a default type this byte is 0x21.
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider,
                                                          std::vector<unsigned char>& sig,
                                                          const XOnlyPublicKey& pubkey, const uint256* leaf_hash,
                                                          const uint256* merkle_root, SigVersion sigversion) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    bool found = false;
    // An x-only key does not say which parity the full key has, so each key id it could belong to
    // is tried until the provider returns a private key.
    for (const CKeyID& keyid : pubkey.CandidateKeyIds()) {
        if (provider.GetKey(keyid, key)) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    // Taproot hashes commit to the amounts and scripts of all spent outputs. One unknown previous
    // output therefore blocks the signature, even if this input's own output is known.
    if (!m_txdata || !m_txdata->m_taproot_ready || !m_txdata->m_spent_outputs_ready) return false;

    ScriptExecData execdata;
    // The init flags tell the hash function that these fields were set on purpose. Spends made
    // here carry no annex.
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This value means that no OP_CODESEPARATOR has been executed, so a signature made here
        // fits only a check that runs before any separator.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    int hash_type;
    uint256 hash;
    if (m_creator_setting == SIGNING_MODE_UNIFIED) {
        // In unified mode a base type of 0 turns into ALL with the unified bit, so 0 and 0x20 both
        // give 0x21. Any other type keeps its bits and gains the unified one: 0x81 becomes 0xA1.
        hash_type = (m_hash_type & ~SIGHASH_UNIFIED) == 0 ? (SIGHASH_ALL | SIGHASH_UNIFIED)
                                                          : (m_hash_type | SIGHASH_UNIFIED);
        if (!UnifiedSignatureHash(hash, CScript(), *m_tx, m_input_idx, hash_type, sigversion, *m_txdata, &execdata,
                                  MissingDataBehavior::Fail)) {
            return false;
        }
    } else {
        hash_type = m_hash_type;
        if (!TaprootSignatureHash(hash, execdata, *m_tx, m_input_idx, static_cast<uint8_t>(hash_type), sigversion,
                                  *m_txdata, MissingDataBehavior::Fail)) {
            return false;
        }
    }
    sig.resize(64);
    const uint256 aux; // zero: the same key and message always give the same signature
    if (!key.SignSchnorrTweaked(hash, sig, merkle_root, aux)) return false;
    // Type 0 is the taproot default and is expressed by leaving the byte out. Such a signature is
    // 64 bytes long, while any other type makes it 65. In unified mode the type is never 0, so the
    // byte is always there.
    if (hash_type != 0) sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

const BaseSignatureChecker& DummySignatureCreator::Checker() const { return DummyCheckerInstance; }

// Fills in a DER-shaped signature without a key, for estimating sizes. With both lengths at 32 it
// has 71 bytes: the inner length byte is 68, the second integer's tag is at index 36, its length
// at 37 and the type byte at 70. With one length at 33 the total is 72.
bool DummySignatureCreator::CreateEcdsaSig(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&,
                                           const CScript&, SigVersion) const
{
    const size_t r = static_cast<size_t>(m_r_len);
    const size_t s = static_cast<size_t>(m_s_len);
    sig.assign(r + s + 7, 0);
    sig[0] = 0x30;
    sig[1] = static_cast<unsigned char>(r + s + 4);
    sig[2] = 0x02;
    sig[3] = static_cast<unsigned char>(r);
    // A leading 1 keeps the number positive and free of needless zero padding, so the encoding
    // passes as strict DER. The second number gets the same start below.
    sig[4] = 0x01;
    sig[r + 4] = 0x02;
    sig[r + 5] = static_cast<unsigned char>(s);
    sig[r + 6] = 0x01;
    sig[r + s + 6] = SIGHASH_ALL;
    return true;
}

bool DummySignatureCreator::CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig,
                                             const XOnlyPublicKey&, const uint256*, const uint256*, SigVersion) const
{
    sig.assign(64, 0);
    if (m_creator_setting == SIGNING_MODE_UNIFIED) sig.push_back(SIGHASH_ALL | SIGHASH_UNIFIED);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Signing state and step
// ---------------------------------------------------------------------------------------------------------------

bool LookupPubKeyForSigning(const SigningProvider& provider, const SigningState& state, const CKeyID& keyid,
                            CPubKey& pubkey)
{
    // The state is searched before the provider, so keys learned from earlier signatures or a PSBT
    // are found even if the provider has never seen them.
    if (const auto it = state.signatures.find(keyid); it != state.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = state.known_pubkeys.find(keyid); it != state.known_pubkeys.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = state.taproot_key_ids.find(keyid); it != state.taproot_key_ids.end()) {
        // An x-only key has no parity, so the even one is assumed. Users that need only the x
        // coordinate are not affected.
        pubkey = it->second.AsEvenCompressedKey();
        return true;
    }
    return provider.GetPubKeyById(keyid, pubkey);
}

// Gives the state's signature for this key, or makes one and stores it. The cache is indexed by
// key id alone, so a state must serve one input only. A failure is recorded in missing_sigs.
bool CreateSigForPubKey(const BaseSignatureCreator& creator, SigningState& state, const SigningProvider& provider,
                        std::vector<unsigned char>& sig, const CPubKey& pubkey, const CScript& script_code,
                        SigVersion sigversion)
{
    const CKeyID keyid = pubkey.GetID();
    if (const auto it = state.signatures.find(keyid); it != state.signatures.end()) {
        sig = it->second.second;
        return true;
    }
    KeyOriginInfo info;
    // The origin is recorded before signing is tried, so it is kept even when the private key is
    // absent and another signer has to take over.
    if (provider.GetKeyOriginById(keyid, info)) state.known_pubkeys.try_emplace(keyid, pubkey, info);
    if (creator.CreateEcdsaSig(provider, sig, keyid, script_code, sigversion)) {
        const auto i = state.signatures.try_emplace(keyid, pubkey, sig);
        // Holds because the search above found no entry for this key id and the creator is not
        // handed the state.
        assert(i.second);
        return true;
    }
    state.missing_sigs.push_back(keyid);
    return false;
}

// Asks the provider first and then the scripts the state already carries. Those are accepted only
// if their own hash equals the wanted id, so a script from elsewhere cannot stand in for the one
// the output commits to.
bool GetScriptForSigning(const SigningProvider& provider, const SigningState& state, const ScriptId& id,
                         CScript& script)
{
    if (provider.GetCScriptById(id, script)) return true;
    if (!state.redeem_script.empty() && ScriptId(state.redeem_script) == id) {
        script = state.redeem_script;
        return true;
    }
    if (!state.witness_script.empty() && ScriptId(state.witness_script) == id) {
        script = state.witness_script;
        return true;
    }
    return false;
}

bool TapscriptSatisfierLookup(const BaseSignatureCreator& creator, SigningState& state,
                              const SigningProvider& provider, std::vector<unsigned char>& sig,
                              const XOnlyPublicKey& pubkey, const uint256& leaf_hash)
{
    sign_detail::RecordTaprootOrigin(provider, state, pubkey, &leaf_hash);
    // Indexed by key and leaf together, because a tapscript signature commits to its leaf and is
    // of no use in another one.
    if (const auto it = state.taproot_script_sigs.find({pubkey, leaf_hash}); it != state.taproot_script_sigs.end()) {
        sig = it->second;
        return true;
    }
    if (creator.CreateSchnorrSig(provider, sig, pubkey, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) {
        state.taproot_script_sigs[{pubkey, leaf_hash}] = sig;
        return true;
    }
    return false;
}

// Solves one layer of a script. For key and multisig scripts the stack receives the finished
// inputs, while for script-hash and witness v0 outputs it receives the script or key hash that the
// caller must descend into, and true then means only that this was found. The stack is cleared
// first, so the caller must have copied out anything it still needs.
bool SolveAndSignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
                      std::vector<std::vector<unsigned char>>& stack, OutputScriptType& kind, SigVersion sigversion,
                      SigningState& state)
{
    stack.clear();
    std::vector<std::vector<unsigned char>> solutions;
    kind = SolveScript(script, solutions);
    std::vector<unsigned char> sig;
    switch (kind) {
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::NULL_DATA:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::CHECKMODERNSIG:
    case OutputScriptType::CHECKMODERNPOLICY:
        return false;
    case OutputScriptType::ANCHOR:
        // An anchor output is spendable without any data, so an empty stack is already the full
        // answer.
        return true;
    case OutputScriptType::PUBKEY:
        if (!CreateSigForPubKey(creator, state, provider, sig, CPubKey(solutions[0]), script, sigversion)) {
            return false;
        }
        stack.push_back(std::move(sig));
        return true;
    case OutputScriptType::PUBKEYHASH: {
        assert(solutions[0].size() == 20);
        const CKeyID keyid = sign_detail::KeyIdOfBytes(solutions[0]);
        CPubKey pubkey;
        if (!LookupPubKeyForSigning(provider, state, keyid, pubkey)) {
            state.missing_pubkeys.push_back(keyid);
            return false;
        }
        if (!CreateSigForPubKey(creator, state, provider, sig, pubkey, script, sigversion)) return false;
        stack.push_back(std::move(sig));
        stack.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case OutputScriptType::SCRIPTHASH: {
        assert(solutions[0].size() == 20);
        CScript redeem;
        if (GetScriptForSigning(provider, state, ScriptId(uint160{solutions[0]}), redeem)) {
            stack.emplace_back(redeem.begin(), redeem.end());
            return true;
        }
        state.missing_redeem_script = uint160{solutions[0]};
        return false;
    }
    case OutputScriptType::MULTISIG: {
        // The solutions are the required count, the keys, and the number of keys. For 2-of-3 that
        // makes five entries, the keys sit at 1 to 3, and a full stack has three elements: the
        // extra one and two signatures.
        const size_t required = solutions.front()[0];
        stack.emplace_back(); // the extra element OP_CHECKMULTISIG consumes
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            // Every key is tried so that the state collects every signature that can be made.
            if (CreateSigForPubKey(creator, state, provider, sig, CPubKey(solutions[i]), script, sigversion) &&
                stack.size() < required + 1) {
                stack.push_back(sig);
            }
        }
        // If signatures are lacking, the stack is padded with empty elements to its full height. A
        // 2-of-3 with one signature ends as {empty, signature, empty}, and this non-empty stack
        // also tells ProduceInputSignature not to try miniscript.
        const bool solved = stack.size() == required + 1;
        while (stack.size() < required + 1) stack.emplace_back();
        return solved;
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        assert(solutions[0].size() == 32);
        uint160 id;
        // The program is the SHA256 of the witness script, and scripts are indexed by RIPEMD160 of
        // SHA256. Hashing the program once more therefore gives the id to look up.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
        CScript witness_script;
        if (GetScriptForSigning(provider, state, ScriptId(id), witness_script)) {
            stack.emplace_back(witness_script.begin(), witness_script.end());
            return true;
        }
        state.missing_witness_script = uint256{solutions[0]};
        return false;
    }
    case OutputScriptType::WITNESS_V0_KEYHASH:
        assert(solutions[0].size() == 20);
        stack.push_back(solutions[0]);
        return true;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        assert(solutions[0].size() == 32);
        return sign_detail::SignTaproot(provider, creator, XOnlyPublicKey{solutions[0]}, state, stack);
    }
    assert(false);
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Input signature production
// ---------------------------------------------------------------------------------------------------------------

bool CreateModernSigSignature(const SigningProvider& provider, const uint256& program, const uint256& message,
                              std::vector<std::vector<unsigned char>>& stack)
{
    uint8_t tag = 0;
    CKeyID unused_keyid;
    if (!provider.GetModernSigKeyInfo(program, tag, unused_keyid)) return false;
    // The tag is looked up as it stands, and the two substitutions below apply only when that
    // finds no kind. A tag that is still unknown ends the attempt.
    const ModernSigKind* kind = GetModernSigKind(1, tag);
    if (!kind && tag == 87) kind = GetModernSigKind(1, 2);
    if (!kind && tag == 44) kind = GetModernSigKind(1, 1);
    if (!kind) return false;

    SecureBytes seed;
    if (!provider.GetModernSigKeySeed(program, seed)) return false;
    if (seed.size() != kind->SeedSize()) return false;

    std::vector<uint8_t> pubkey;
    std::vector<uint8_t> seckey;
    struct SecretWipe {
        std::vector<uint8_t>& bytes;
        // Declared after seckey, so it is destroyed first and clears the bytes while the vector
        // still owns them. This happens on every return path from here on.
        ~SecretWipe() { CleanseMemory(bytes.data(), bytes.size()); }
    } secret_wipe{seckey};
    if (!kind->KeyFromSeed(seed, pubkey, seckey)) return false;
    uint256 keyid;
    if (!kind->KeyId(pubkey, keyid) || keyid != program) return false; // the seed belongs to another key
    std::vector<uint8_t> sig;
    if (!kind->Sign(seckey, std::span{message.begin(), message.size()}, sig)) return false;
    // Nothing is written to the stack before this point, and callers rely on that when they pass a
    // live witness stack.
    stack = {std::move(pubkey), std::move(sig)};
    return true;
}

bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pubkey, SigningState& state)
{
    // A complete state has already passed verification and is left alone.
    if (state.complete) return true;
    if (const std::optional<bool> modern = sign_detail::ProduceModernSigSpend(provider, creator, script_pubkey, state)) {
        return *modern;
    }

    int witness_version = 0;
    std::vector<unsigned char> witness_program;
    const bool v0_program = script_pubkey.MatchWitnessProgram(witness_version, witness_program) && witness_version == 0;

    std::vector<std::vector<unsigned char>> result;
    OutputScriptType kind;
    bool solved = SolveAndSignStep(provider, creator, script_pubkey, result, kind, SigVersion::BASE, state);
    bool p2sh = false;
    CScript subscript;

    if (solved && kind == OutputScriptType::SCRIPTHASH) {
        // The redeem script is copied out before the next step, which clears result. It is stored
        // in the state even if signing then fails, so that another signer can use it.
        subscript = CScript(std::span{result[0]});
        state.redeem_script = subscript;
        // P2SH inside P2SH is not a valid spend, so a second script hash counts as unsolved.
        solved = SolveAndSignStep(provider, creator, subscript, result, kind, SigVersion::BASE, state) &&
                 kind != OutputScriptType::SCRIPTHASH;
        p2sh = true;
    }

    if (solved && kind == OutputScriptType::WITNESS_V0_KEYHASH) {
        if (creator.CreatorSetting() == SIGNING_MODE_UNIFIED) {
            // The chain accepts only the unified key-hash witness [signature ending 0x21, compressed key].
            const CKeyID keyid = sign_detail::KeyIdOfBytes(result[0]);
            CPubKey pubkey;
            std::vector<unsigned char> sig;
            if (LookupPubKeyForSigning(provider, state, keyid, pubkey) &&
                CreateSigForPubKey(creator, state, provider, sig, pubkey, CScript(), SigVersion::WITNESS_V0)) {
                state.script_witness.stack = {std::move(sig), std::vector<unsigned char>(pubkey.begin(), pubkey.end())};
                state.uses_witness = true;
                result.clear();
                solved = true;
            } else {
                solved = false;
            }
        } else {
            CScript witness_script;
            // A key-hash program is signed as if its script were the classic pay-to-key-hash
            // template. Solving that template gives the signature and then the public key, which
            // is exactly the witness. The script is only the script code and is not itself
            // revealed.
            witness_script.AppendOpcode(OP_DUP).AppendOpcode(OP_HASH160).PushData(result[0]);
            witness_script.AppendOpcode(OP_EQUALVERIFY).AppendOpcode(OP_CHECKSIG);
            OutputScriptType subkind;
            solved = SolveAndSignStep(provider, creator, witness_script, result, subkind, SigVersion::WITNESS_V0, state);
            state.script_witness.stack = result;
            state.uses_witness = true;
            result.clear();
        }
    } else if (solved && kind == OutputScriptType::WITNESS_V0_SCRIPTHASH) {
        const CScript witness_script(std::span{result[0]});
        state.witness_script = witness_script;
        OutputScriptType subkind = OutputScriptType::NONSTANDARD;
        solved = SolveAndSignStep(provider, creator, witness_script, result, subkind, SigVersion::WITNESS_V0, state) &&
                 subkind != OutputScriptType::SCRIPTHASH && subkind != OutputScriptType::WITNESS_V0_SCRIPTHASH &&
                 subkind != OutputScriptType::WITNESS_V0_KEYHASH;
        // Miniscript is tried only if the template solver left nothing at all. A partly signed
        // multisig has a padded stack and keeps it.
        if (!solved && result.empty()) {
            const sign_detail::WshSatisfier satisfier{{provider, state, creator, witness_script}};
            const std::optional<miniscript::MiniscriptInputStack> sat = sign_detail::SatisfyMiniscript(satisfier);
            if (sat && !sat->malleable && sat->has_sig) {
                result = sat->stack;
                // A stack that is not certain to be available is still kept as partial data, but
                // the input does not count as solved.
                solved = sat->available == miniscript::Availability::YES;
            }
        }
        // The witness script must be the last element, since the interpreter checks it against the
        // program before running it on the rest.
        result.emplace_back(witness_script.begin(), witness_script.end());
        state.script_witness.stack = result;
        state.uses_witness = true;
        result.clear();
    } else if (kind == OutputScriptType::WITNESS_V1_TAPROOT && !p2sh) {
        state.uses_witness = true;
        // Replaced only on success, so a failed taproot attempt keeps the witness the state came
        // with.
        if (solved) state.script_witness.stack = result;
        result.clear();
    }

    if (!state.uses_witness) state.script_witness.stack.clear();
    // For P2SH the redeem script is the last push. With a witness program inside, result is empty
    // by now, so the scriptSig consists of that one push.
    if (p2sh) result.emplace_back(subscript.begin(), subscript.end());
    state.script_sig = (!p2sh && (v0_program || state.uses_witness)) ? CScript() : sign_detail::PushAll(result);

    // The partial scriptSig and witness built above stay in the state, although the spend is not
    // complete.
    if (!solved) {
        state.complete = false;
        return false;
    }
    return sign_detail::VerifyProduced(creator, script_pubkey, state);
}

bool IsSegwitOutputForProvider(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.MatchWitnessProgram(version, program)) return true;
    if (IsModernSigScript(script)) return true;
    if (script.IsP2SHPattern()) {
        std::vector<std::vector<unsigned char>> solutions;
        SolveScript(script, solutions);
        CScript redeem;
        // A P2SH output shows only a hash, so whether it wraps a witness program can be told only
        // if the provider has the redeem script. If it does not, the answer is false.
        if (provider.GetCScriptById(ScriptId(uint160{solutions[0]}), redeem)) {
            return redeem.MatchWitnessProgram(version, program);
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Signature data of an input
// ---------------------------------------------------------------------------------------------------------------

bool SignatureExtractorChecker::CheckEcdsaSig(std::span<const unsigned char> sig,
                                              std::span<const unsigned char> pubkey, const CScript& script_code,
                                              SigVersion sigversion, bool unified) const
{
    // The wrapped checker decides first, and only signatures it accepts are recorded. Verifying a
    // script with this checker thus gathers its valid signatures as a side effect.
    if (!m_checker.CheckEcdsaSig(sig, pubkey, script_code, sigversion, unified)) return false;
    if (const std::optional<CPubKey> key = sign_detail::PubKeyFromPush(pubkey)) {
        m_state.signatures.try_emplace(key->GetID(), *key, std::vector<unsigned char>(sig.begin(), sig.end()));
    }
    return true;
}

bool SignatureExtractorChecker::CheckModernSpend(std::span<const unsigned char> program,
                                                 const WitnessElements& witness, uint32_t flags) const
{
    if (!m_checker.CheckModernSpend(program, witness, flags)) return false;
    // A 20-byte program is a key-hash spend whose witness is the signature followed by the key.
    // Other program sizes are passed through without recording anything.
    if (program.size() == 20 && witness.size() >= 2) {
        const CPubKey key(witness[1]);
        if (key.ParsesOnCurve()) m_state.signatures.try_emplace(key.GetID(), key, witness[0]);
    }
    return true;
}

// Recovers what an input already carries. Full verification comes first and settles the matter if
// it succeeds; otherwise the scripts are unwrapped layer by layer and multisig signatures are
// matched to their keys. The index must be in range.
SigningState SigningStateFromTransaction(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout,
                                         const PrecomputedTransactionData* txdata)
{
    assert(tx.vin.size() > n_in);
    SigningState state;
    state.script_sig = tx.vin[n_in].scriptSig;
    state.script_witness = tx.vin[n_in].scriptWitness;

    // A working copy, because the layers below are popped off it while the state keeps the
    // original witness.
    std::vector<std::vector<unsigned char>> witness_stack = state.script_witness.stack;
    std::vector<std::vector<unsigned char>> script_stack;
    const BaseSignatureChecker accept_nothing;
    // Run only to turn the scriptSig's pushes into a stack. The return value does not matter, as
    // whatever was pushed is examined below.
    EvaluateScript(script_stack, state.script_sig, SCRIPT_VERIFY_STRICTENC, accept_nothing, SigVersion::BASE);

    // Declared outside the branch because txdata may point at it until the function returns. In
    // that case only the slot of this input is filled, so a caller that knows every spent output
    // should pass its own data.
    PrecomputedTransactionData own_txdata;
    if (!txdata) {
        std::vector<CTxOut> spent(tx.vin.size());
        spent[n_in] = txout;
        own_txdata.Prepare(CTransaction(tx), std::move(spent), /*force=*/true);
        txdata = &own_txdata;
    }
    const MutableTransactionSignatureChecker tx_checker(&tx, n_in, txout.nValue, *txdata, MissingDataBehavior::Fail);
    const SignatureExtractorChecker extractor(state, tx_checker);

    // Even when this fails, the extractor has already stored each signature that was found valid
    // along the way.
    if (VerifyScriptPair(state.script_sig, txout.scriptPubKey, &state.script_witness, STANDARD_SCRIPT_VERIFY_FLAGS,
                         extractor)) {
        state.complete = true;
        return state;
    }

    std::vector<std::vector<unsigned char>> solutions;
    OutputScriptType kind = SolveScript(txout.scriptPubKey, solutions);
    CScript next_script = txout.scriptPubKey;
    SigVersion sigversion = SigVersion::BASE;

    if (kind == OutputScriptType::SCRIPTHASH && !script_stack.empty() && !script_stack.back().empty()) {
        state.redeem_script = CScript(std::span{script_stack.back()});
        next_script = state.redeem_script;
        kind = SolveScript(next_script, solutions);
        script_stack.pop_back();
    }
    if (kind == OutputScriptType::WITNESS_V0_SCRIPTHASH && !witness_stack.empty() && !witness_stack.back().empty()) {
        state.witness_script = CScript(std::span{witness_stack.back()});
        next_script = state.witness_script;
        kind = SolveScript(next_script, solutions);
        witness_stack.pop_back();
        // From here on the witness elements below the script take the place of the scriptSig
        // stack, so the multisig matching serves both kinds.
        script_stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (kind == OutputScriptType::MULTISIG && !script_stack.empty()) {
        assert(solutions.size() > 1);
        // Signatures appear in the same order as their keys, so the search goes on after the last
        // matched key. In a 2-of-3, once the first key is matched, the next element is tried
        // against the second and third only.
        size_t last = 0;
        for (const auto& element : script_stack) {
            for (size_t i = last; i + 2 < solutions.size(); ++i) {
                const CPubKey key(solutions[i + 1]);
                if (state.signatures.count(key.GetID()) ||
                    extractor.CheckEcdsaSig(element, solutions[i + 1], next_script, sigversion, true)) {
                    last = i + 1;
                    break;
                }
            }
        }
    }
    return state;
}

// A complete side wins outright, this one first. If neither is complete, only the scripts and
// signatures are taken over: a script just where this state has none, and a signature just for
// keys not yet present, since map merge leaves existing entries alone.
void SigningState::Merge(SigningState other)
{
    if (complete) return;
    if (other.complete) {
        *this = std::move(other);
        return;
    }
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = std::move(other.redeem_script);
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = std::move(other.witness_script);
    signatures.merge(other.signatures);
}

void ApplySignatureToInput(CTxIn& input, const SigningState& state)
{
    input.scriptSig = state.script_sig;
    input.scriptWitness = state.script_witness;
}

// ---------------------------------------------------------------------------------------------------------------
// Transaction signing
// ---------------------------------------------------------------------------------------------------------------

bool SignTransactionInputs(CMutableTransaction& tx, const SigningProvider& provider,
                           const std::map<COutPoint, Coin>& coins, int hash_type,
                           std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* spent_total,
                           int32_t signing_mode)
{
    // A snapshot taken before any input changes. The precomputed data and the final check read it
    // while the loop writes to tx.
    const CTransaction tx_const(tx);
    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    bool all_found = true;
    for (const CTxIn& in : tx.vin) {
        const auto it = coins.find(in.prevout);
        if (it == coins.end() || it->second.out.nValue == -1) {
            all_found = false;
            break;
        }
        spent_outputs.push_back(it->second.out);
    }
    // All or nothing: spent outputs must line up with the inputs one to one, so a partial list is
    // dropped. Signing that needs every spent output then fails for all inputs, including those
    // whose coin is known.
    if (!all_found) spent_outputs.clear();
    txdata.Prepare(tx_const, std::move(spent_outputs), /*force=*/true);

    if (spent_total) *spent_total = CAmount{0};
    // Without the ANYONECANPAY bit the type must be exactly SINGLE, so 3 and 0x83 both count. Such
    // a signature covers the output with the input's own index, and an input beyond the last
    // output is not signed.
    const bool single = (hash_type & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE;

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CTxIn& input = tx.vin[i];
        const auto coin = coins.find(input.prevout);
        if (coin == coins.end() || coin->second.out.nValue == -1) {
            if (spent_total) spent_total->reset();
            input_errors[i] = bilingual_str::FromLiteral(_("Input not found or already spent"));
            continue;
        }
        const CAmount amount = coin->second.out.nValue;
        const CScript& prev_script = coin->second.out.scriptPubKey;
        // Once the total has been reset it stays empty, so a later input cannot turn it into a
        // partial sum.
        if (spent_total && spent_total->has_value()) {
            if (amount < 1) {
                spent_total->reset();
            } else {
                **spent_total += amount;
            }
        }
        const bool had_data = !input.scriptSig.empty() || !input.scriptWitness.IsNull();

        SigningState state = SigningStateFromTransaction(tx, i, coin->second.out, &txdata);
        if (!single || i < tx.vout.size()) {
            MutableTransactionSignatureCreator creator(tx, i, amount, &txdata, hash_type);
            creator.m_creator_setting = signing_mode;
            ProduceInputSignature(provider, creator, prev_script, state);
            // A non-witness ECDSA signature does not commit to the amount spent, so the total
            // cannot be vouched for and is withdrawn.
            if (!state.uses_witness && spent_total) spent_total->reset();
        }

        if (state.complete || !had_data) {
            ApplySignatureToInput(input, state);
        } else if (!txdata.m_spent_outputs_ready) {
            input_errors[i] = bilingual_str::FromLiteral(_("Input already carries signature data that cannot be "
                                                           "read back without the previous output of every input"));
            continue;
        }

        // An amount equal to MAX_MONEY is taken as not given. Witness and unified signatures
        // commit to the amount, so the input is reported as such before the script check can give
        // a less helpful reason.
        if (amount == MAX_MONEY && (!input.scriptWitness.IsNull() || signing_mode == SIGNING_MODE_UNIFIED)) {
            input_errors[i] = bilingual_str::FromLiteral(_("Missing amount"));
            continue;
        }

        if (state.complete) {
            // The map may come in with errors from an earlier pass, so success has to remove the
            // entry for this input.
            input_errors.erase(i);
            continue;
        }
        ScriptError serror = SCRIPT_ERR_OK;
        const TransactionSignatureChecker checker(&tx_const, i, amount, txdata, MissingDataBehavior::Fail);
        // Checks what the input really holds now, mainly to learn why it falls short. If the data
        // does verify, the input counts as signed after all.
        if (VerifyScriptPair(input.scriptSig, prev_script, &input.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS,
                             checker, &serror)) {
            input_errors.erase(i);
        } else if (serror == SCRIPT_ERR_INVALID_STACK_OPERATION) {
            input_errors[i] =
                bilingual_str::FromPlainText("Unable to sign input, invalid stack size (possibly missing key)");
        } else if (serror == SCRIPT_ERR_SIG_NULLFAIL) {
            input_errors[i] = bilingual_str::FromPlainText(
                "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
        } else {
            input_errors[i] = bilingual_str::FromPlainText(ScriptErrorText(serror));
        }
    }
    // True only when no entry is left, including entries the caller passed in under indexes this
    // transaction does not have.
    return input_errors.empty();
}
