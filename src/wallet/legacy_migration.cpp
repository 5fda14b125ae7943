// The migration of a legacy key store to descriptors: a "combo" descriptor manager per standalone key, two per HD
// chain, one per remaining script with private keys, the descriptor texts of the watch-only and solvables wallets,
// and the master key of the active seed, the managers' records written in one database transaction.

#include <wallet/legacy_migration.h>

#include <crypto/cleanse.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <util/bip32.h>
#include <util/check.h>

#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

namespace {

/** How one migration attempt ends when it gives no result. */
enum class MigrationStop {
    INVARIANT, //!< the store broke an invariant of a consistent file (logged as an internal bug)
    DATABASE,  //!< a record of a new manager was not written (logged)
};

/** Logs the internal-bug line for a store that breaks an invariant; only a damaged wallet file gets here. */
MigrationStop MigrationInvariantBroken(std::string_view what, int line)
{
    LogError("%s", FormatInternalBugMessage(what, __FILE__, line, "MigrateToDescriptor"));
    return MigrationStop::INVARIANT;
}

MigrationStop MigrationWriteFailed(std::string_view what)
{
    LogWarning("Error generating descriptors for migration, %s", what);
    return MigrationStop::DATABASE;
}

/** The one descriptor of a text the migration built itself; anything else is a bug of the migration. */
std::unique_ptr<Descriptor> ParseBuiltDescriptor(const std::string& text, int line)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs{ParseDescriptors(text, keys, error, /*require_checksum=*/false)};
    if (descs.size() != 1) throw NonFatalCheckError("descs.size() == 1", __FILE__, line, "MigrateToDescriptor");
    return std::move(descs.front());
}

/** The descriptor of an inferred text parsed again; nothing when it does not parse. */
std::unique_ptr<Descriptor> ReparseInferredDescriptor(const Descriptor& inferred)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs{ParseDescriptors(inferred.ToText(), keys, error, /*require_checksum=*/false)};
    if (descs.empty()) return nullptr;
    return std::move(descs.front());
}

/** A script a "combo" descriptor produces that a legacy store never had to track: pay-to-script-hash or a 20-byte
 *  version-0 witness program, and only while the store was not told to track segwit scripts implicitly. */
bool IsUntrackedComboScript(const CScript& script)
{
    if (g_wallet_implicit_segwit) return false;
    if (script.IsP2SHPattern()) return true;
    int version{-1};
    std::vector<unsigned char> program;
    return script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 20;
}

} // namespace

std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor()
{
    std::lock_guard lock{m_key_store_mutex};
    if (m_storage.IsKeyStoreLocked()) return std::nullopt;

    // The candidates and their ownership are computed once (the store does not change under the lock): the owned
    // ones are the scripts to migrate, the others those of the solvables.
    const OutputScriptSet candidates{CollectCandidateScripts()};
    OutputScriptSet owned_scripts;
    OutputScriptSet watched_only_scripts; //!< owned, but not spendable
    owned_scripts.reserve(candidates.size());
    for (const CScript& script : candidates) {
        const OwnershipType ownership{IsMine(script)};
        if (ownership == ISMINE_NO) continue;
        owned_scripts.insert(script);
        if (ownership != ISMINE_SPENDABLE) watched_only_scripts.insert(script);
    }
    OutputScriptSet remaining_scripts{owned_scripts};

    // Keys derived from a known chain are covered by that chain's descriptors.
    std::set<CKeyID> standalone_keys;
    for (const auto& entry : m_keys) standalone_keys.insert(entry.first);
    for (const auto& entry : m_crypted_keys) standalone_keys.insert(entry.first);
    for (auto it{standalone_keys.begin()}; it != standalone_keys.end();) {
        const auto meta{m_key_metadata.find(*it)};
        const bool derived{meta != m_key_metadata.end() && meta->second.hdKeypath != "s" &&
                           meta->second.hdKeypath != "m" && !meta->second.chain_seed_id.IsNull() &&
                           (meta->second.chain_seed_id == m_active_hd_chain.seed_id ||
                            m_inactive_chains.contains(meta->second.chain_seed_id))};
        it = derived ? standalone_keys.erase(it) : std::next(it);
    }

    WalletBatch batch{m_storage.GetWalletDatabase()};
    if (!batch.BeginTxn()) {
        LogWarning("Error generating descriptors for migration, cannot initialize db transaction");
        return std::nullopt;
    }

    MigrationData out;
    const bool private_keys_disabled{m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};

    // Every step below answers nothing to go on, or how the attempt stops.
    const auto creation_time_of{[&](const CScript& script) -> int64_t {
        const auto it{m_script_id_metadata.find(ScriptId{script})};
        return it == m_script_id_metadata.end() ? 0 : it->second.create_time;
    }};
    // A new manager is reachable from no other thread until the result is handed over, so its own lock is not
    // needed around the key addition.
    const auto add_key{[&](DescriptorScriptPubKeyMan& manager, const CKey& key,
                           const CPubKey& pubkey) -> std::optional<MigrationStop> {
        if (private_keys_disabled) {
            return MigrationInvariantBroken("Error: The legacy wallet holds private keys although private keys are "
                                            "disabled.",
                                            __LINE__);
        }
        if (!manager.AddDescriptorKeyWithDB(batch, key, pubkey)) {
            return MigrationWriteFailed("cannot write a descriptor private key");
        }
        return std::nullopt;
    }};
    const auto top_up{[&](DescriptorScriptPubKeyMan& manager) -> std::optional<MigrationStop> {
        try {
            if (manager.TopUpWithDB(batch, 0)) return std::nullopt;
        } catch (const NonFatalCheckError&) {
            throw;
        } catch (const std::runtime_error&) {
        }
        return MigrationWriteFailed("cannot expand or write a descriptor");
    }};
    // Moves the manager's scripts out of the remaining ones; untracked_allowed says whether a script the store did
    // not track is acceptable.
    const auto claim_scripts{[&](const DescriptorScriptPubKeyMan& manager,
                                 bool untracked_allowed) -> std::optional<MigrationStop> {
        for (const CScript& script : manager.AllScriptPubKeys()) {
            const bool tracked{remaining_scripts.erase(script) > 0};
            if (manager.IsMine(script) != ISMINE_SPENDABLE) {
                return MigrationInvariantBroken("Error: A migrated descriptor does not own its own script.", __LINE__);
            }
            if (tracked && watched_only_scripts.contains(script)) {
                return MigrationInvariantBroken("Error: The legacy wallet cannot spend a script of one of its keys.",
                                                __LINE__);
            }
            if (!tracked && !(untracked_allowed && IsUntrackedComboScript(script))) {
                return MigrationInvariantBroken("Error: A migrated key produces a script the legacy wallet did not "
                                                "track.",
                                                __LINE__);
            }
        }
        return std::nullopt;
    }};

    const auto build{[&]() -> std::optional<MigrationStop> {
        // Standalone keys.
        for (const CKeyID& keyid : standalone_keys) {
            CKey key;
            if (!GetKey(keyid, key)) {
                return MigrationInvariantBroken("Error: A private key of the legacy wallet cannot be read.", __LINE__);
            }
            const auto crypted{m_crypted_keys.find(keyid)};
            const CPubKey pubkey{crypted != m_crypted_keys.end() ? crypted->second.first : PlainKeyPubKey(keyid, key)};
            std::string origin;
            KeyOriginInfo info;
            if (GetKeyOriginById(keyid, info)) {
                origin = "[" + EncodeHex(info.fingerprint) + FormatKeyPath(info.path, /*apostrophe=*/false) + "]";
            }
            const auto meta{m_key_metadata.find(keyid)};
            const int64_t creation_time{meta == m_key_metadata.end() ? 0 : meta->second.create_time};
            WalletDescriptor descriptor{ParseBuiltDescriptor("combo(" + origin + EncodeHex(pubkey) + ")", __LINE__),
                                        creation_time, 0, 0, 0};
            auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, descriptor, /*lookahead_size=*/0)};
            if (auto stop{add_key(*manager, key, pubkey)}) return stop;
            if (auto stop{top_up(*manager)}) return stop;
            if (auto stop{claim_scripts(*manager, /*untracked_allowed=*/key.IsCompressed())}) return stop;
            out.descriptor_managers.push_back(std::move(manager));
        }

        // HD chains: the external chain, and the internal one where the wallet has split them.
        std::vector<const HDChainState*> chains{&m_active_hd_chain};
        for (const auto& entry : m_inactive_chains) chains.push_back(&entry.second);
        for (const HDChainState* chain : chains) {
            if (chain->seed_id.IsNull()) continue;
            for (const int index : {0, 1}) {
                if (index == 1 && !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) continue;
                CKey seed;
                if (!GetKey(chain->seed_id, seed)) {
                    return MigrationInvariantBroken("Error: The seed of an HD chain of the legacy wallet cannot be "
                                                    "read.",
                                                    __LINE__);
                }
                ExtPrivKey master;
                master.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
                if (!master.m_key.IsValid()) {
                    return MigrationInvariantBroken("Error: The seed of an HD chain of the legacy wallet makes no "
                                                    "master key.",
                                                    __LINE__);
                }
                const std::string text{"combo(" + EncodeExtendedPubKey(master.ToPublic()) + "/0h/" +
                                       std::to_string(index) + "h/*h)"};
                const int32_t range_end{index == 0 ? chain->external_counter : chain->internal_counter};
                WalletDescriptor descriptor{ParseBuiltDescriptor(text, __LINE__), 0, 0, range_end, 0};
                auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, descriptor, 0)};
                if (auto stop{add_key(*manager, master.m_key, master.m_key.ComputePubKey())}) return stop;
                if (auto stop{top_up(*manager)}) return stop;
                if (auto stop{claim_scripts(*manager, /*untracked_allowed=*/true)}) return stop;
                out.descriptor_managers.push_back(std::move(manager));
            }
        }

        if (!m_active_hd_chain.seed_id.IsNull()) {
            CKey seed;
            if (!GetKey(m_active_hd_chain.seed_id, seed)) {
                return MigrationInvariantBroken("Error: The seed of an HD chain of the legacy wallet cannot be read.",
                                                __LINE__);
            }
            out.hd_master_key.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
        }

        // Remaining scripts: imported redeem scripts and watched scripts. Each step takes the first script left and
        // removes every script of its descriptor, which includes that script unless the store is damaged.
        while (!remaining_scripts.empty()) {
            const CScript script{*remaining_scripts.begin()};
            const int64_t creation_time{creation_time_of(script)};
            const auto inferred{InferDescriptorFromScript(script, *SolvingProviderFor(script))};
            std::shared_ptr<Descriptor> desc{ReparseInferredDescriptor(*inferred)};
            if (!desc) {
                // A descriptor that cannot be parsed again is never migrated.
                remaining_scripts.erase(script);
                continue;
            }
            std::vector<CScript> desc_scripts;
            FlatSigningProvider expanded;
            if (!desc->ExpandScripts(0, g_empty_signing_provider, desc_scripts, expanded)) {
                return MigrationInvariantBroken("Error: The descriptor of a legacy wallet script does not expand.",
                                                __LINE__);
            }
            std::set<CKeyID> candidate_keys;
            for (const auto& entry : expanded.pubkeys) candidate_keys.insert(entry.first);
            for (const auto& entry : expanded.origins) candidate_keys.insert(entry.first);

            std::string private_text;
            const bool watch_only{!desc->ToPrivateText(*this, private_text)};
            CleanseMemory(private_text.data(), private_text.size());

            if (watch_only && !private_keys_disabled) {
                out.watched_descriptors.emplace_back(desc->ToText(), creation_time);
            } else {
                WalletDescriptor descriptor{desc, creation_time, 0, 0, 0};
                auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, descriptor, 0)};
                for (const CKeyID& keyid : candidate_keys) {
                    CKey key;
                    if (!GetKey(keyid, key)) continue;
                    const auto known{expanded.pubkeys.find(keyid)};
                    const CPubKey pubkey{known != expanded.pubkeys.end() ? known->second : key.ComputePubKey()};
                    if (auto stop{add_key(*manager, key, pubkey)}) return stop;
                }
                if (auto stop{top_up(*manager)}) return stop;
                const OutputScriptSet owned{manager->AllScriptPubKeys()};
                desc_scripts.assign(owned.begin(), owned.end());
                out.descriptor_managers.push_back(std::move(manager));
            }
            for (const CScript& desc_script : desc_scripts) {
                // Every script left is owned.
                if (!remaining_scripts.contains(desc_script)) {
                    return MigrationInvariantBroken("Error: A migrated descriptor has a script the legacy wallet "
                                                    "does not own.",
                                                    __LINE__);
                }
                remaining_scripts.erase(desc_script);
            }
            if (remaining_scripts.contains(script)) break; // reported below
        }
        if (!remaining_scripts.empty()) {
            return MigrationInvariantBroken("Error: Some output scripts were not migrated.", __LINE__);
        }

        // Solvables: script-hash outputs the store can sign for in part without owning them.
        for (const CScript& script : candidates) {
            if (!script.IsP2SHPattern() && !script.IsP2WSHPattern()) continue;
            if (owned_scripts.contains(script)) continue;
            SigningState state;
            if (!CanProvideFor(script, state)) continue;
            const int64_t creation_time{creation_time_of(script)};
            const auto inferred{InferDescriptorFromScript(script, *SolvingProviderFor(script))};
            if (!inferred->IsSolvable() || !ReparseInferredDescriptor(*inferred)) continue;
            out.solvable_descriptors.emplace_back(inferred->ToText(), creation_time);
        }
        return std::nullopt;
    }};

    std::optional<MigrationStop> stop;
    try {
        stop = build();
    } catch (...) {
        // Nothing of the attempt may be written, whatever leaves it.
        batch.AbortTxn();
        throw;
    }
    if (stop) {
        batch.AbortTxn();
        return std::nullopt;
    }
    if (!batch.CommitTxn()) {
        LogWarning("Error generating descriptors for migration, cannot commit db transaction");
        batch.AbortTxn();
        return std::nullopt;
    }
    return out;
}

} // namespace wallet
