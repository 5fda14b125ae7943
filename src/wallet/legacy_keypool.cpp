// The legacy key pool: reservations and destinations, top-up of every chain, used-key detection, rebuilds and the
// HD and chain-split upgrades.

#include <wallet/legacy_scriptpubkeyman.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <script/descriptor.h>
#include <textformat.h>
#include <util/bip32.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <stdexcept>

namespace wallet {

namespace {

// Hands out pre-generated keys as addresses and keeps enough unused ones in stock. Each pool is an
// ordered set of indexes into database records, with m_key_to_pool_index leading back from a key
// to its index. Reserving moves an index from its set to m_index_to_reserved_key, from where it is
// either committed, which drops the record, or released back into a set. TopUp refills the active
// chain and the inactive ones inside one transaction. When a script pays a pooled key, that key
// and the older ones of its set are retired and the pool is refilled. Methods that hold
// m_key_store_mutex call others that lock it again, so nested locking must stay possible.
constexpr uint32_t LEGACY_POOL_HARDENED_BIT{0x80000000};

util::ResultError LegacyKeypoolRanOut()
{
    return util::ResultError{_("Error: Keypool ran out, please call keypoolrefill first")};
}

util::ResultError LegacyUnsupportedType()
{
    return util::ResultError{
        _("Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types")};
}

} // namespace

// --- reservations ---

bool LegacyScriptPubKeyMan::ReserveKeyFromKeyPool(int64_t& index, KeyPoolEntry& keypool, bool internal)
{
    // Reset first, so a false return leaves -1 and an empty key rather than stale caller values.
    index = -1;
    keypool.vchPubKey = CPubKey{};
    {
        std::lock_guard lock{m_key_store_mutex};
        const bool split{UsesHDDerivation() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)};
        // Internal requests get their own pool only on a split HD wallet or one without private
        // keys; otherwise they are served from the external pool.
        const bool request_internal{internal && (split || m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
        // Pre-split keys are used up first, for internal and external requests alike, before
        // either of the split pools is touched.
        const bool use_pre_split{!set_pre_split_keypool.empty()};
        std::set<int64_t>& pool{use_pre_split    ? set_pre_split_keypool
                                : request_internal ? setInternalKeyPool
                                                   : setExternalKeyPool};
        if (pool.empty()) return false;

        WalletBatch batch{m_storage.GetWalletDatabase()};
        // The set is ordered, so begin() is the lowest index. With {4, 7, 9} the caller gets 4.
        // Only the in-memory entry goes here; the database record stays until
        // CommitReservedDestination drops it, which is why a release need not write anything.
        index = *pool.begin();
        pool.erase(pool.begin());
        if (!batch.FetchPool(index, keypool)) throw std::runtime_error("ReserveKeyFromKeyPool: read failed");
        CPubKey known;
        if (!GetPubKeyById(keypool.vchPubKey.GetID(), known)) {
            throw std::runtime_error("ReserveKeyFromKeyPool: unknown key in key pool");
        }
        // Pre-split entries are exempt because one pool serves both kinds of request, so their
        // internal flag need not match what was asked for.
        if (!use_pre_split && keypool.internal != request_internal) {
            throw std::runtime_error("ReserveKeyFromKeyPool: keypool entry misclassified");
        }
        if (!keypool.vchPubKey.IsValid()) throw std::runtime_error("ReserveKeyFromKeyPool: keypool entry invalid");

        assert(m_index_to_reserved_key.count(index) == 0);
        m_index_to_reserved_key[index] = keypool.vchPubKey.GetID();
        // Without this mapping MarkUnusedAddresses no longer finds the key, so a reserved key
        // cannot be retired from a pool it has already left.
        m_key_to_pool_index.erase(keypool.vchPubKey.GetID());
        WalletLogPrintf("keypool reserve %d\n", index);
    }
    AddressSupplyChanged();
    return true;
}

// Reserves an external key and commits it in one step under one lock, so the key is never left in
// the reserved state. If the pool is empty, an unlocked wallet with private keys derives a fresh
// key directly, which never enters the pool and so needs no commit.
bool LegacyScriptPubKeyMan::TakePoolKey(CPubKey& pubkey, OutputType type)
{
    assert(type != OutputType::BECH32M);
    if (!CanProvideAddresses(/*internal=*/false)) return false;

    std::lock_guard lock{m_key_store_mutex};
    int64_t index;
    KeyPoolEntry keypool;
    if (!ReserveKeyFromKeyPool(index, keypool, /*internal=*/false)) {
        // Nothing reserved: without private keys there is nothing to commit and nothing can be made.
        if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
        if (m_storage.IsKeyStoreLocked()) return false;
        WalletBatch batch{m_storage.GetWalletDatabase()};
        pubkey = GenerateNewKey(batch, m_active_hd_chain, /*internal=*/false);
        return true;
    }
    CommitReservedDestination(index, type);
    pubkey = keypool.vchPubKey;
    return true;
}

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (!LEGACY_OUTPUT_TYPES.contains(type)) return LegacyUnsupportedType();
    // The result is ignored on purpose: a locked wallet cannot refill, yet TakePoolKey can still
    // serve keys that remain in the pool.
    TopUp();
    std::lock_guard lock{m_key_store_mutex};
    CPubKey pubkey;
    if (!TakePoolKey(pubkey, type)) return LegacyKeypoolRanOut();
    LearnSegwitScripts(pubkey, type);
    return DestinationForPubKey(pubkey, type);
}

// First half of a two-step hand-out: the caller must later pass the index to
// CommitReservedDestination or ReleaseReservedDestination. The witness script for a segwit type is
// learned only at commit, so a released key leaves no script behind from here.
util::Result<CTxDestination> LegacyScriptPubKeyMan::AcquireReservedDestination(OutputType type, bool internal,
                                                                              int64_t& index, KeyPoolEntry& keypool)
{
    if (!LEGACY_OUTPUT_TYPES.contains(type)) return LegacyUnsupportedType();
    std::lock_guard lock{m_key_store_mutex};
    if (!CanProvideAddresses(internal)) return LegacyKeypoolRanOut();
    TopUp();
    if (!ReserveKeyFromKeyPool(index, keypool, internal)) return LegacyKeypoolRanOut();
    return DestinationForPubKey(keypool.vchPubKey, type);
}

// Makes a reservation final. The index must be currently reserved: at() throws std::out_of_range
// for an unknown one, including the -1 of a failed reservation and an index that was already
// committed or released.
void LegacyScriptPubKeyMan::CommitReservedDestination(int64_t index, OutputType type)
{
    assert(type != OutputType::BECH32M);
    const CKeyID keyid{m_index_to_reserved_key.at(index)};
    {
        // The inner block destroys this batch before LearnSegwitScripts runs, whose AddCScript
        // does its own record write.
        WalletBatch batch{m_storage.GetWalletDatabase()};
        batch.DropPool(index);
    }
    CPubKey pubkey;
    // ReserveKeyFromKeyPool already refused keys the store does not know, so a miss here means the
    // store changed underneath the reservation.
    const bool have_pk{GetPubKeyById(keyid, pubkey)};
    assert(have_pk);
    LearnSegwitScripts(pubkey, type);
    m_index_to_reserved_key.erase(index);
    WalletLogPrintf("keypool keep %d\n", index);
}

// Undoes a reservation in memory only, since the pool record was never dropped. The index keeps
// its old value and so returns to its former place in the order, ahead of newer keys. As with a
// commit, at() throws if the index is not reserved.
void LegacyScriptPubKeyMan::ReleaseReservedDestination(int64_t index, bool internal, const CTxDestination&)
{
    {
        std::lock_guard lock{m_key_store_mutex};
        const CKeyID keyid{m_index_to_reserved_key.at(index)};
        if (internal) {
            setInternalKeyPool.insert(index);
        } else if (!set_pre_split_keypool.empty()) {
            set_pre_split_keypool.insert(index);
        } else {
            setExternalKeyPool.insert(index);
        }
        // Restores the reverse mapping removed at reservation, so a payment to this key is again
        // detected as use of a pool key.
        m_key_to_pool_index[keyid] = index;
        m_index_to_reserved_key.erase(index);
        AddressSupplyChanged();
    }
    WalletLogPrintf("keypool return %d\n", index);
}

// Stores the version-0 witness program of the key so the wallet recognises outputs to it. For
// P2SH_SEGWIT this same program is the redeem script, so one stored script serves both segwit
// types. Uncompressed keys are skipped because version-0 witness programs require compressed ones.
void LegacyScriptPubKeyMan::LearnSegwitScripts(const CPubKey& key, OutputType type)
{
    assert(type != OutputType::BECH32M);
    if (!key.IsCompressed() || (type != OutputType::P2SH_SEGWIT && type != OutputType::BECH32)) return;
    const CScript witness_program{ScriptForDestination(WitnessV0KeyHash{uint160{key.GetID()}})};
    const auto descriptor{InferDescriptorFromScript(witness_program, *this)};
    assert(descriptor && descriptor->IsSolvable());
    // An already known script is refused by its record write; it is known either way.
    AddCScript(witness_program);
}

// --- filling the pools ---

bool LegacyScriptPubKeyMan::TopUp(unsigned int size)
{
    // A wallet without private keys makes none, whatever its version says.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    // Checked before any transaction is opened, so a wallet that has no means of making keys
    // touches no records.
    if (!CanMakeKeys()) return false;
    // The key-store lock comes before the database's write lock, as on every other write path.
    std::lock_guard lock{m_key_store_mutex};
    {
        WalletBatch batch{m_storage.GetWalletDatabase()};
        if (!batch.BeginTxn()) return false;
        // Returning early leaves the transaction open; destroying the batch rolls it back.
        if (!RefillChain(batch, m_active_hd_chain, size)) return false;
        // Retired chains are extended in the same transaction as the active one, so a failure in
        // any chain rolls back the records of them all.
        for (auto& entry : m_inactive_chains) {
            if (!RefillChain(batch, entry.second, size)) return false;
        }
        if (!batch.CommitTxn()) {
            throw std::runtime_error(textformat::format(
                "Error during keypool top up. Cannot commit changes for wallet %s", m_storage.DisplayLabel()));
        }
    }
    AddressSupplyChanged();
    return true;
}

// Brings one chain up to the target, writing through the caller's batch so the caller decides on
// commit or rollback. A size of 0 means the configured target. Returns true when nothing was
// missing and false only when the key store is locked; write failures of pool records arrive as
// exceptions.
bool LegacyScriptPubKeyMan::RefillChain(WalletBatch& batch, HDChainState& chain, unsigned int size)
{
    std::lock_guard lock{m_key_store_mutex};
    if (m_storage.IsKeyStoreLocked()) return false;

    unsigned int target{size != 0 ? size : static_cast<unsigned int>(m_keypool_target_size)};
    // A configured target of 0 still yields one key per chain, so the pool can serve a request.
    if (target == 0) target = 1;
    const bool active{chain == m_active_hd_chain};
    int64_t missing_external;
    int64_t missing_internal;
    if (active) {
        // The active chain is measured by unused keys in the pool: with target 1000 and 990
        // external entries, 10 are missing. The signed 64-bit subtraction lets an overfull pool go
        // negative and be clamped to 0 instead of wrapping round.
        missing_external = std::max<int64_t>(int64_t{target} - static_cast<int64_t>(setExternalKeyPool.size()), 0);
        missing_internal = std::max<int64_t>(int64_t{target} - static_cast<int64_t>(setInternalKeyPool.size()), 0);
    } else {
        // A retired chain has no pool, so it is measured by derivation position: the counter must
        // stay target keys beyond the last used one. With used_end 6, target 1000 and counter
        // 1001, 5 more keys are derived.
        missing_external = std::max<int64_t>(chain.external_used_end + target - chain.external_counter, 0);
        missing_internal = std::max<int64_t>(chain.internal_used_end + target - chain.internal_counter, 0);
    }
    // Without the chain split, internal requests draw on the external pool, so internal keys would
    // only be made for nothing.
    if (!UsesHDDerivation() || !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) missing_internal = 0;

    // The keys of one refill share one derivation of each chain key; the kept secrets go when the refill ends.
    struct ChainKeysKept {
        // Being a guard object, it clears the flag and the cached secrets on every way out,
        // including an exception from a failed write.
        LegacyScriptPubKeyMan& spkm;
        explicit ChainKeysKept(LegacyScriptPubKeyMan& s) : spkm{s} { spkm.m_keep_chain_keys = true; }
        ~ChainKeysKept()
        {
            spkm.m_keep_chain_keys = false;
            spkm.m_chain_keys.reset();
        }
    } keep{*this};

    const int64_t total{missing_external + missing_internal};
    for (int64_t i = total - 1; i >= 0; --i) {
        // Counting down makes the external keys first and the internal ones last. With 2 external
        // and 3 internal missing, i = 4 and 3 give external keys, and i = 2, 1 and 0 internal
        // ones.
        const bool internal{i < missing_internal};
        const CPubKey pubkey{GenerateNewKey(batch, chain, internal)};
        // Keys of a retired chain are stored so that payments to them are seen, but never handed out.
        if (active) AddKeypoolPubkeyWithDB(pubkey, internal, batch);
    }
    if (total > 0) {
        if (active) {
            WalletLogPrintf("keypool added %d keys (%d internal), size=%u (%u internal)\n", total, missing_internal,
                            setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size(),
                            setInternalKeyPool.size());
        } else {
            WalletLogPrintf("inactive seed with id %s added %d external keys, %d internal keys\n",
                            EncodeHex(std::span<const uint8_t>{chain.seed_id.data(), CKeyID::size()}),
                            missing_external, missing_internal);
        }
    }
    return true;
}

// Gives the key the next index and records it in the database, the matching set and the reverse
// map, which have to agree for later lookups to work. The record is written first, so a failed
// write throws before the set or the map mentions the index.
void LegacyScriptPubKeyMan::AddKeypoolPubkeyWithDB(const CPubKey& pubkey, bool internal, WalletBatch& batch)
{
    std::lock_guard lock{m_key_store_mutex};
    // Guards the increment below, as signed overflow would be undefined behaviour.
    assert(m_max_keypool_index < std::numeric_limits<int64_t>::max());
    const int64_t index{++m_max_keypool_index};
    if (!batch.StorePool(index, KeyPoolEntry{pubkey, internal})) {
        throw WalletWriteError("AddKeypoolPubkeyWithDB: writing imported pubkey failed");
    }
    (internal ? setInternalKeyPool : setExternalKeyPool).insert(index);
    m_key_to_pool_index[pubkey.GetID()] = index;
}

bool LegacyScriptPubKeyMan::ExtendInactiveChain(const CKeyID& seed_id, int64_t child, bool internal)
{
    std::lock_guard lock{m_key_store_mutex};
    const auto it{m_inactive_chains.find(seed_id)};
    if (it == m_inactive_chains.end()) return false;
    HDChainState& chain{it->second};
    int64_t& used_end{internal ? chain.internal_used_end : chain.external_used_end};
    // child is zero-based and used_end is one past the last used key, so child 5 gives 6. Taking
    // the maximum keeps a late sighting of an older key from moving the end backwards.
    used_end = std::max(used_end, child + 1);
    WalletBatch batch{m_storage.GetWalletDatabase()};
    RefillChain(batch, chain, 0);
    return true;
}

// --- used keys ---

std::vector<KeyPoolEntry> LegacyScriptPubKeyMan::RemovePoolKeysUpTo(int64_t index)
{
    std::set<int64_t>* pool;
    if (setInternalKeyPool.contains(index)) {
        pool = &setInternalKeyPool;
    } else {
        assert(setExternalKeyPool.count(index) || set_pre_split_keypool.count(index));
        pool = set_pre_split_keypool.empty() ? &setExternalKeyPool : &set_pre_split_keypool;
    }
    WalletBatch batch{m_storage.GetWalletDatabase()};
    std::vector<KeyPoolEntry> retired;
    for (auto it = pool->begin(); it != pool->end() && *it <= index;) {
        const int64_t retired_index{*it};
        KeyPoolEntry entry;
        if (batch.FetchPool(retired_index, entry)) m_key_to_pool_index.erase(entry.vchPubKey.GetID());
        if (g_wallet_implicit_segwit) LearnSegwitScripts(entry.vchPubKey, OutputType::P2SH_SEGWIT);
        batch.DropPool(retired_index);
        WalletLogPrintf("keypool index %d removed\n", retired_index);
        // erase() returns the next iterator; advancing the erased one would be invalid.
        it = pool->erase(it);
        retired.push_back(std::move(entry));
    }
    return retired;
}

// Reacts to a script seen in use and returns the destinations of the pool keys retired by it. Each
// affected key is handled in two independent ways: as a pool entry, if it still is one, and as a
// member of a retired HD chain, if its metadata names one.
std::vector<MarkedDestination> LegacyScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    std::lock_guard lock{m_key_store_mutex};
    std::vector<MarkedDestination> marked;
    for (const CKeyID& keyid : AffectedKeyIds(script, *this)) {
        if (const auto pool_index{m_key_to_pool_index.find(keyid)}; pool_index != m_key_to_pool_index.end()) {
            WalletLogPrintf("%s: Detected a used keypool key, mark all keypool keys up to this key as used\n",
                            "MarkUnusedAddresses");
            for (const KeyPoolEntry& entry : RemovePoolKeysUpTo(pool_index->second)) {
                // A bare key does not tell which address form was given out, so each retired key
                // is reported in all three.
                for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                    marked.push_back({DestinationForPubKey(entry.vchPubKey, type), entry.internal});
                }
            }
            if (!TopUp()) WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
        }

        const auto found{m_key_metadata.find(keyid)};
        if (found == m_key_metadata.end()) continue;
        // Copied so that the seed id passed by reference to ExtendInactiveChain does not depend on
        // the map while new keys are being generated.
        const KeyOriginMetadata metadata{found->second};
        // Keys without a seed were not derived from a chain, and the active chain is already
        // looked after by TopUp.
        if (metadata.chain_seed_id.IsNull() || metadata.chain_seed_id == m_active_hd_chain.seed_id) continue;
        // A key of a retired seed: derive that chain on past the key, so later keys of it are recognised.
        std::vector<uint32_t> path;
        if (metadata.has_key_origin) {
            path = metadata.origin.path;
        } else if (!ParseKeyPathText(metadata.hdKeypath, path)) {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid hdKeypath: %s\n", "MarkUnusedAddresses",
                            metadata.hdKeypath);
            // A partly parsed path is discarded, so the size check below skips the key.
            path.clear();
        }
        if (path.size() != 3) {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid path size: %d, has_key_origin: %s\n",
                            "MarkUnusedAddresses", path.size(), metadata.has_key_origin ? "true" : "false");
            continue;
        }
        // The path has the form account, chain, child, and masking removes the hardened bit. For
        // m/0'/1'/5', path[1] is 0x80000001 and leaves 1, meaning internal, while path[2] leaves
        // child 5.
        const bool internal{(path[1] & ~LEGACY_POOL_HARDENED_BIT) != 0};
        const int64_t child{path[2] & ~LEGACY_POOL_HARDENED_BIT};
        if (!ExtendInactiveChain(metadata.chain_seed_id, child, internal)) {
            WalletLogPrintf("%s: Adding inactive seed keys failed\n", "MarkUnusedAddresses");
        }
    }
    return marked;
}

// --- rebuilding and upgrading ---

bool LegacyScriptPubKeyMan::NewKeyPool()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    std::lock_guard lock{m_key_store_mutex};
    {
        // The batch ends with this block, before TopUp opens a transaction on a batch of its own.
        WalletBatch batch{m_storage.GetWalletDatabase()};
        for (std::set<int64_t>* pool : {&setInternalKeyPool, &setExternalKeyPool, &set_pre_split_keypool}) {
            for (const int64_t index : *pool) batch.DropPool(index);
            pool->clear();
        }
    }
    // Indexes are never reused: m_max_keypool_index stays, as do the reservations.
    m_key_to_pool_index.clear();
    if (!TopUp()) return false;
    WalletLogPrintf("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    return true;
}

// Moves the whole external pool to the pre-split set and flags each record on disk to match.
// Indexes do not change, so m_key_to_pool_index stays valid. The record is stored before the sets
// are altered, so a failed write leaves that entry in the external pool.
void LegacyScriptPubKeyMan::MarkPreSplitKeys()
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    for (auto it = setExternalKeyPool.begin(); it != setExternalKeyPool.end();) {
        const int64_t index{*it};
        KeyPoolEntry entry;
        if (!batch.FetchPool(index, entry)) throw std::runtime_error("MarkPreSplitKeys: read keypool entry failed");
        entry.pre_split = true;
        if (!batch.StorePool(index, entry)) {
            throw WalletWriteError("MarkPreSplitKeys: writing modified keypool entry failed");
        }
        set_pre_split_keypool.insert(index);
        it = setExternalKeyPool.erase(it);
    }
}

// Runs the two upgrades in version order, since a jump from a non-HD version past the split needs
// both. The seed must be installed first, because the split step then works on the chain that seed
// created. Wallets without private keys have nothing to upgrade and report success.
bool LegacyScriptPubKeyMan::Upgrade(int prev_version, int new_version, bilingual_str& error)
{
    std::lock_guard lock{m_key_store_mutex};
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return true;

    bool hd_upgrade{false};
    if (new_version >= FEATURE_HD && !UsesHDDerivation()) {
        WalletLogPrintf("Upgrading wallet to HD\n");
        m_storage.RaiseMinVersion(FEATURE_HD, nullptr);
        InstallHDSeed(MakeNewSeed());
        hd_upgrade = true;
    }
    if (prev_version < FEATURE_HD_SPLIT && new_version >= FEATURE_HD_SPLIT) {
        WalletLogPrintf("Upgrading wallet to use HD chain split\n");
        m_storage.RaiseMinVersion(FEATURE_PRE_SPLIT_KEYPOOL, nullptr);
        // A chain already at the split version, such as a newly created one may be, is not written
        // again.
        if (m_active_hd_chain.version < HDChainState::VERSION_HD_CHAIN_SPLIT) {
            m_active_hd_chain.version = HDChainState::VERSION_HD_CHAIN_SPLIT;
            WalletBatch batch{m_storage.GetWalletDatabase()};
            if (!batch.StoreHDChain(m_active_hd_chain)) throw WalletWriteError("Upgrade: writing chain failed");
        }
        MarkPreSplitKeys();
    }
    // A new seed's keys replace the random ones of the old pool.
    if (hd_upgrade && !NewKeyPool()) {
        error = bilingual_str::FromLiteral(_("Unable to generate keys"));
        return false;
    }
    return true;
}

bool LegacyScriptPubKeyMan::SetupKeyGeneration(bool force)
{
    std::lock_guard lock{m_key_store_mutex};
    // force replaces a working seed, but not even force gets past a locked key store.
    if ((CanMakeKeys() && !force) || m_storage.IsKeyStoreLocked()) return false;
    InstallHDSeed(MakeNewSeed());
    return NewKeyPool();
}

void LegacyScriptPubKeyMan::OnDatabaseRewrite()
{
    std::lock_guard lock{m_key_store_mutex};
    // The rewrite left out the pool records; the pre-split set and the reservations stay.
    setInternalKeyPool.clear();
    setExternalKeyPool.clear();
    m_key_to_pool_index.clear();
}

// --- counts and ages ---

unsigned int LegacyScriptPubKeyMan::KeyPoolSize() const
{
    std::lock_guard lock{m_key_store_mutex};
    return static_cast<unsigned int>(setInternalKeyPool.size() + setExternalKeyPool.size() +
                                     set_pre_split_keypool.size());
}

size_t LegacyScriptPubKeyMan::CountExternalPoolKeys() const
{
    std::lock_guard lock{m_key_store_mutex};
    // Pre-split keys count as external because external requests are served from them first.
    return setExternalKeyPool.size() + set_pre_split_keypool.size();
}

// Tells whether a request could be met, either from the pool or by making a key. An empty pool is
// therefore no obstacle while keys can be made, and a wallet that cannot make them may still use
// up its stock.
bool LegacyScriptPubKeyMan::CanProvideAddresses(bool internal) const
{
    std::lock_guard lock{m_key_store_mutex};
    const bool pool_has_keys{internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? !setInternalKeyPool.empty()
                                                                                       : CountExternalPoolKeys() > 0};
    return pool_has_keys || CanMakeKeys();
}

int64_t LegacyScriptPubKeyMan::GetOldestKeyTimeInPool(const std::set<int64_t>& pool, WalletBatch& batch) const
{
    // An empty pool holds no old key, so it counts as being as fresh as the present moment.
    if (pool.empty()) return GetTimeSeconds();
    KeyPoolEntry keypool;
    if (!batch.FetchPool(*pool.begin(), keypool)) {
        throw std::runtime_error("GetOldestKeyTimeInPool: read oldest key in keypool failed");
    }
    assert(keypool.vchPubKey.IsValid());
    return keypool.time;
}

// Takes the age of the oldest key in each pool and returns the most recent of those times. With an
// oldest external key from time 100 and an oldest internal one from time 300, the answer is 300.
// An empty pool reports the current time and so normally decides the result.
std::optional<int64_t> LegacyScriptPubKeyMan::OldestKeyPoolTime() const
{
    std::lock_guard lock{m_key_store_mutex};
    WalletBatch batch{m_storage.GetWalletDatabase()};
    int64_t oldest{GetOldestKeyTimeInPool(setExternalKeyPool, batch)};
    if (UsesHDDerivation() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        oldest = std::max(GetOldestKeyTimeInPool(setInternalKeyPool, batch), oldest);
        if (!set_pre_split_keypool.empty()) {
            oldest = std::max(GetOldestKeyTimeInPool(set_pre_split_keypool, batch), oldest);
        }
    }
    return oldest;
}

} // namespace wallet
