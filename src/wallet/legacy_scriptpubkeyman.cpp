// The legacy key store: loading, lookups, the legacy ownership rules, the decryption check and the deletion of the
// legacy records.

#include <wallet/legacy_scriptpubkeyman.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace wallet {

const std::unordered_set<OutputType> LEGACY_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                         OutputType::BECH32};

// Length decides first and bytes are compared only between scripts of equal length, so a 25-byte
// script sorts before a 35-byte one whatever they contain. Equal scripts give false both ways, as
// an ordered container requires.
bool LegacyScriptOrder::operator()(const CScript& a, const CScript& b) const
{
    if (a.size() != b.size()) return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

using LegacySolutionPushes = std::vector<std::vector<unsigned char>>;

/** The id of a key by its pushed bytes, whatever their form. */
CKeyID LegacyKeyIdOfPush(const std::vector<unsigned char>& push)
{
    // The hash covers the bytes as pushed, so the compressed and uncompressed forms of one key
    // have different ids and holding one form does not match the other.
    return CKeyID{Hash160(push)};
}

/** The store holds the key of every push. */
bool LegacyHoldsAllKeys(const LegacyDataSPKM& store, std::span<const std::vector<unsigned char>> keys)
{
    // One missing key makes this false even when the script needs fewer signatures: a 2-of-3
    // multisig with two held keys does not count as spendable.
    return std::all_of(keys.begin(), keys.end(),
                       [&](const auto& key) { return store.HasKeyId(LegacyKeyIdOfPush(key)); });
}

/** The witness-script id of a version-0 script hash program: RIPEMD-160 of the 32-byte program. */
ScriptId LegacyWitnessScriptId(const std::vector<unsigned char>& program)
{
    // The program is already the SHA-256 of the witness script, and a script id is the RIPEMD-160
    // of a SHA-256. One more hash therefore gives the id under which the store files the script.
    uint160 id;
    CRIPEMD160().Write(program.data(), program.size()).Finalize(id.begin());
    return ScriptId{id};
}

/** Judges the nested script; nothing decided (MATCH_NONE) falls through to the enclosing watch check. */
std::optional<LegacyMatch> LegacyNestedMatch(const LegacyDataSPKM& store, const CScript& nested,
                                             LegacyScriptContext context)
{
    // MATCH_INVALID is handed on as a decision, so an invalid nested script is not rescued by the
    // watch check. The recursion is bounded: a redeem script may lead to a witness script, and
    // inside that the script-hash and witness cases return at once.
    const LegacyMatch nested_match{MatchLegacyScript(store, nested, context, /*recurse=*/true)};
    if (nested_match == LegacyMatch::MATCH_NONE) return std::nullopt;
    return nested_match;
}

/** The decision of the script's type, or nothing when the watch check decides. */
std::optional<LegacyMatch> LegacyMatchByType(const LegacyDataSPKM& store, const CScript& script,
                                             LegacyScriptContext context, bool recurse)
{
    LegacySolutionPushes solutions;
    const OutputScriptType type{SolveScript(script, solutions)};
    const bool in_witness{context == LegacyScriptContext::CTX_WITNESS_SCRIPT};
    const bool top_level{context == LegacyScriptContext::CTX_TOP_LEVEL};

    // Returning nothing and returning MATCH_INVALID are different answers. The first lets
    // MatchLegacyScript ask whether the script is watched; the second ends the judgement, even for
    // a script that is being watched.
    switch (type) {
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::ANCHOR:
    case OutputScriptType::NULL_DATA:
    case OutputScriptType::WITNESS_V1_TAPROOT:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::CHECKMODERNPOLICY:
        return std::nullopt;
    case OutputScriptType::PUBKEY:
        // Version-0 witness scripts are limited to compressed keys of 33 bytes. The form is tested
        // before ownership, so a held key in its 65-byte form still gives MATCH_INVALID.
        if (in_witness && solutions[0].size() != CPubKey::COMPRESSED_SIZE) return LegacyMatch::MATCH_INVALID;
        if (store.HasKeyId(LegacyKeyIdOfPush(solutions[0]))) return LegacyMatch::MATCH_SPENDABLE;
        return std::nullopt;
    case OutputScriptType::PUBKEYHASH: {
        const CKeyID keyid{uint160{solutions[0]}};
        // The comparison with false is deliberate: an unknown key gives an empty optional, which
        // is not equal to false, so it goes on to the lookups below. Negating the optional with !
        // would test for presence instead.
        if (in_witness && store.IsCompressedKey(keyid) == false) return LegacyMatch::MATCH_INVALID;
        if (store.HasKeyId(keyid)) return LegacyMatch::MATCH_SPENDABLE;
        return std::nullopt;
    }
    case OutputScriptType::SCRIPTHASH: {
        // A script hash is evaluated only as the output itself, so one nested in a redeem or
        // witness script is invalid.
        if (!top_level) return LegacyMatch::MATCH_INVALID;
        CScript redeem_script;
        if (!store.GetCScriptById(ScriptId{uint160{solutions[0]}}, redeem_script)) return std::nullopt;
        // Without recursion, knowing the redeem script is enough and its content is not judged.
        // CanProvideFor asks in this mode, where MATCH_SPENDABLE does not mean that the keys are
        // held.
        if (!recurse) return LegacyMatch::MATCH_SPENDABLE;
        return LegacyNestedMatch(store, redeem_script, LegacyScriptContext::CTX_REDEEM_SCRIPT);
    }
    case OutputScriptType::MULTISIG: {
        // Bare multisig outputs are never spendable here, only watched.
        if (top_level) return std::nullopt;
        // The solver puts the required signature count first and the number of keys last. A 2-of-3
        // multisig yields five entries, and this span covers the three keys in the middle.
        const std::span<const std::vector<unsigned char>> keys{solutions.begin() + 1, solutions.end() - 1};
        if (in_witness) {
            for (const auto& key : keys) {
                if (key.size() != CPubKey::COMPRESSED_SIZE) return LegacyMatch::MATCH_INVALID;
            }
        }
        if (LegacyHoldsAllKeys(store, keys)) return LegacyMatch::MATCH_SPENDABLE;
        return std::nullopt;
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        if (in_witness) return LegacyMatch::MATCH_INVALID;
        // A native witness output counts only when the store also holds the output script itself;
        // the key or witness script alone is not enough. Inside a script hash this test is
        // skipped, because the lookup of the redeem script has already found it.
        if (top_level && !store.HasCScriptId(ScriptId{script})) return std::nullopt;
        CScript witness_script;
        if (!store.GetCScriptById(LegacyWitnessScriptId(solutions[0]), witness_script)) return std::nullopt;
        if (!recurse) return LegacyMatch::MATCH_SPENDABLE;
        return LegacyNestedMatch(store, witness_script, LegacyScriptContext::CTX_WITNESS_SCRIPT);
    }
    case OutputScriptType::WITNESS_V0_KEYHASH: {
        if (in_witness) return LegacyMatch::MATCH_INVALID;
        if (top_level && !store.HasCScriptId(ScriptId{script})) return std::nullopt;
        // The key inside is always judged, whatever the recurse flag.
        const CScript key_script{ScriptForDestination(PKHash{uint160{solutions[0]}})};
        // The key is judged as a pay-to-pubkey-hash script in witness context, so an uncompressed
        // key makes the output invalid here too.
        return LegacyNestedMatch(store, key_script, LegacyScriptContext::CTX_WITNESS_SCRIPT);
    }
    case OutputScriptType::CHECKMODERNSIG: {
        // A uint256 takes exactly 32 bytes, so a push of another length is left to the watch check
        // before one is built from it.
        if (solutions[0].size() != uint256::size()) return std::nullopt;
        uint8_t kind_tag{0};
        CKeyID keyid;
        if (store.GetModernSigKeyInfo(uint256{solutions[0]}, kind_tag, keyid) && store.HasKeyId(keyid)) {
            return LegacyMatch::MATCH_SPENDABLE;
        }
        return std::nullopt;
    }
    }
    return std::nullopt;
}

} // namespace

// The rules of the script type come first and the watched set is asked only when they decide
// nothing. A script that is both spendable and watched is therefore reported as spendable.
LegacyMatch MatchLegacyScript(const LegacyDataSPKM& store, const CScript& script, LegacyScriptContext context,
                              bool recurse)
{
    if (const auto decided{LegacyMatchByType(store, script, context, recurse)}) return *decided;
    return store.IsWatchedScript(script) ? LegacyMatch::MATCH_WATCHED : LegacyMatch::MATCH_NONE;
}

// The output parameter is written only on success. A push that has the form of a public key but is
// not a point on the curve is refused.
bool ExtractSinglePubKey(const CScript& script, CPubKey& pubkey)
{
    LegacySolutionPushes solutions;
    if (SolveScript(script, solutions) != OutputScriptType::PUBKEY) return false;
    const CPubKey pushed{solutions[0]};
    if (!pushed.ParsesOnCurve()) return false;
    pubkey = pushed;
    return true;
}

// The script is turned into a descriptor and expanded at position 0, and the ids are taken from
// both the public keys and the key origins found. The set drops duplicates and sorts the result; a
// failed expansion gives an empty list.
std::vector<CKeyID> AffectedKeyIds(const CScript& script, const SigningProvider& provider)
{
    const auto descriptor{InferDescriptorFromScript(script, provider)};
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    if (!descriptor->ExpandScripts(0, g_empty_signing_provider, scripts, expanded)) return {};
    std::set<CKeyID> ids;
    for (const auto& entry : expanded.pubkeys) ids.insert(entry.first);
    for (const auto& entry : expanded.origins) ids.insert(entry.first);
    return {ids.begin(), ids.end()};
}

// --- ownership and the key-manager slots ---

OwnershipType LegacyDataSPKM::IsMine(const CScript& script) const
{
    // Invalid scripts and unknown scripts both end as ISMINE_NO, so a caller that must tell them
    // apart has to use MatchLegacyScript.
    switch (MatchLegacyScript(*this, script, LegacyScriptContext::CTX_TOP_LEVEL, /*recurse=*/true)) {
    case LegacyMatch::MATCH_WATCHED:
        return ISMINE_WATCHED;
    case LegacyMatch::MATCH_SPENDABLE:
        return ISMINE_SPENDABLE;
    case LegacyMatch::MATCH_NONE:
    case LegacyMatch::MATCH_INVALID:
        break;
    }
    return ISMINE_NO;
}

// Tries the master key on the encrypted keys and returns true when none fails. Until one full pass
// has succeeded, every key is tried and its record rewritten; after that the first key is enough.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{m_key_store_mutex};
    if (!m_keys.empty()) {
        // Only a damaged file holds plain keys beside master keys: refuse to call such a wallet unlocked.
        LogWarning("%s CheckDecryptionKey: the wallet holds unencrypted keys beside its master keys; the wallet "
                   "file may be corrupt",
                   m_storage.DisplayLabel());
        return false;
    }
    // A store without encrypted keys has nothing to contradict the master key, so it accepts the
    // one given.
    bool passed{m_crypted_keys.empty()};
    bool failed{false};
    WalletBatch batch{m_storage.GetWalletDatabase()};
    for (const auto& [keyid, entry] : m_crypted_keys) {
        CKey key;
        if (!DecryptPrivateKey(master_key, entry.second, entry.first, key)) {
            failed = true;
            break;
        }
        passed = true;
        if (m_decryption_checked_all) break;
        // The record was loaded without its checksum: rewriting it stores one (the result does not matter here,
        // the next load merely checks again).
        batch.StoreCryptedKey(entry.first, entry.second, m_key_metadata[keyid]);
    }
    // With three keys, a success followed by a failure throws, because the master key is evidently
    // right and a record is damaged. A failure on the first key leaves passed false and returns
    // false below, the plain case of a wrong master key.
    if (passed && failed) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be "
                                 "corrupt.");
    }
    if (failed || !passed) return false;
    // This line is reached only without a failure, so either the whole map was decrypted in this
    // call or the flag was already set.
    m_decryption_checked_all = true;
    return true;
}

bool LegacyDataSPKM::IsActiveScript(const CScript& script) const
{
    std::lock_guard lock{m_key_store_mutex};
    // Scripts the store does not own are refused first, which spares them the descriptor inference
    // below. Of an owned script, one key derived from the active seed is enough, but a key without
    // metadata ends the search with false.
    if (IsMine(script) == ISMINE_NO) return false;
    for (const CKeyID& keyid : AffectedKeyIds(script, *this)) {
        const auto it{m_key_metadata.find(keyid)};
        if (it == m_key_metadata.end()) return false;
        const CKeyID& seed_id{it->second.chain_seed_id};
        if (!seed_id.IsNull() && seed_id == m_active_hd_chain.seed_id) return true;
    }
    return false;
}

std::unique_ptr<SigningProvider> LegacyDataSPKM::SolvingProviderFor(const CScript&) const
{
    // The provider works on this store rather than on a copy, so it must not outlive the store.
    return std::make_unique<LegacySigningProvider>(*this);
}

// The quick answer comes from the match without recursion. Otherwise a placeholder signing run
// fills state, and the script counts when a signature in it belongs to a held key; state is left
// untouched on the quick path.
bool LegacyDataSPKM::CanProvideFor(const CScript& script, SigningState& state)
{
    const LegacyMatch match{MatchLegacyScript(*this, script, LegacyScriptContext::CTX_TOP_LEVEL, /*recurse=*/false)};
    if (match == LegacyMatch::MATCH_WATCHED || match == LegacyMatch::MATCH_SPENDABLE) return true;
    // Only what signing learns about the script counts, not whether the placeholder signature completes.
    const SigningProvider& provider{*this};
    ProduceInputSignature(provider, DummyCreatorPlain, script, state);
    return std::any_of(state.signatures.begin(), state.signatures.end(),
                       [&](const auto& entry) { return HasKeyId(entry.first); });
}

uint256 LegacyDataSPKM::ManagerId() const
{
    // The id is a constant that does not depend on the content, so two legacy stores could not be
    // told apart by it.
    uint256 id;
    id.begin()[0] = 1;
    return id;
}

OutputScriptSet LegacyDataSPKM::AllScriptPubKeys() const
{
    // IsMine and the lookups beneath it take this same mutex again, so it has to be recursive.
    // Holding it here keeps the candidates and the judgement on one state of the store.
    std::lock_guard lock{m_key_store_mutex};
    const OutputScriptSet candidates{CollectCandidateScripts()};
    OutputScriptSet owned;
    owned.reserve(candidates.size());
    for (const CScript& script : candidates) {
        // The candidates are every form a key or script could be paid through, including forms the
        // legacy rules do not accept, so each one is judged. Watched scripts pass this test as
        // well as spendable ones.
        if (IsMine(script) != ISMINE_NO) owned.insert(script);
    }
    return owned;
}

// --- signing-provider lookups ---

bool LegacyDataSPKM::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_key_store_mutex};
    return AddPlainKey(key, pubkey);
}

// Takes no lock itself, so the caller must hold the key-store mutex, as AddKeyPubKeyInner does.
// The given public key is remembered as it is and not compared with the private key, so the caller
// must pass a matching pair.
bool LegacyDataSPKM::AddPlainKey(const CKey& key, const CPubKey& pubkey)
{
    m_plain_key_pubkeys[pubkey.GetID()] = pubkey;
    return FillableSigningProvider::AddKeyPubKey(key, pubkey);
}

CPubKey LegacyDataSPKM::PlainKeyPubKey(const CKeyID& keyid, const CKey& key) const
{
    // The remembered public key saves an elliptic-curve multiplication per key, which counts when
    // the candidate scripts of a large wallet are built. Computing it is the fallback for a key
    // that was not added through AddPlainKey.
    const auto it{m_plain_key_pubkeys.find(keyid)};
    return it != m_plain_key_pubkeys.end() ? it->second : key.ComputePubKey();
}

bool LegacyDataSPKM::HasKeyId(const CKeyID& keyid) const
{
    std::lock_guard lock{m_key_store_mutex};
    // Once the wallet has master keys, the encrypted map alone decides. Nothing is decrypted, so a
    // locked wallet still recognises its keys.
    if (m_storage.HasMasterKeys()) return m_crypted_keys.contains(keyid);
    return FillableSigningProvider::HasKeyId(keyid);
}

bool LegacyDataSPKM::GetKey(const CKeyID& keyid, CKey& key) const
{
    std::lock_guard lock{m_key_store_mutex};
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::GetKey(keyid, key);
    const auto it{m_crypted_keys.find(keyid)};
    if (it == m_crypted_keys.end()) return false;
    const auto& [pubkey, crypted_secret] = it->second;
    // Decryption happens inside the callback, so the master key is not copied out of the storage.
    // The result of DecryptPrivateKey is what the callback reports.
    return m_storage.RunWithMasterKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, crypted_secret, pubkey, key);
    });
}

bool LegacyDataSPKM::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    std::lock_guard lock{m_key_store_mutex};
    if (m_storage.HasMasterKeys()) {
        const auto it{m_crypted_keys.find(keyid)};
        if (it != m_crypted_keys.end()) {
            pubkey = it->second.first;
            return true;
        }
    } else if (FillableSigningProvider::GetPubKeyById(keyid, pubkey)) {
        return true;
    }
    // Watched public keys are the last resort in both modes, so this can return a public key for
    // an id that HasKeyId denies.
    return GetWatchedPubKey(keyid, pubkey);
}

bool LegacyDataSPKM::GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const
{
    KeyOriginMetadata meta;
    {
        std::lock_guard lock{m_key_store_mutex};
        const auto it{m_key_metadata.find(keyid)};
        if (it == m_key_metadata.end()) return false;
        meta = it->second;
    }
    if (meta.has_key_origin) {
        info.fingerprint = meta.origin.fingerprint;
        info.path = meta.origin.path;
    } else {
        // Without a recorded origin the key is presented as its own root: its fingerprint is the
        // start of its id, which is how BIP32 defines the fingerprint of a key.
        std::memcpy(info.fingerprint.data(), keyid.begin(), info.fingerprint.size());
    }
    return true;
}

void LegacyDataSPKM::LoadKeyMeta(const CKeyID& keyid, const KeyOriginMetadata& meta)
{
    std::lock_guard lock{m_key_store_mutex};
    // Assignment replaces an existing entry, including one a pool entry created, whereas
    // LoadPoolEntry leaves existing metadata alone.
    m_key_metadata[keyid] = meta;
}

void LegacyDataSPKM::LoadScriptMeta(const ScriptId& script_id, const KeyOriginMetadata& meta)
{
    std::lock_guard lock{m_key_store_mutex};
    m_script_id_metadata[script_id] = meta;
}

// --- loading ---

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    return AddKeyPubKeyInner(key, pubkey);
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                    bool checksum_valid)
{
    // One record without a checksum clears the flag for the whole store, so the next
    // CheckDecryptionKey tries the keys in full and rewrites their records. Later records with a
    // valid checksum do not set it again.
    if (!checksum_valid) {
        std::lock_guard lock{m_key_store_mutex};
        m_decryption_checked_all = false;
    }
    return AddCryptedKeyToStore(pubkey, crypted_secret);
}

bool LegacyDataSPKM::AddCryptedKeyToStore(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret)
{
    std::lock_guard lock{m_key_store_mutex};
    // Plain and encrypted keys must not share a store, because the lookups choose one map by
    // HasMasterKeys and would miss the other. The refusal comes before anything is changed.
    if (!m_keys.empty()) return false;
    m_crypted_keys[pubkey.GetID()] = std::make_pair(pubkey, crypted_secret);
    LearnKeyScripts(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeem_script)
{
    // A script of exactly the maximum size is still stored. A larger one is left out of the store,
    // yet the result is true so that the load goes on.
    if (redeem_script.size() <= LEGACY_MAX_REDEEM_SCRIPT_SIZE) {
        return FillableSigningProvider::AddCScript(redeem_script);
    }
    // Such a script can never be redeemed; the wallet still loads, and the user is told which address to avoid.
    WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus "
                    "can never be redeemed. Do not use address %s.\n",
                    "LoadCScript", redeem_script.size(), LEGACY_MAX_REDEEM_SCRIPT_SIZE,
                    EncodeAddress(ScriptHashOfScript(redeem_script)));
    return true;
}

bool LegacyDataSPKM::LoadWatchScript(const CScript& script)
{
    return AddWatchScriptToStore(script);
}

bool LegacyDataSPKM::AddWatchScriptToStore(const CScript& script)
{
    std::lock_guard lock{m_key_store_mutex};
    // Inserting into a set makes a repeated load of the same script harmless. When the script is a
    // bare public key, the key is also filed by its id below, which lets GetWatchedPubKey and
    // IsCompressedKey answer for it.
    m_watch_scripts.insert(script);
    CPubKey pubkey;
    if (ExtractSinglePubKey(script, pubkey)) {
        m_watch_pubkeys[pubkey.GetID()] = pubkey;
        LearnKeyScripts(pubkey);
    }
    return true;
}

void LegacyDataSPKM::LoadActiveHDChain(const HDChainState& chain)
{
    std::lock_guard lock{m_key_store_mutex};
    m_active_hd_chain = chain;
}

void LegacyDataSPKM::AddInactiveChain(const HDChainState& chain)
{
    std::lock_guard lock{m_key_store_mutex};
    // The chains are keyed by seed id, so a null one is a caller's error. LoadKeyMetadataRecord
    // keeps to this by skipping metadata without a seed.
    assert(!chain.seed_id.IsNull());
    m_inactive_chains[chain.seed_id] = chain;
}

void LegacyDataSPKM::LoadPoolEntry(int64_t index, const KeyPoolEntry& entry)
{
    std::lock_guard lock{m_key_store_mutex};
    if (entry.pre_split) {
        set_pre_split_keypool.insert(index);
    } else if (entry.internal) {
        setInternalKeyPool.insert(index);
    } else {
        setExternalKeyPool.insert(index);
    }
    // The highest index is tracked across all three sets, since they share one numbering: after
    // entries 4, 9 and 7 it is at least 9.
    m_max_keypool_index = std::max(m_max_keypool_index, index);
    const CKeyID keyid{entry.vchPubKey.GetID()};
    m_key_to_pool_index[keyid] = index;
    // A later "keymeta" record of the key replaces this.
    m_key_metadata.try_emplace(keyid, entry.time);
}

// --- lookups ---

std::optional<bool> LegacyDataSPKM::IsCompressedKey(const CKeyID& keyid) const
{
    // There are three answers: an empty result means that the id is unknown, which is not the same
    // as uncompressed. MatchLegacyScript rejects a witness key on false and lets an unknown one
    // pass on.
    std::lock_guard lock{m_key_store_mutex};
    // The same sources in the same order as GetPubKeyById; a plain key's form is its compressed flag, so no public
    // key needs computing (this is asked for every witness output the wallet examines).
    if (m_storage.HasMasterKeys()) {
        const auto it{m_crypted_keys.find(keyid)};
        if (it != m_crypted_keys.end()) return it->second.first.IsCompressed();
    } else if (const auto it{m_keys.find(keyid)}; it != m_keys.end()) {
        return it->second.IsCompressed();
    }
    if (const auto it{m_watch_pubkeys.find(keyid)}; it != m_watch_pubkeys.end()) return it->second.IsCompressed();
    return std::nullopt;
}

bool LegacyDataSPKM::GetWatchedPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    std::lock_guard lock{m_key_store_mutex};
    const auto it{m_watch_pubkeys.find(keyid)};
    if (it == m_watch_pubkeys.end()) return false;
    pubkey = it->second;
    return true;
}

bool LegacyDataSPKM::IsWatchedScript(const CScript& script) const
{
    std::lock_guard lock{m_key_store_mutex};
    return m_watch_scripts.contains(script);
}

bool LegacyDataSPKM::HasWatchOnlyScripts() const
{
    std::lock_guard lock{m_key_store_mutex};
    return !m_watch_scripts.empty();
}

std::map<CKeyID, int64_t> LegacyDataSPKM::KeyCreationTimes() const
{
    std::lock_guard lock{m_key_store_mutex};
    std::map<CKeyID, int64_t> times;
    // The ids come from the metadata and not from the key maps. A key without metadata is
    // therefore absent, and an id may appear whose private key the store does not hold.
    for (const auto& [keyid, metadata] : m_key_metadata) times.emplace(keyid, metadata.create_time);
    return times;
}

std::optional<KeyOriginMetadata> LegacyDataSPKM::KeyMetadataById(const CKeyID& keyid) const
{
    std::lock_guard lock{m_key_store_mutex};
    const auto it{m_key_metadata.find(keyid)};
    if (it == m_key_metadata.end()) return std::nullopt;
    // A copy is returned, so it stays valid after the lock is released and does not follow later
    // changes.
    return it->second;
}

std::optional<int64_t> LegacyDataSPKM::ScriptCreationTime(const ScriptId& script_id) const
{
    std::lock_guard lock{m_key_store_mutex};
    const auto it{m_script_id_metadata.find(script_id)};
    if (it == m_script_id_metadata.end()) return std::nullopt;
    return it->second.create_time;
}

bool LegacyDataSPKM::IsPoolKey(const CKeyID& keyid) const
{
    std::lock_guard lock{m_key_store_mutex};
    return m_key_to_pool_index.contains(keyid);
}

OutputScriptSet LegacyDataSPKM::UnrecognisedWatchScripts() const
{
    std::lock_guard lock{m_key_store_mutex};
    OutputScriptSet unrecognised;
    for (const CScript& script : m_watch_scripts) {
        // A watched script can be unrecognised because MATCH_INVALID is decided before the watched
        // set is asked. An example is a script-hash output whose known redeem script is itself a
        // script hash.
        if (IsMine(script) == ISMINE_NO) unrecognised.insert(script);
    }
    return unrecognised;
}

OutputScriptSet LegacyDataSPKM::CollectCandidateScripts() const
{
    std::lock_guard lock{m_key_store_mutex};
    OutputScriptSet candidates;
    // Keys and scripts yield up to four candidates each, so two keys and one script reserve room
    // for 12. Duplicates only make the set smaller than that.
    candidates.reserve(4 * (m_keys.size() + m_crypted_keys.size() + m_scripts.size() + m_watch_scripts.size()));
    const auto add_key_scripts = [&](const CPubKey& pubkey) {
        candidates.insert(ScriptForRawPubKey(pubkey));
        candidates.insert(ScriptForDestination(PKHashFromKeyId(pubkey.GetID())));
        CScript witness{ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}})};
        // The script-hash form is derived from the witness script first, because the next line
        // moves that script into the set and leaves it unusable.
        candidates.insert(ScriptForDestination(ScriptHashOfScript(witness)));
        candidates.insert(std::move(witness));
    };
    for (const auto& [keyid, key] : m_keys) add_key_scripts(PlainKeyPubKey(keyid, key));
    for (const auto& entry : m_crypted_keys) add_key_scripts(entry.second.first);

    const auto add_script_scripts = [&](const CScript& script) {
        // A stored script may be an output itself, a redeem script, a witness script, or a witness
        // script wrapped in a script hash, and nothing here tells which. All four forms are
        // offered, and the caller sorts out what is owned.
        candidates.insert(script);
        candidates.insert(ScriptForDestination(ScriptHashOfScript(script)));
        CScript witness{ScriptForDestination(WitnessV0ScriptHashOfScript(script))};
        candidates.insert(ScriptForDestination(ScriptHashOfScript(witness)));
        candidates.insert(std::move(witness));
    };
    for (const auto& entry : m_scripts) add_script_scripts(entry.second);
    for (const CScript& script : m_watch_scripts) add_script_scripts(script);
    return candidates;
}

// --- deleting the legacy records ---

bool LegacyDataSPKM::DeleteRecords()
{
    // The key-store lock comes before the database's write lock, as on every write path of the managers.
    std::lock_guard lock{m_key_store_mutex};
    // The callback's result tells the transaction helper whether every type was dropped, so the
    // deletion is meant to take effect as a whole.
    return RunWithinTxn(m_storage.GetWalletDatabase(), "delete legacy records",
                        [&](WalletBatch& batch) { return DeleteRecordsInBatch(batch); });
}

bool LegacyDataSPKM::DeleteRecordsInBatch(WalletBatch& batch)
{
    // The master key records are not in this list and stay in the database, and the store's maps
    // in memory are not cleared either.
    static const std::array<const std::string*, 10> legacy_types{
        &WalletRecordKeys::CRYPTED_KEY, &WalletRecordKeys::CSCRIPT, &WalletRecordKeys::DEFAULTKEY,
        &WalletRecordKeys::HDCHAIN,     &WalletRecordKeys::KEYMETA, &WalletRecordKeys::KEY,
        &WalletRecordKeys::OLD_KEY,     &WalletRecordKeys::POOL,    &WalletRecordKeys::WATCHMETA,
        &WalletRecordKeys::WATCHS};
    std::lock_guard lock{m_key_store_mutex};
    // The first type that cannot be dropped ends the loop with false. Types dropped before it
    // remain deleted in the batch, so a caller that passes its own batch must abort on false.
    return std::all_of(legacy_types.begin(), legacy_types.end(),
                       [&](const std::string* type) { return batch.DropRecordTypes({*type}); });
}

// --- the read-only view ---

bool LegacySigningProvider::GetCScriptById(const ScriptId& scriptid, CScript& script) const
{
    // The lookups of this view hand on scripts, public keys and key origins, and they take their
    // locks inside the store.
    return m_store.GetCScriptById(scriptid, script);
}

bool LegacySigningProvider::HasCScriptId(const ScriptId& scriptid) const
{
    return m_store.HasCScriptId(scriptid);
}

bool LegacySigningProvider::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    return m_store.GetPubKeyById(keyid, pubkey);
}

bool LegacySigningProvider::GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return m_store.GetKeyOriginById(keyid, info);
}

} // namespace wallet
