// The legacy manager's HD seeds and chains, key derivation and generation, and the write path of its keys and
// scripts.

#include <wallet/legacy_scriptpubkeyman.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <script/solver.h>
#include <util/bip32.h>
#include <util/time.h>

#include <cassert>
#include <mutex>
#include <stdexcept>
#include <string>

namespace wallet {

namespace {

constexpr uint32_t LEGACY_HARDENED_BIT{0x80000000};

/** The first four bytes of the key id of the master key made from the seed key's secret. */
std::array<unsigned char, 4> LegacyMasterFingerprint(const CKey& seed)
{
    ExtPrivKey master;
    master.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
    const CKeyID master_id{master.m_key.ComputePubKey().GetID()};
    std::array<unsigned char, 4> fingerprint;
    std::copy_n(master_id.begin(), fingerprint.size(), fingerprint.begin());
    return fingerprint;
}

} // namespace

// --- tests ---

bool LegacyScriptPubKeyMan::UsesHDDerivation() const
{
    std::lock_guard lock{m_key_store_mutex};
    return !m_active_hd_chain.seed_id.IsNull();
}

bool LegacyScriptPubKeyMan::CanMakeKeys() const
{
    std::lock_guard lock{m_key_store_mutex};
    return UsesHDDerivation() || !m_storage.CanSupportFeature(FEATURE_HD);
}

int64_t LegacyScriptPubKeyMan::FirstKeyTime() const
{
    std::lock_guard lock{m_key_store_mutex};
    return m_first_key_time;
}

// --- seeds and chains ---

CPubKey LegacyScriptPubKeyMan::DeriveNewSeed(const CKey& key)
{
    KeyOriginMetadata metadata{GetTimeSeconds()};
    const CPubKey seed{key.ComputePubKey()};
    assert(key.MatchesPubKey(seed));
    metadata.hdKeypath = "s";
    metadata.has_key_origin = false;
    metadata.chain_seed_id = seed.GetID();

    std::lock_guard lock{m_key_store_mutex};
    m_key_metadata[seed.GetID()] = metadata;
    if (!AddKeyPubKey(key, seed)) throw std::runtime_error("DeriveNewSeed: AddKeyPubKey failed");
    return seed;
}

CPubKey LegacyScriptPubKeyMan::MakeNewSeed()
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    CKey key;
    key.GenerateNew(/*compressed=*/true);
    const CPubKey seed{DeriveNewSeed(key)};
    key.ClearKey();
    return seed;
}

void LegacyScriptPubKeyMan::InstallHDSeed(const CPubKey& seed)
{
    std::lock_guard lock{m_key_store_mutex};
    HDChainState chain;
    chain.seed_id = seed.GetID();
    chain.version = m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? HDChainState::VERSION_HD_CHAIN_SPLIT
                                                                  : HDChainState::VERSION_HD_BASE;
    AddHDChain(chain);
    AddressSupplyChanged();
    WalletBatch batch{m_storage.GetWalletDatabase()};
    m_storage.ClearBlankFlag(batch);
}

void LegacyScriptPubKeyMan::AddHDChain(const HDChainState& chain)
{
    std::lock_guard lock{m_key_store_mutex};
    {
        WalletBatch batch{m_storage.GetWalletDatabase()};
        if (!batch.StoreHDChain(chain)) throw WalletWriteError("AddHDChain: writing chain failed");
    }
    if (!m_active_hd_chain.seed_id.IsNull()) AddInactiveChain(m_active_hd_chain);
    m_active_hd_chain = chain;
}

// --- derivation and generation ---

const LegacyScriptPubKeyMan::ChainKeys& LegacyScriptPubKeyMan::ChainKeysFor(const CKeyID& seed_id, bool internal,
                                                                            std::optional<ChainKeys>& scratch)
{
    if (m_keep_chain_keys && m_chain_keys && m_chain_keys->seed_id == seed_id && m_chain_keys->internal == internal) {
        return *m_chain_keys;
    }
    CKey seed;
    if (!GetKey(seed_id, seed)) throw std::runtime_error("DeriveNewChildKey: seed not found");
    ExtPrivKey master;
    master.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
    seed.ClearKey();
    ExtPrivKey account;
    if (!master.DeriveChild(account, LEGACY_HARDENED_BIT)) throw std::runtime_error("Could not derive extended key");
    assert(internal ? m_storage.CanSupportFeature(FEATURE_HD_SPLIT) : true);
    ChainKeys keys;
    keys.seed_id = seed_id;
    keys.internal = internal;
    if (!account.DeriveChild(keys.chain_key, LEGACY_HARDENED_BIT | (internal ? 1 : 0))) {
        throw std::runtime_error("Could not derive extended key");
    }
    keys.chain_pubkey = keys.chain_key.m_key.ComputePubKey();
    // The account key's parent is the master key: its fingerprint is the master's.
    keys.master_fingerprint = account.m_parent_fingerprint;
    std::optional<ChainKeys>& target{m_keep_chain_keys ? m_chain_keys : scratch};
    target = std::move(keys);
    return *target;
}

void LegacyScriptPubKeyMan::DeriveNewChildKey(WalletBatch& batch, KeyOriginMetadata& metadata, CKey& key,
                                              HDChainState& chain, bool internal, CPubKey* pubkey)
{
    std::optional<ChainKeys> scratch;
    const ChainKeys& keys{ChainKeysFor(chain.seed_id, internal, scratch)};

    CKey child;
    CPubKey child_pubkey;
    do {
        int32_t& counter{internal ? chain.internal_counter : chain.external_counter};
        const uint32_t number{static_cast<uint32_t>(counter)};
        ChainCode child_chain_code;
        if (!keys.chain_key.m_key.DeriveChild(child, child_chain_code, number | LEGACY_HARDENED_BIT,
                                              keys.chain_key.m_chain_code, &keys.chain_pubkey)) {
            throw std::runtime_error("Could not derive extended key");
        }
        metadata.hdKeypath = (internal ? "m/0'/1'/" : "m/0'/0'/") + std::to_string(number) + "'";
        metadata.origin.path = {LEGACY_HARDENED_BIT, LEGACY_HARDENED_BIT | (internal ? 1u : 0u),
                                number | LEGACY_HARDENED_BIT};
        ++counter;
        child_pubkey = child.ComputePubKey();
        // A child that is already stored (imported, say) is skipped for good.
    } while (HasKeyId(child_pubkey.GetID()));

    key = std::move(child);
    if (pubkey) *pubkey = child_pubkey;
    metadata.chain_seed_id = chain.seed_id;
    metadata.origin.fingerprint = keys.master_fingerprint;
    metadata.has_key_origin = true;
    // Only the active chain has a record; retired chains are rebuilt from key metadata at load.
    if (chain.seed_id == m_active_hd_chain.seed_id && !batch.StoreHDChain(chain)) {
        throw WalletWriteError("DeriveNewChildKey: writing HD chain model failed");
    }
}

CPubKey LegacyScriptPubKeyMan::GenerateNewKey(WalletBatch& batch, HDChainState& chain, bool internal)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    const bool compressed{m_storage.CanSupportFeature(FEATURE_COMPRESSED_PUBKEYS)};
    KeyOriginMetadata metadata{GetTimeSeconds()};

    CKey secret;
    CPubKey pubkey;
    if (UsesHDDerivation()) {
        DeriveNewChildKey(batch, metadata, secret, chain, m_storage.CanSupportFeature(FEATURE_HD_SPLIT) && internal,
                          &pubkey);
    } else {
        secret.GenerateNew(compressed);
        pubkey = secret.ComputePubKey();
    }
    if (compressed) m_storage.RaiseMinVersion(FEATURE_COMPRESSED_PUBKEYS, nullptr);

    // The public key was computed from the secret just above, so only a broken key library or a fault of the
    // machine can make them differ; a key handed out in that state could never be spent, so prove it by signing.
    assert(secret.MatchesPubKey(pubkey));
    m_key_metadata[pubkey.GetID()] = metadata;
    LowerFirstKeyTime(metadata.create_time);
    if (!AddKeyWithBatch(batch, secret, pubkey)) throw std::runtime_error("GenerateNewKey: AddKey failed");
    return pubkey;
}

// --- the key write path ---

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_key_store_mutex};
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return AddKeyWithBatch(batch, key, pubkey);
}

bool LegacyScriptPubKeyMan::AddKeyWithBatch(WalletBatch& batch, const CKey& key, const CPubKey& pubkey,
                                            std::vector<CScript>* unwatched)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    std::lock_guard lock{m_key_store_mutex};
    const CKeyID id{pubkey.GetID()};
    const bool held_before{HasKeyId(id)};
    const bool knew_witness_script{m_scripts.contains(KeyWitnessScriptId(id))};
    // Memory must not claim what the file lacks: a key whose record is refused would sign for the rest of the
    // session and be gone after the next load, and a retried import would find it held and skip the write.
    const auto refused{[&] {
        if (!held_before) ForgetKey(id, /*forget_witness_script=*/!knew_witness_script);
        return false;
    }};
    bool added;
    if (m_key_write_batch) {
        added = AddKeyPubKeyInner(key, pubkey);
    } else {
        m_key_write_batch = &batch;
        try {
            added = AddKeyPubKeyInner(key, pubkey);
        } catch (...) {
            m_key_write_batch = nullptr;
            throw;
        }
        m_key_write_batch = nullptr;
    }
    if (!added) return refused();
    // With master keys the encrypted record was written by the inner add.
    if (!m_storage.HasMasterKeys() && !batch.StoreKey(pubkey, key.ExportDer(), m_key_metadata[id])) return refused();

    // Watching the key's own scripts is pointless once the key itself is held. Dropped only once the key's record
    // is written, so that a refused key leaves its watched scripts as they were.
    for (const CScript& script : {ScriptForDestination(PKHashFromKeyId(id)), ScriptForRawPubKey(pubkey)}) {
        if (!IsWatchedScript(script)) continue;
        RemoveWatchScriptWithBatch(batch, script);
        if (unwatched) unwatched->push_back(script);
    }

    // A wallet that is not blank would only get its flag word rewritten unchanged: one write per key in a bulk
    // import, as many as the key's own records.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) m_storage.ClearBlankFlag(batch);
    return true;
}

ScriptId LegacyScriptPubKeyMan::KeyWitnessScriptId(const CKeyID& id)
{
    return ScriptId{ScriptForDestination(WitnessV0KeyHash{uint160{id}})};
}

void LegacyScriptPubKeyMan::ForgetKey(const CKeyID& id, bool forget_witness_script)
{
    std::lock_guard lock{m_key_store_mutex};
    // Only from the map that holds this wallet's keys: the other one is empty, or damaged and no business of ours.
    if (m_storage.HasMasterKeys()) {
        m_crypted_keys.erase(id);
    } else {
        m_keys.erase(id);
        m_plain_key_pubkeys.erase(id);
    }
    if (forget_witness_script) m_scripts.erase(KeyWitnessScriptId(id));
}

bool LegacyScriptPubKeyMan::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_key_store_mutex};
    if (!m_storage.HasMasterKeys()) return AddPlainKey(key, pubkey);
    if (m_storage.IsKeyStoreLocked()) return false;

    CKeyingMaterial secret{key.begin(), key.end()};
    const uint256 iv_source{Hash(std::span{pubkey.data(), pubkey.size()})};
    std::vector<unsigned char> crypted_secret;
    const bool encrypted{m_storage.RunWithMasterKey([&](const CKeyingMaterial& master_key) {
        return EncryptSecretWithMasterKey(master_key, secret, iv_source, crypted_secret);
    })};
    secret.clear(); // locked memory is wiped as it is released
    if (!encrypted) return false;
    return AddEncryptedKey(pubkey, crypted_secret);
}

bool LegacyScriptPubKeyMan::AddEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret)
{
    if (!AddCryptedKeyToStore(pubkey, crypted_secret)) return false;
    std::lock_guard lock{m_key_store_mutex};
    const KeyOriginMetadata& metadata{m_key_metadata[pubkey.GetID()]};
    if (m_key_write_batch) return m_key_write_batch->StoreCryptedKey(pubkey, crypted_secret, metadata);
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return batch.StoreCryptedKey(pubkey, crypted_secret, metadata);
}

bool LegacyScriptPubKeyMan::AddCScript(const CScript& redeem_script)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return AddScriptWithBatch(batch, redeem_script);
}

bool LegacyScriptPubKeyMan::AddScriptWithBatch(WalletBatch& batch, const CScript& redeem_script)
{
    std::lock_guard lock{m_key_store_mutex};
    const ScriptId id{redeem_script};
    const bool known_before{m_scripts.contains(id)};
    if (!FillableSigningProvider::AddCScript(redeem_script)) return false;
    if (!batch.StoreScript(id, redeem_script)) {
        // As with keys: a script the file refused is not solved from memory either.
        if (!known_before) m_scripts.erase(id);
        return false;
    }
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) m_storage.ClearBlankFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::RemoveWatchScript(const CScript& script)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return RemoveWatchScriptWithBatch(batch, script);
}

bool LegacyScriptPubKeyMan::RemoveWatchScriptWithBatch(WalletBatch& batch, const CScript& script)
{
    ForgetWatchScript(script);
    return batch.DropWatchOnly(script);
}

void LegacyScriptPubKeyMan::ForgetWatchScript(const CScript& script)
{
    {
        std::lock_guard lock{m_key_store_mutex};
        m_watch_scripts.erase(script);
        CPubKey pubkey;
        if (ExtractSinglePubKey(script, pubkey)) m_watch_pubkeys.erase(pubkey.GetID());
    }
    if (!HasWatchOnlyScripts()) WatchOnlyStatusChanged(false);
}

// --- key times and origins ---

void LegacyScriptPubKeyMan::LowerFirstKeyTime(int64_t time)
{
    if (time <= 1) {
        // No birth time: counted from the start of the chain.
        m_first_key_time = 1;
    } else if (time < m_first_key_time || m_first_key_time == std::numeric_limits<int64_t>::max()) {
        m_first_key_time = time;
    }
    FirstKeyTimeChanged(this, m_first_key_time);
}

void LegacyScriptPubKeyMan::FillKeyOriginMetadata()
{
    std::lock_guard lock{m_key_store_mutex};
    if (m_storage.IsKeyStoreLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;

    WalletBatch batch{m_storage.GetWalletDatabase()};
    std::map<CKeyID, std::array<unsigned char, 4>> fingerprints; // one master key per seed
    for (auto& [keyid, metadata] : m_key_metadata) {
        if (metadata.chain_seed_id.IsNull() || metadata.has_key_origin || metadata.hdKeypath == "s") continue;
        auto fingerprint{fingerprints.find(metadata.chain_seed_id)};
        if (fingerprint == fingerprints.end()) {
            CKey seed;
            if (!GetKey(metadata.chain_seed_id, seed)) {
                // Without its seed the key's origin is unknown; an origin made up from nothing would be wrong.
                WalletLogPrintf("FillKeyOriginMetadata: the seed %s of key %s is missing; its metadata is left as "
                                "it was\n",
                                EncodeHex(std::span<const uint8_t>{metadata.chain_seed_id.data(), CKeyID::size()}),
                                EncodeHex(std::span<const uint8_t>{keyid.data(), CKeyID::size()}));
                continue;
            }
            fingerprint = fingerprints.emplace(metadata.chain_seed_id, LegacyMasterFingerprint(seed)).first;
        }
        std::vector<uint32_t> path;
        if (!ParseKeyPathText(metadata.hdKeypath, path)) throw std::runtime_error("Invalid stored hdKeypath");
        metadata.origin.fingerprint = fingerprint->second;
        metadata.origin.path = std::move(path);
        metadata.has_key_origin = true;
        if (metadata.version < KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN) {
            metadata.version = KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN;
        }
        CPubKey pubkey;
        if (GetPubKeyById(keyid, pubkey)) batch.StoreKeyMetadata(metadata, pubkey, /*overwrite=*/true);
    }
}

} // namespace wallet
