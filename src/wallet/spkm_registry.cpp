// The wallet's registry of key managers: ownership of every manager by id, the active receive and change manager per
// output type with their records, the script-to-manager cache, the default descriptor managers of a new wallet,
// descriptor import, and the registry-wide queries.

#include <wallet/wallet.h>

#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <external_signer.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace wallet {

namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

std::map<OutputType, ScriptPubKeyMan*>& ActiveMap(CWallet& wallet, bool internal)
{
    return internal ? wallet.m_internal_spk_managers : wallet.m_external_spk_managers;
}

const std::map<OutputType, ScriptPubKeyMan*>& ActiveMap(const CWallet& wallet, bool internal)
{
    return internal ? wallet.m_internal_spk_managers : wallet.m_external_spk_managers;
}

/** Whether the first script of desc can be had from its public keys alone, as a watch-only wallet must. */
bool ExpandsWithoutPrivateKeys(const Descriptor& desc)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    return desc.ExpandScripts(0, FlatSigningProvider{}, scripts, out, &cache);
}

ScriptPubKeyMan* ActiveEntry(const std::map<OutputType, ScriptPubKeyMan*>& map, OutputType type)
{
    const auto it{map.find(type)};
    return it == map.end() ? nullptr : it->second;
}

} // namespace

// --- Registration and the script cache ------------------------------------------------------------------------------

bool CWallet::RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> manager)
{
    if (m_spk_managers.contains(id)) {
        // Replacing would destroy a manager that the active maps and the script cache still point at. The refused
        // one may have reported scripts already (a top-up before registration): they go with it.
        ForgetCachedScripts(*manager);
        WalletLogPrintf("Key manager %s is registered already: the new one is not registered\n", id.ToString());
        return false;
    }
    const int64_t first_key_time{manager->FirstKeyTime()};
    m_spk_managers.emplace(id, std::move(manager));
    ++m_record_view_generation;
    ++m_script_facts_generation;
    MaybeUpdateBirthTime(first_key_time);
    return true;
}

void CWallet::UnregisterScriptPubKeyMan(const uint256& id)
{
    const auto it{m_spk_managers.find(id)};
    if (it == m_spk_managers.end()) return;
    assert(!IsActiveScriptPubKeyMan(*it->second));
    ForgetCachedScripts(*it->second);
    m_spk_managers.erase(it);
    ++m_record_view_generation;
}

CWallet::KeyManagerSet CWallet::SnapshotKeyManagers() const
{
    KeyManagerSet snapshot{m_external_spk_managers, m_internal_spk_managers, {}};
    for (const auto& [id, manager] : m_spk_managers) snapshot.ids.insert(id);
    return snapshot;
}

void CWallet::RestoreKeyManagers(const KeyManagerSet& snapshot)
{
    m_external_spk_managers = snapshot.external;
    m_internal_spk_managers = snapshot.internal;
    std::vector<uint256> added;
    for (const auto& [id, manager] : m_spk_managers) {
        if (!snapshot.ids.contains(id)) added.push_back(id);
    }
    for (const uint256& id : added) UnregisterScriptPubKeyMan(id);
    NotifyAddressAvailabilityChanged();
}

void CWallet::ForgetCachedScripts(const ScriptPubKeyMan& manager)
{
    std::lock_guard lock{m_cached_script_managers_mutex};
    for (auto it{m_cached_script_managers.begin()}; it != m_cached_script_managers.end();) {
        std::erase(it->second, &manager);
        it = it->second.empty() ? m_cached_script_managers.erase(it) : std::next(it);
    }
}

void CWallet::CacheNewScripts(const std::set<CScript>& scripts, ScriptPubKeyMan* manager)
{
    std::lock_guard lock{m_cached_script_managers_mutex};
    bool changed{false};
    bool known_script_changed{false};
    for (const CScript& script : scripts) {
        const auto [it, inserted]{m_cached_script_managers.try_emplace(script)};
        std::vector<ScriptPubKeyMan*>& managers{it->second};
        // A manager that reports a script again (a reloaded range after a descriptor update) is asked once.
        if (std::find(managers.begin(), managers.end(), manager) == managers.end()) {
            managers.push_back(manager);
            changed = true;
            known_script_changed |= !inserted;
        }
    }
    if (changed) ++m_record_view_generation;
    // A script owned before that gains a manager may be answered otherwise; scripts new to the wallet only make
    // outputs ours that were not.
    if (known_script_changed) {
        ++m_script_facts_generation;
    } else if (changed) {
        ++m_new_scripts_generation;
    }
}

void CWallet::OnKeysToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager)
{
    CacheNewScripts(scripts, manager);
    // A recorded transaction may already pay a script that only now became the wallet's: the credit and debit
    // cached without it would stay short until a restart. Every ownership change of a top-up passes here.
    //
    // The manager reports under its own lock, which ranks below the wallet lock, so the wallet lock is only tried:
    // it is had at once by a caller that holds it already (every top-up of the node does) or when no thread holds
    // it. Otherwise the next amount query, which runs under the wallet lock, applies the reset.
    std::unique_lock lock{m_wallet_mutex, std::try_to_lock};
    if (lock.owns_lock()) {
        ApplyDeferredCacheResets();
        ResetCachesForNewScripts(scripts);
        return;
    }
    std::lock_guard pending{m_cached_script_managers_mutex};
    m_scripts_awaiting_cache_reset.insert(scripts.begin(), scripts.end());
    m_cache_reset_awaited.store(true, std::memory_order_release);
}

DescriptorScriptPubKeyMan* CWallet::LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& descriptor)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> manager;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, descriptor, m_keypool_size);
    } else {
        manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, descriptor, m_keypool_size);
    }
    DescriptorScriptPubKeyMan* out{manager.get()};
    return RegisterScriptPubKeyMan(id, std::move(manager)) ? out : nullptr;
}

void CWallet::SetupLegacyKeyManager()
{
    if (!m_internal_spk_managers.empty() || !m_external_spk_managers.empty() || !m_spk_managers.empty() ||
        IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    // A legacy file opened read-only for migration can only give its data.
    std::unique_ptr<LegacyDataSPKM> manager;
    if (GetWalletDatabase().FormatName() == "bdb_ro") {
        manager = std::make_unique<LegacyDataSPKM>(*this);
    } else {
        manager = std::make_unique<LegacyScriptPubKeyMan>(*this, m_keypool_size);
    }
    ScriptPubKeyMan* legacy{manager.get()};
    const uint256 id{manager->ManagerId()};
    if (!RegisterScriptPubKeyMan(id, std::move(manager))) return;
    for (const OutputType type : LEGACY_OUTPUT_TYPES) {
        m_internal_spk_managers[type] = legacy;
        m_external_spk_managers[type] = legacy;
    }
}

LegacyScriptPubKeyMan* CWallet::EnsureLegacyScriptPubKeyMan()
{
    SetupLegacyKeyManager();
    return FindLegacyScriptPubKeyMan();
}

LegacyDataSPKM* CWallet::LegacyDataSPKMForLoading()
{
    SetupLegacyKeyManager();
    return FindLegacyDataSPKM();
}

// --- Activation -------------------------------------------------------------------------------------------------------

void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(),
                    OutputTypeName(type), BoolText(internal));
    ScriptPubKeyMan* manager{m_spk_managers.at(id).get()};
    ActiveMap(*this, internal)[type] = manager;
    auto& other{ActiveMap(*this, !internal)};
    if (const auto it{other.find(type)}; it != other.end() && it->second == manager) other.erase(it);
    NotifyAddressAvailabilityChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    if (!batch.StoreActiveSPKM(type, id, internal)) {
        throw WalletWriteError{"AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed"};
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::StoreActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    WalletBatch batch{GetWalletDatabase()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    WalletBatch batch{GetWalletDatabase()};
    DeactivateScriptPubKeyManWithDB(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyManWithDB(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    auto& map{ActiveMap(*this, internal)};
    const auto it{map.find(type)};
    if (it != map.end() && it->second && it->second->ManagerId() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(), OutputTypeName(type),
                        BoolText(internal));
        if (!batch.DropActiveSPKM(type, internal)) {
            throw WalletWriteError{"DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed"};
        }
        map.erase(it);
    }
    NotifyAddressAvailabilityChanged();
}

// --- Set-up and import --------------------------------------------------------------------------------------------------

DescriptorScriptPubKeyMan* CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const ExtPrivKey& master_key,
                                                                   OutputType type, bool internal)
{
    auto manager{std::make_unique<DescriptorScriptPubKeyMan>(*this, m_keypool_size)};
    if (HasMasterKeys()) {
        if (IsKeyStoreLocked()) {
            throw std::runtime_error{"SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors"};
        }
        // A copy, so that the manager is asked without the key-store lock held.
        CKeyingMaterial key;
        RunWithMasterKey([&](const CKeyingMaterial& in_memory) {
            key = in_memory;
            return true;
        });
        if (!manager->CheckDecryptionKey(key) && !manager->EncryptKeys(key, &batch)) {
            throw std::runtime_error{"SetupDescriptorScriptPubKeyMan: Could not encrypt new descriptors"};
        }
    }
    manager->SetupDescriptorGeneration(batch, master_key, type, internal);
    DescriptorScriptPubKeyMan* out{manager.get()};
    const uint256 id{out->ManagerId()};
    if (!RegisterScriptPubKeyMan(id, std::move(manager))) {
        throw std::runtime_error{"SetupDescriptorScriptPubKeyMan: a key manager with the new descriptor's id exists"};
    }
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return out;
}

void CWallet::SetupDefaultDescriptorManagers(WalletBatch& batch, const ExtPrivKey& master_key)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : DEFAULT_DESCRIPTOR_OUTPUT_TYPES) {
            if (OutputTypeValidOnChain(type)) SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
        }
    }
}

void CWallet::SetupDescriptorManagersFromNewSeed(WalletBatch& batch)
{
    assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    CKey seed_key;
    seed_key.GenerateNew(/*compressed=*/true);
    const CPubKey seed{seed_key.ComputePubKey()};
    assert(seed_key.MatchesPubKey(seed));
    ExtPrivKey master_key;
    master_key.SetFromSeed(std::span<const unsigned char>{seed_key.begin(), seed_key.size()});
    SetupDefaultDescriptorManagers(batch, master_key);
}

void CWallet::SetupDescriptorScriptPubKeyMans()
{
    if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        std::lock_guard lock{m_wallet_mutex};
        // A write that fails (a full disk) leaves none of the new managers on disk: memory must not keep them
        // either, or the wallet would hand out addresses whose keys are gone after a restart.
        const KeyManagerSet before{SnapshotKeyManagers()};
        const auto forget_new{[&] { RestoreKeyManagers(before); }};
        bool done;
        try {
            done = RunWithinTxn(GetWalletDatabase(), "setup descriptors", [&](WalletBatch& batch) {
                SetupDescriptorManagersFromNewSeed(batch);
                return true;
            });
        } catch (...) {
            forget_new();
            throw;
        }
        if (!done) {
            forget_new();
            throw std::runtime_error{"Error: cannot process db transaction for descriptors setup"};
        }
        return;
    }
    // The device is asked before the wallet lock is taken: the program may wait for its user.
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};
    const JsonValue descriptors{signer.FetchDescriptors(0)};
    const std::runtime_error unexpected{"SetupDescriptorScriptPubKeyMans: Unexpected result"};
    if (!descriptors.IsObject()) throw unexpected;
    // A device that cannot answer says why; that reason is what the user needs, not "Unexpected result".
    if (const JsonValue& error{descriptors.LookupKey("error")}; error.IsString()) {
        throw std::runtime_error{"SetupDescriptorScriptPubKeyMans: Signer returned error: " + error.get_str()};
    }

    std::lock_guard lock{m_wallet_mutex};
    WalletBatch batch{GetWalletDatabase()};
    if (!batch.BeginTxn()) throw std::runtime_error{"Error: cannot create db transaction for descriptors import"};
    size_t installed{0};
    for (const auto& [internal, key] : {std::pair{false, "receive"}, std::pair{true, "internal"}}) {
        const JsonValue& list{descriptors.LookupKey(key)};
        if (!list.IsArray()) throw unexpected;
        for (size_t i = 0; i < list.Size(); ++i) {
            const std::string& text{list[i].get_str()};
            FlatSigningProvider scratch;
            std::string error;
            auto parsed{ParseDescriptors(text, scratch, error, /*require_checksum=*/false)};
            if (parsed.empty()) {
                throw std::runtime_error{"SetupDescriptorScriptPubKeyMans: Invalid descriptor \"" + text + "\" (" +
                                         error + ")"};
            }
            const std::optional<OutputType> type{parsed[0]->ProducedOutputType()};
            if (!type) continue;
            // The wallet holds no private keys: a descriptor whose first script needs them (an ML-DSA key has no
            // public derivation) would give a manager that never produces a script and that no later load can
            // upgrade. The device keeps signing for the types the wallet can watch.
            if (!ExpandsWithoutPrivateKeys(*parsed[0])) {
                WalletLogPrintf("Not using the signer's descriptor %s: it cannot be expanded without private keys\n",
                                parsed[0]->ToText());
                continue;
            }
            auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_keypool_size)};
            manager->SetupDescriptor(batch, std::move(parsed[0]));
            const uint256 id{manager->ManagerId()};
            if (!RegisterScriptPubKeyMan(id, std::move(manager))) {
                // The same descriptor listed twice (for receiving and for change, say) serves its first use only.
                WalletLogPrintf("Signer descriptor %s is listed more than once; only its first use is kept\n", text);
                continue;
            }
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
            ++installed;
        }
    }
    // A wallet of no descriptor could never give an address: the creation fails instead of making it.
    if (installed == 0) {
        batch.AbortTxn();
        throw std::runtime_error{"The signer offers no descriptor this wallet can use"};
    }
    if (!batch.CommitTxn()) throw std::runtime_error{"Error: cannot commit db transaction for descriptors import"};
}

DescriptorScriptPubKeyMan* CWallet::ImportWalletDescriptor(WalletDescriptor& descriptor,
                                                           const FlatSigningProvider& signing_provider,
                                                           const std::string& label, bool internal)
{
    WalletBatch batch{GetWalletDatabase()};
    return ImportWalletDescriptorWithDB(batch, descriptor, signing_provider, label, internal);
}

DescriptorScriptPubKeyMan* CWallet::ImportWalletDescriptorWithDB(WalletBatch& batch, WalletDescriptor& descriptor,
                                                                 const FlatSigningProvider& signing_provider,
                                                                 const std::string& label, bool internal)
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Cannot add WalletDescriptor to a non-descriptor wallet\n");
        return nullptr;
    }
    DescriptorScriptPubKeyMan* manager{FindDescriptorScriptPubKeyMan(descriptor)};
    if (manager) {
        WalletLogPrintf("Update existing descriptor: %s\n", descriptor.descriptor->ToText());
        manager->UpdateWalletDescriptor(descriptor);
        // The scripts may come back unchanged while what solves them changed.
        ++m_record_view_generation;
        ++m_script_facts_generation;
    } else {
        auto fresh{std::make_unique<DescriptorScriptPubKeyMan>(*this, descriptor, m_keypool_size)};
        manager = fresh.get();
        if (!RegisterScriptPubKeyMan(manager->ManagerId(), std::move(fresh))) return nullptr;
    }
    for (const auto& [key_id, key] : signing_provider.keys) {
        if (!manager->AddDescriptorKeyWithDB(batch, key, key.ComputePubKey())) {
            WalletLogPrintf("Could not write a descriptor private key\n");
            return nullptr;
        }
    }
    bool topped_up{false};
    try {
        topped_up = manager->TopUpWithDB(batch, 0);
    } catch (const std::runtime_error&) {
        // The cache records were not written: the same answer as an index that does not expand.
    }
    if (!topped_up) {
        WalletLogPrintf("Could not top up scriptPubKeys\n");
        return nullptr;
    }
    if (!descriptor.descriptor->IsRange()) {
        const OutputScriptSet scripts{manager->AllScriptPubKeys()};
        if (scripts.empty()) {
            WalletLogPrintf("Could not generate scriptPubKeys (cache is empty)\n");
            return nullptr;
        }
        if (!internal) {
            for (const CScript& script : scripts) {
                CTxDestination dest;
                if (DestinationFromScript(script, dest) &&
                    !StoreAddressBookEntryWithDB(batch, dest, label, AddressPurpose::RECEIVE)) {
                    return nullptr;
                }
            }
        }
    }
    if (!batch.StoreDescriptor(manager->ManagerId(), manager->CopyWalletDescriptor())) {
        WalletLogPrintf("Could not write the descriptor\n");
        return nullptr;
    }
    return manager;
}

void CWallet::RestoreDescriptorManager(DescriptorScriptPubKeyMan& manager,
                                       DescriptorManagerState&& state)
{
    const OutputScriptSet widened{manager.AllScriptPubKeys()};
    manager.RestoreState(std::move(state));
    const OutputScriptSet kept{manager.AllScriptPubKeys()};
    std::set<CScript> dropped;
    for (const CScript& script : widened) {
        if (!kept.contains(script)) dropped.insert(script);
    }
    ForgetCachedScripts(manager);
    CacheNewScripts(std::set<CScript>{kept.begin(), kept.end()}, &manager);
    ++m_record_view_generation;
    ++m_script_facts_generation;
    // The amounts cached while the dropped scripts were the wallet's counted them.
    ResetCachesForNewScripts(dropped);
}

// --- Queries ------------------------------------------------------------------------------------------------------------

ScriptPubKeyMan* CWallet::ScriptPubKeyManFor(OutputType type, bool internal) const
{
    return ActiveEntry(ActiveMap(*this, internal), type);
}

bool CWallet::IsActiveScriptPubKeyMan(const ScriptPubKeyMan& manager) const
{
    const auto is_it{[&](const auto& entry) { return entry.second == &manager; }};
    return std::any_of(m_external_spk_managers.begin(), m_external_spk_managers.end(), is_it) ||
           std::any_of(m_internal_spk_managers.begin(), m_internal_spk_managers.end(), is_it);
}

std::set<ScriptPubKeyMan*> CWallet::ActiveScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> out;
    for (const bool internal : {false, true}) {
        for (const auto& [type, manager] : ActiveMap(*this, internal)) {
            if (manager) out.insert(manager);
        }
    }
    return out;
}

std::set<ScriptPubKeyMan*> CWallet::AllScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> out;
    for (const auto& [id, manager] : m_spk_managers) out.insert(manager.get());
    return out;
}

ScriptPubKeyMan* CWallet::ScriptPubKeyManById(const uint256& id) const
{
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

LegacyScriptPubKeyMan* CWallet::FindLegacyScriptPubKeyMan() const
{
    return dynamic_cast<LegacyScriptPubKeyMan*>(FindLegacyDataSPKM());
}

LegacyDataSPKM* CWallet::FindLegacyDataSPKM() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(ActiveEntry(m_internal_spk_managers, OutputType::LEGACY));
}

DescriptorScriptPubKeyMan* CWallet::FindDescriptorScriptPubKeyMan(const WalletDescriptor& descriptor) const
{
    for (const auto& [id, manager] : m_spk_managers) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(manager.get())};
        if (desc_spkm && desc_spkm->MatchesWalletDescriptor(descriptor)) return desc_spkm;
    }
    return nullptr;
}

std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* manager) const
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return std::nullopt;
    if (!manager || !IsActiveScriptPubKeyMan(*manager)) return std::nullopt;
    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
    if (!desc_spkm) throw std::runtime_error{"IsInternalScriptPubKeyMan: unexpected ScriptPubKeyMan type."};
    const std::optional<OutputType> type{desc_spkm->CopyWalletDescriptor().descriptor->ProducedOutputType()};
    assert(type.has_value());
    return ActiveEntry(m_internal_spk_managers, *type) == manager;
}

bool CWallet::AllActiveAreHD() const
{
    const std::set<ScriptPubKeyMan*> active{ActiveScriptPubKeyMans()};
    return !active.empty() &&
           std::all_of(active.begin(), active.end(), [](ScriptPubKeyMan* m) { return m->UsesHDDerivation(); });
}

unsigned int CWallet::ActiveKeyPoolSize() const
{
    unsigned int size{0};
    for (ScriptPubKeyMan* manager : ActiveScriptPubKeyMans()) size += manager->KeyPoolSize();
    return size;
}

unsigned int CWallet::ExternalKeyPoolSize() const
{
    // The legacy manager serves both branches: only its receive keys count here.
    if (const LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()}) {
        return static_cast<unsigned int>(legacy->CountExternalPoolKeys());
    }
    unsigned int size{0};
    for (const auto& [type, manager] : m_external_spk_managers) {
        if (manager) size += manager->KeyPoolSize();
    }
    return size;
}

std::optional<int64_t> CWallet::EarliestKeyPoolTime() const
{
    std::lock_guard lock{m_wallet_mutex};
    if (m_spk_managers.empty()) return std::nullopt;
    std::optional<int64_t> earliest{std::numeric_limits<int64_t>::max()};
    for (const auto& [id, manager] : m_spk_managers) {
        const std::optional<int64_t> time{manager->OldestKeyPoolTime()};
        // An empty time orders before every time: one manager without one empties the answer.
        if (time < earliest) earliest = time;
    }
    return earliest;
}

bool CWallet::IsActiveDestination(const CTxDestination& dest) const
{
    const CScript script{ScriptForDestination(dest)};
    const std::set<ScriptPubKeyMan*> active{ActiveScriptPubKeyMans()};
    return std::any_of(active.begin(), active.end(), [&](ScriptPubKeyMan* m) { return m->IsActiveScript(script); });
}

bool CWallet::AnyCryptedKeys() const
{
    const std::set<ScriptPubKeyMan*> all{AllScriptPubKeyMans()};
    return std::any_of(all.begin(), all.end(), [](ScriptPubKeyMan* m) { return m->HasEncryptedKeys(); });
}

bool CWallet::CanHandOutAddresses(bool internal) const
{
    std::lock_guard lock{m_wallet_mutex};
    if (m_spk_managers.empty()) return false;
    const auto& map{ActiveMap(*this, internal)};
    return std::any_of(DEFAULT_DESCRIPTOR_OUTPUT_TYPES.begin(), DEFAULT_DESCRIPTOR_OUTPUT_TYPES.end(),
                       [&](OutputType type) {
                           ScriptPubKeyMan* manager{ActiveEntry(map, type)};
                           return manager && manager->CanProvideAddresses(internal);
                       });
}

bool CWallet::RefillKeyPool(unsigned int size)
{
    std::lock_guard lock{m_wallet_mutex};
    bool all{true};
    for (ScriptPubKeyMan* manager : ActiveScriptPubKeyMans()) {
        // A top-up whose records cannot be written (a full disk) has taken its keys back: the others still try.
        try {
            all = manager->TopUp(size) && all;
        } catch (const std::runtime_error& e) {
            WalletLogPrintf("Refilling the keypool of key manager %s failed: %s\n", manager->ManagerId().ToString(),
                            e.what());
            all = false;
        }
    }
    return all;
}

void CWallet::UpgradeDescriptorCaches()
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsKeyStoreLocked() ||
        IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) {
        return;
    }
    for (ScriptPubKeyMan* manager : AllScriptPubKeyMans()) {
        if (auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(manager)}) desc_spkm->UpgradeDescriptorCache();
    }
    SetWalletFlag(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

void CWallet::UpgradeKeyOriginMetadata()
{
    if (IsKeyStoreLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;
    LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()};
    if (!legacy) return;
    legacy->FillKeyOriginMetadata();
    SetWalletFlag(WALLET_FLAG_KEY_ORIGIN_METADATA);
}

} // namespace wallet
