#include <script/signingprovider.h>

#include <logging.h>

namespace signingprovider {
namespace {

const SigningProvider EMPTY_PROVIDER{};

template <typename Map, typename Key, typename Value>
bool LookupIn(const Map& map, const Key& key, Value& value)
{
    const auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

/** Moves the entries of from whose keys are absent in to; from keeps the others. */
template <typename Map>
void MergeAbsent(Map& to, Map& from)
{
    to.merge(from);
}

} // namespace
} // namespace signingprovider

const SigningProvider& g_empty_signing_provider = signingprovider::EMPTY_PROVIDER;

bool g_wallet_implicit_segwit = true;

// --- FlatSigningProvider ---

bool FlatSigningProvider::GetCScriptById(const ScriptId& scriptid, CScript& script) const
{
    return signingprovider::LookupIn(scripts, scriptid, script);
}

bool FlatSigningProvider::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    return signingprovider::LookupIn(pubkeys, keyid, pubkey);
}

bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    return signingprovider::LookupIn(keys, keyid, key);
}

bool FlatSigningProvider::HasKeyId(const CKeyID& keyid) const { return keys.contains(keyid); }

bool FlatSigningProvider::GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const
{
    const auto it = origins.find(keyid);
    if (it == origins.end()) return false;
    info = it->second.second;
    return true;
}

bool FlatSigningProvider::GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const
{
    TaprootBuilder builder;
    if (!GetTaprootBuilder(output_key, builder)) return false;
    spendinfo = builder.SpendInfo();
    return true;
}

bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const
{
    return signingprovider::LookupIn(taproot_builders, output_key, builder);
}

bool FlatSigningProvider::GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const
{
    const auto it = modernsig_key_info.find(program);
    if (it == modernsig_key_info.end()) return false;
    kind_tag = it->second.kind_tag;
    keyid = it->second.key_id;
    return true;
}

bool FlatSigningProvider::GetModernSigSeed(SecureBytes& seed) const
{
    if (modernsig_seed.empty()) return false;
    seed = modernsig_seed;
    return true;
}

bool FlatSigningProvider::GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const
{
    return signingprovider::LookupIn(modernsig_key_seeds, program, seed);
}

const PathExtKeys* FlatSigningProvider::FindPathExtKeys(const PathExtKeysId& id) const
{
    const auto it = path_ext_keys.find(id);
    return it == path_ext_keys.end() ? nullptr : &it->second;
}

FlatSigningProvider& FlatSigningProvider::MergeFrom(FlatSigningProvider&& other)
{
    signingprovider::MergeAbsent(scripts, other.scripts);
    signingprovider::MergeAbsent(pubkeys, other.pubkeys);
    signingprovider::MergeAbsent(keys, other.keys);
    signingprovider::MergeAbsent(origins, other.origins);
    signingprovider::MergeAbsent(taproot_builders, other.taproot_builders);
    signingprovider::MergeAbsent(modernsig_key_info, other.modernsig_key_info);
    modernsig_unresolved.insert(modernsig_unresolved.end(), other.modernsig_unresolved.begin(),
                                other.modernsig_unresolved.end());
    if (modernsig_seed.empty()) {
        modernsig_seed = std::move(other.modernsig_seed);
        other.modernsig_seed.clear();
    }
    signingprovider::MergeAbsent(modernsig_key_seeds, other.modernsig_key_seeds);
    signingprovider::MergeAbsent(path_ext_keys, other.path_ext_keys);
    return *this;
}

void FlatSigningProvider::AddExtPrivKey(const ExtPrivKey& xprv)
{
    const CPubKey pubkey = xprv.ToPublic().pubkey;
    const CKeyID id = pubkey.GetID();
    KeyOriginInfo origin;
    origin.fingerprint = xprv.m_parent_fingerprint;
    origins[id] = {pubkey, origin};
    keys[id] = xprv.m_key;
}

// --- MultiSigningProvider ---

void MultiSigningProvider::AddProvider(std::unique_ptr<SigningProvider> provider)
{
    if (provider) m_providers.push_back(std::move(provider));
}

namespace signingprovider {
namespace {

template <typename Fn>
bool AnyProvider(const std::vector<std::unique_ptr<SigningProvider>>& providers, Fn fn)
{
    for (const auto& provider : providers) {
        if (fn(*provider)) return true;
    }
    return false;
}

} // namespace
} // namespace signingprovider

bool MultiSigningProvider::GetCScriptById(const ScriptId& scriptid, CScript& script) const
{
    return signingprovider::AnyProvider(m_providers, [&](const SigningProvider& p) { return p.GetCScriptById(scriptid, script); });
}

bool MultiSigningProvider::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    return signingprovider::AnyProvider(m_providers, [&](const SigningProvider& p) { return p.GetPubKeyById(keyid, pubkey); });
}

bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    return signingprovider::AnyProvider(m_providers, [&](const SigningProvider& p) { return p.GetKey(keyid, key); });
}

bool MultiSigningProvider::GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return signingprovider::AnyProvider(m_providers, [&](const SigningProvider& p) { return p.GetKeyOriginById(keyid, info); });
}

bool MultiSigningProvider::GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const
{
    return signingprovider::AnyProvider(
        m_providers, [&](const SigningProvider& p) { return p.GetTaprootSpendInfo(output_key, spendinfo); });
}

bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const
{
    return signingprovider::AnyProvider(
        m_providers, [&](const SigningProvider& p) { return p.GetTaprootBuilder(output_key, builder); });
}

bool MultiSigningProvider::GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const
{
    return signingprovider::AnyProvider(
        m_providers, [&](const SigningProvider& p) { return p.GetModernSigKeyInfo(program, kind_tag, keyid); });
}

bool MultiSigningProvider::GetModernSigSeed(SecureBytes& seed) const
{
    return signingprovider::AnyProvider(m_providers, [&](const SigningProvider& p) { return p.GetModernSigSeed(seed); });
}

bool MultiSigningProvider::GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const
{
    return signingprovider::AnyProvider(
        m_providers, [&](const SigningProvider& p) { return p.GetModernSigKeySeed(program, seed); });
}

const PathExtKeys* MultiSigningProvider::FindPathExtKeys(const PathExtKeysId& id) const
{
    for (const auto& provider : m_providers) {
        if (const PathExtKeys* keys = provider->FindPathExtKeys(id)) return keys;
    }
    return nullptr;
}

// --- HidingSigningProvider ---

bool HidingSigningProvider::GetCScriptById(const ScriptId& scriptid, CScript& script) const
{
    return m_provider->GetCScriptById(scriptid, script);
}

bool HidingSigningProvider::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    return m_provider->GetPubKeyById(keyid, pubkey);
}

bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    return !m_hide_secret && m_provider->GetKey(keyid, key);
}

bool HidingSigningProvider::GetKeyOriginById(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return !m_hide_origin && m_provider->GetKeyOriginById(keyid, info);
}

bool HidingSigningProvider::GetTaprootSpendInfo(const XOnlyPublicKey& output_key, TaprootSpendInfo& spendinfo) const
{
    return m_provider->GetTaprootSpendInfo(output_key, spendinfo);
}

bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPublicKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->GetTaprootBuilder(output_key, builder);
}

bool HidingSigningProvider::GetModernSigKeyInfo(const uint256& program, uint8_t& kind_tag, CKeyID& keyid) const
{
    return m_provider->GetModernSigKeyInfo(program, kind_tag, keyid);
}

bool HidingSigningProvider::GetModernSigSeed(SecureBytes& seed) const
{
    return !m_hide_secret && m_provider->GetModernSigSeed(seed);
}

bool HidingSigningProvider::GetModernSigKeySeed(const uint256& program, SecureBytes& seed) const
{
    return !m_hide_secret && m_provider->GetModernSigKeySeed(program, seed);
}

const PathExtKeys* HidingSigningProvider::FindPathExtKeys(const PathExtKeysId& id) const
{
    return m_hide_secret ? nullptr : m_provider->FindPathExtKeys(id);
}

// --- FillableSigningProvider ---

void FillableSigningProvider::LearnKeyScripts(const CPubKey& pubkey)
{
    if (pubkey.IsCompressed() && g_wallet_implicit_segwit) {
        const CScript script = ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}});
        m_scripts[ScriptId{script}] = script;
    }
}

bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_key_store_mutex};
    m_keys[pubkey.GetID()] = key;
    LearnKeyScripts(pubkey);
    return true;
}

bool FillableSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    std::lock_guard lock{m_key_store_mutex};
    return signingprovider::LookupIn(m_keys, keyid, key);
}

bool FillableSigningProvider::HasKeyId(const CKeyID& keyid) const
{
    std::lock_guard lock{m_key_store_mutex};
    return m_keys.contains(keyid);
}

bool FillableSigningProvider::GetPubKeyById(const CKeyID& keyid, CPubKey& pubkey) const
{
    CKey key;
    if (!GetKey(keyid, key)) return false;
    pubkey = key.ComputePubKey();
    return true;
}

std::set<CKeyID> FillableSigningProvider::ListKeyIds() const
{
    std::lock_guard lock{m_key_store_mutex};
    std::set<CKeyID> ids;
    for (const auto& entry : m_keys) ids.insert(entry.first);
    return ids;
}

bool FillableSigningProvider::AddCScript(const CScript& redeem_script)
{
    if (redeem_script.size() > MAX_PUSH_BYTES) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_PUSH_BYTES);
        return false;
    }
    std::lock_guard lock{m_key_store_mutex};
    m_scripts[ScriptId{redeem_script}] = redeem_script;
    return true;
}

bool FillableSigningProvider::GetCScriptById(const ScriptId& scriptid, CScript& script) const
{
    std::lock_guard lock{m_key_store_mutex};
    return signingprovider::LookupIn(m_scripts, scriptid, script);
}

bool FillableSigningProvider::HasCScriptId(const ScriptId& scriptid) const
{
    std::lock_guard lock{m_key_store_mutex};
    return m_scripts.contains(scriptid);
}

std::set<ScriptId> FillableSigningProvider::ListScriptIds() const
{
    std::lock_guard lock{m_key_store_mutex};
    std::set<ScriptId> ids;
    for (const auto& entry : m_scripts) ids.insert(entry.first);
    return ids;
}

// --- key ids of destinations ---

CKeyID GetKeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest)
{
    if (const auto* pkhash = std::get_if<PKHash>(&dest)) return KeyIdFromPKHash(*pkhash);
    if (const auto* wpkh = std::get_if<WitnessV0KeyHash>(&dest)) return KeyIdFromWitnessV0KeyHash(*wpkh);
    if (const auto* sh = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        if (provider.GetCScriptById(ScriptIdFromScriptHash(*sh), script) && DestinationFromScript(script, inner)) {
            if (const auto* inner_wpkh = std::get_if<WitnessV0KeyHash>(&inner)) {
                return KeyIdFromWitnessV0KeyHash(*inner_wpkh);
            }
        }
        return CKeyID{};
    }
    if (const auto* tr = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendInfo spendinfo;
        if (provider.GetTaprootSpendInfo(*tr, spendinfo) && !spendinfo.internal_key.IsNull() &&
            spendinfo.merkle_root.IsNull()) {
            for (const CKeyID& candidate : spendinfo.internal_key.CandidateKeyIds()) {
                CPubKey pubkey;
                if (provider.GetPubKeyById(candidate, pubkey)) return pubkey.GetID();
            }
        }
    }
    return CKeyID{};
}
