// The descriptor key manager's bulk paths over an SQLite wallet file, each beside the work it cannot avoid:
// - TopUp (1000) of a wpkh descriptor against 1,000 ExpandScripts with the private keys plus one transaction that
//   writes the same cache and descriptor records;
// - TopUp (1000) of an mldsa87 descriptor against 1,000 ML-DSA-87 key generations from their seeds plus the same
//   writes;
// - LoadDescriptorCache of 1,000 cached ML-DSA indexes against ExpandScriptsFromCache of the same indexes;
// - IsMine over the 12,000 scripts of a manager against a lookup of each in a std::map of the same scripts;
// - the six default set-ups of a wallet's creation (receive and change of mldsa87, mldsa44 and bech32, look-ahead
//   1000 each) in one transaction, reported without a reference.
//
// Release build on the shared 15-core development host under a load average of 11 to 13 from other builds; medians
// of three repetitions, wall clock, figures of the second of three runs compared (after ";" the range of all three):
// - TopUp wpkh: 37.4 ms against 168 ms (0.22x; 0.12x to 0.22x): after index 0 the manager expands from the cached
//   parent key, the reference derives every index from the private key;
// - TopUp mldsa87: 43.4 ms against 57.6 ms (0.75x; 0.60x to 0.75x). The manager's private provider holds the
//   extended key at the end of the descriptor's hardened path, so one index costs one private derivation step and
//   one public-key computation (about 20 us) beside the ML-DSA-87 key generation (about 41 us); an index whose
//   program the cache lacks is not first expanded from the cache. On one core the top-up takes 96 ms against 52 ms;
//   up to eight workers share the indexes;
// - LoadDescriptorCache: 37.4 ms against 37.5 ms (1.00x; 0.91x to 1.07x);
// - IsMine: 1.85 ms against 2.16 ms (0.86x; 0.86x to 1.00x) while the manager kept its scripts in a std::map; with
//   the hashed index 0.91 ms against 2.36 ms (0.39x);
// - the six default set-ups: 142 ms (92 ms on the main thread), 2,000 indexes of each of the three kinds.

#include <chainparams.h>
#include <consensus/mldsa_seed.h>
#include <consensus/modern_sig_kind.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/fs.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <wallet/wallet_test_storage.h>
#include "bench_signing_setup.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace spkm_bench {

using wallet::BuildDefaultDescriptor;
using wallet::DEFAULT_DESCRIPTOR_OUTPUT_TYPES;
using wallet::DescriptorScriptPubKeyMan;
using wallet::ISMINE_SPENDABLE;
using wallet::RunWithinTxn;
using wallet::SQLiteDatabase;
using wallet::WALLET_FLAG_DESCRIPTORS;
using wallet::WalletBatch;
using wallet::WalletDescriptor;
using wallet::WalletTestStorage;

constexpr int TOP_UP_SIZE{1000};
constexpr int ISMINE_SCRIPTS{12000};

void SetUpProcess()
{
    static const bool ready{[] {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Regtest);
        return true;
    }()};
    (void)ready;
}

ExtPrivKey MasterKey()
{
    SetUpProcess();
    const std::vector<unsigned char> seed(32, 0x5a);
    ExtPrivKey master;
    master.SetFromSeed(seed);
    return master;
}

/** A wallet file in a scratch directory removed at the end, with a wallet storage over it (a descriptor wallet's
 *  unless other flags are given). */
class SpkmBenchWallet
{
public:
    explicit SpkmBenchWallet(uint64_t flags = WALLET_FLAG_DESCRIPTORS)
    {
        SetUpProcess();
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_wallet_spkm_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
        wallet::DatabaseStatus status;
        bilingual_str error;
        m_db = wallet::MakeSQLiteDatabase(m_path / "w", wallet::DatabaseOptions{}, status, error);
        if (!m_db) std::abort();
        m_storage = std::make_unique<WalletTestStorage>(*m_db, "", flags);
    }
    ~SpkmBenchWallet()
    {
        m_storage.reset();
        m_db.reset();
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    SpkmBenchWallet(const SpkmBenchWallet&) = delete;
    SpkmBenchWallet& operator=(const SpkmBenchWallet&) = delete;

    /** A manager of the default descriptor of type holding the master key, with nothing expanded. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Manager(OutputType type, int64_t lookahead = TOP_UP_SIZE)
    {
        const ExtPrivKey master{MasterKey()};
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(
            *m_storage, BuildDefaultDescriptor(master.ToPublic(), type, false), lookahead)};
        manager->LoadKey(master.m_key.ComputePubKey().GetID(), master.m_key);
        return manager;
    }

    fs::path m_path;
    std::unique_ptr<SQLiteDatabase> m_db;
    std::unique_ptr<WalletTestStorage> m_storage;
};

/** The private provider a manager holding the master key derives with. */
FlatSigningProvider PrivateProvider()
{
    const ExtPrivKey master{MasterKey()};
    FlatSigningProvider provider;
    provider.keys[master.m_key.ComputePubKey().GetID()] = master.m_key;
    provider.modernsig_seed.assign(master.m_key.begin(), master.m_key.end());
    return provider;
}

/** The reference of a top-up: what the expansion writes, in one transaction of the same database. */
void WriteLikeATopUp(SpkmBenchWallet& wallet, const WalletDescriptor& wd, const DescriptorCache& cache)
{
    WalletBatch batch{*wallet.m_db};
    if (!batch.BeginTxn()) std::abort();
    if (!batch.StoreDescriptorCacheItems(wd.id, cache)) std::abort();
    if (!batch.StoreDescriptor(wd.id, wd)) std::abort();
    if (!batch.CommitTxn()) std::abort();
}

void TopUp(benchmark::State& state, OutputType type)
{
    SpkmBenchWallet wallet;
    for (auto _ : state) {
        state.PauseTiming();
        auto manager{wallet.Manager(type)};
        state.ResumeTiming();
        if (!manager->TopUp(TOP_UP_SIZE)) std::abort();
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
}

void WalletSpkmTopUpWpkh(benchmark::State& state) { TopUp(state, OutputType::BECH32); }
void WalletSpkmTopUpMldsa87(benchmark::State& state) { TopUp(state, OutputType::MLDSA87); }

/** Reference of the wpkh top-up: each index expanded with the private keys, then the records written. */
void WalletSpkmTopUpWpkhReference(benchmark::State& state)
{
    SpkmBenchWallet wallet;
    const FlatSigningProvider priv{PrivateProvider()};
    WalletDescriptor wd{BuildDefaultDescriptor(MasterKey().ToPublic(), OutputType::BECH32, false)};
    for (auto _ : state) {
        DescriptorCache cache;
        std::map<CScript, int32_t> scripts_by_index;
        for (int32_t i = 0; i < TOP_UP_SIZE; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache write_cache;
            if (!wd.descriptor->ExpandScripts(i, priv, scripts, out, &write_cache)) std::abort();
            cache.MergeAndDiff(write_cache);
            for (const CScript& script : scripts) scripts_by_index.emplace(script, i);
        }
        wd.range_end = TOP_UP_SIZE;
        WriteLikeATopUp(wallet, wd, cache);
        benchmark::DoNotOptimize(scripts_by_index);
    }
}

/** Reference of the ML-DSA-87 top-up: the key generation of each index from its seed, then the same writes. */
void WalletSpkmTopUpMldsa87Reference(benchmark::State& state)
{
    SpkmBenchWallet wallet;
    const ModernSigKind* kind{GetModernSigKind(1, 2)};
    if (!kind) std::abort();
    const CKey master{MasterKey().m_key};
    const std::vector<uint8_t> material(master.begin(), master.end());
    WalletDescriptor wd{BuildDefaultDescriptor(MasterKey().ToPublic(), OutputType::MLDSA87, false)};
    // The extended keys the manager's cache holds besides the programs.
    DescriptorCache xpubs;
    {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!wd.descriptor->ExpandScripts(0, PrivateProvider(), scripts, out, &xpubs)) std::abort();
    }
    for (auto _ : state) {
        DescriptorCache cache{xpubs};
        for (uint32_t i = 0; i < TOP_UP_SIZE; ++i) {
            std::array<uint8_t, 32> seed;
            if (!DeriveMlDsaSeed(material, 2, i, seed)) std::abort();
            std::vector<uint8_t> pubkey, seckey;
            if (!kind->KeyFromSeed(seed, pubkey, seckey)) std::abort();
            uint256 program;
            if (!kind->KeyId(pubkey, program)) std::abort();
            cache.CacheModernSigProgram(i, program, 2);
        }
        wd.range_end = TOP_UP_SIZE;
        WriteLikeATopUp(wallet, wd, cache);
    }
}

/** The descriptor and cache of TOP_UP_SIZE topped-up ML-DSA-87 indexes. */
WalletDescriptor CachedMldsaDescriptor(SpkmBenchWallet& wallet)
{
    auto manager{wallet.Manager(OutputType::MLDSA87)};
    if (!manager->TopUp(TOP_UP_SIZE)) std::abort();
    return manager->CopyWalletDescriptor();
}

void WalletSpkmLoadDescriptorCache(benchmark::State& state)
{
    SpkmBenchWallet wallet;
    const WalletDescriptor wd{CachedMldsaDescriptor(wallet)};
    for (auto _ : state) {
        state.PauseTiming();
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(*wallet.m_storage, wd, TOP_UP_SIZE)};
        state.ResumeTiming();
        manager->LoadDescriptorCache(wd.cache);
        state.PauseTiming();
        if (manager->CachedRangeEnd() != TOP_UP_SIZE) std::abort();
        manager.reset();
        state.ResumeTiming();
    }
}

void WalletSpkmLoadDescriptorCacheReference(benchmark::State& state)
{
    SpkmBenchWallet wallet;
    const WalletDescriptor wd{CachedMldsaDescriptor(wallet)};
    for (auto _ : state) {
        for (int32_t i = 0; i < TOP_UP_SIZE; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!wd.descriptor->ExpandScriptsFromCache(i, wd.cache, scripts, out)) std::abort();
            benchmark::DoNotOptimize(scripts);
        }
    }
}

/** The scripts of a wpkh manager topped up to ISMINE_SCRIPTS indexes, in a fixed shuffled order. */
struct IsMineSet {
    SpkmBenchWallet wallet;
    std::unique_ptr<DescriptorScriptPubKeyMan> manager{wallet.Manager(OutputType::BECH32, ISMINE_SCRIPTS)};
    std::vector<CScript> scripts;  //!< the lookup order
    std::vector<CScript> by_index; //!< the order in which the manager registered them

    IsMineSet()
    {
        if (!manager->TopUp(ISMINE_SCRIPTS)) std::abort();
        for (const CScript& script : manager->AllScriptPubKeys()) scripts.push_back(script);
        if (scripts.size() != ISMINE_SCRIPTS) std::abort();
        const WalletDescriptor wd{manager->CopyWalletDescriptor()};
        for (int32_t i = 0; i < ISMINE_SCRIPTS; ++i) {
            std::vector<CScript> expanded;
            FlatSigningProvider out;
            if (!wd.descriptor->ExpandScriptsFromCache(i, wd.cache, expanded, out)) std::abort();
            by_index.push_back(expanded.at(0));
        }
    }
};

void WalletSpkmIsMine(benchmark::State& state)
{
    IsMineSet set;
    for (auto _ : state) {
        int mine{0};
        for (const CScript& script : set.scripts) mine += set.manager->IsMine(script) == ISMINE_SPENDABLE;
        if (mine != ISMINE_SCRIPTS) std::abort();
    }
}

void WalletSpkmIsMineReference(benchmark::State& state)
{
    IsMineSet set;
    std::map<CScript, int32_t> by_script;
    // Filled in the manager's order, so that both maps lay their nodes out alike.
    for (size_t i = 0; i < set.by_index.size(); ++i) by_script.emplace(set.by_index[i], static_cast<int32_t>(i));
    for (auto _ : state) {
        int mine{0};
        for (const CScript& script : set.scripts) mine += by_script.contains(script);
        if (mine != ISMINE_SCRIPTS) std::abort();
    }
}

/** A wallet's creation: the six default managers set up in one transaction. */
void WalletSpkmDefaultSetups(benchmark::State& state)
{
    const ExtPrivKey master{MasterKey()};
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{std::make_unique<SpkmBenchWallet>()};
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
        state.ResumeTiming();
        const bool done{RunWithinTxn(*wallet->m_db, "setup descriptors", [&](WalletBatch& batch) {
            for (const bool internal : {false, true}) {
                for (const OutputType type : DEFAULT_DESCRIPTOR_OUTPUT_TYPES) {
                    managers.push_back(std::make_unique<DescriptorScriptPubKeyMan>(*wallet->m_storage, TOP_UP_SIZE));
                    if (!managers.back()->SetupDescriptorGeneration(batch, master, type, internal)) return false;
                }
            }
            return true;
        })};
        if (!done) std::abort();
        state.PauseTiming();
        managers.clear();
        wallet.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(WalletSpkmTopUpWpkh)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmTopUpWpkhReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmTopUpMldsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmTopUpMldsa87Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmLoadDescriptorCache)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmLoadDescriptorCacheReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSpkmIsMine)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletSpkmIsMineReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletSpkmDefaultSetups)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace spkm_bench

// --- Legacy imports and the migration of a legacy key store ---------------------------------------------------------
//
// - MigrateToDescriptor of a legacy store holding 10,000 standalone keys and an HD chain of 1,000 derived keys (500
//   external, 500 internal; the seed makes one more standalone key), commit included, against building the same
//   10,003 descriptor managers from their descriptor texts alone: parsing, adding each manager's key and topping it
//   up in one transaction of the same database;
// - ImportPrivKeysToStore of 10,000 keys into a fresh legacy wallet against WalletBatch::StoreKey of the same keys
//   with their metadata in one batch (every write commits on its own in both, at the database's default sync).
//
// Release build on the shared host under a load average of 12 to 16 from other builds, medians of three
// repetitions:
// - migration: 1,347 ms against 950 ms (1.42x wall, 1.37x CPU; limit 1.5x). Plain keys keep the public key they
//   were loaded with and each script's ownership is judged once, so the migration adds to the reference one
//   candidate-script scan and the ownership checks; before that it was 1,909 ms against 931 ms (2.05x), a
//   public-key computation per key and script check repeated;
// - import: 31.2 s against 39.9 s wall (0.78x), 10.1 s against 8.3 s CPU (1.21x; limit 1.3x): each commit's sync
//   dominates and varies, so CPU time is the fairer figure; the import's own cost is the key's public key and its
//   signature proof (about 75 us a key). It writes the same two records a key as the reference since the flag word
//   is no longer rewritten, unchanged, with every key (32.6 s against 25.0 s, 1.31x, before).

#include <crypto/hex_base.h>
#include <key_io.h>
#include <wallet/legacy_migration.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <algorithm>

namespace legacy_migration_bench {

using spkm_bench::SpkmBenchWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::LegacyScriptPubKeyMan;
using wallet::WalletBatch;
using wallet::WalletDescriptor;

constexpr uint32_t STANDALONE_KEYS{10000};
constexpr unsigned int CHAIN_KEYS_EACH{500};

/** n new compressed keys with their public keys. */
std::vector<std::pair<CKey, CPubKey>> NewKeys(uint32_t n)
{
    spkm_bench::SetUpProcess();
    std::vector<std::pair<CKey, CPubKey>> keys;
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        CKey key;
        key.GenerateNew(/*compressed=*/true);
        keys.emplace_back(key, key.ComputePubKey());
    }
    return keys;
}

/** The descriptor records a migration wrote, dropped so that the next round writes them again. */
void DropDescriptorRecords(wallet::WalletDatabase& db)
{
    WalletBatch batch{db};
    if (!batch.DropRecordTypes({wallet::WalletRecordKeys::WALLETDESCRIPTOR, wallet::WalletRecordKeys::WALLETDESCRIPTORKEY,
                                wallet::WalletRecordKeys::WALLETDESCRIPTORCACHE,
                                wallet::WalletRecordKeys::WALLETDESCRIPTORLHCACHE})) {
        std::abort();
    }
}

/** A legacy wallet with an HD chain topped up to CHAIN_KEYS_EACH keys a side and STANDALONE_KEYS loaded keys. */
struct MigrationBenchStore {
    SpkmBenchWallet wallet{/*flags=*/0};
    std::unique_ptr<LegacyScriptPubKeyMan> spkm{
        std::make_unique<LegacyScriptPubKeyMan>(*wallet.m_storage, CHAIN_KEYS_EACH)};
    std::vector<std::pair<CKey, CPubKey>> keys{NewKeys(STANDALONE_KEYS + 1)}; //!< the seed first

    MigrationBenchStore()
    {
        g_wallet_implicit_segwit = true;
        wallet.m_storage->RaiseMinVersion(wallet::FEATURE_LATEST, nullptr);
        spkm->InstallHDSeed(spkm->DeriveNewSeed(keys.front().first));
        if (!spkm->TopUp()) std::abort();
        for (size_t i = 1; i < keys.size(); ++i) {
            if (!spkm->LoadKey(keys[i].first, keys[i].second)) std::abort();
            spkm->LoadKeyMeta(keys[i].second.GetID(), wallet::KeyOriginMetadata{1700000000});
        }
    }
    ~MigrationBenchStore() { spkm.reset(); }
};

void WalletLegacyMigrateToDescriptor(benchmark::State& state)
{
    MigrationBenchStore store;
    for (auto _ : state) {
        auto result{store.spkm->MigrateToDescriptor()};
        state.PauseTiming();
        if (!result || result->descriptor_managers.size() != STANDALONE_KEYS + 3) std::abort();
        result.reset();
        DropDescriptorRecords(*store.wallet.m_db);
        state.ResumeTiming();
    }
}

/** Reference of the migration: the same managers built from their texts, keys added, topped up, one transaction. */
void WalletLegacyMigrateToDescriptorReference(benchmark::State& state)
{
    MigrationBenchStore store;
    struct Source {
        std::string text;
        CKey key;
        CPubKey pubkey;
        int32_t range_end;
    };
    std::vector<Source> sources;
    for (const auto& [key, pubkey] : store.keys) {
        const CKeyID id{pubkey.GetID()};
        sources.push_back({"combo([" + EncodeHex(std::span<const unsigned char>{id.begin(), 4}) + "]" +
                               EncodeHex(pubkey) + ")",
                           key, pubkey, 0});
    }
    ExtPrivKey master;
    master.SetFromSeed(std::span<const unsigned char>{store.keys.front().first.data(), 32});
    for (const int index : {0, 1}) {
        sources.push_back({"combo(" + EncodeExtendedPubKey(master.ToPublic()) + "/0h/" + std::to_string(index) +
                               "h/*h)",
                           master.m_key, master.m_key.ComputePubKey(), static_cast<int32_t>(CHAIN_KEYS_EACH)});
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
        WalletBatch batch{*store.wallet.m_db};
        if (!batch.BeginTxn()) std::abort();
        for (const Source& source : sources) {
            FlatSigningProvider keys;
            std::string error;
            auto descs{ParseDescriptors(source.text, keys, error)};
            if (descs.size() != 1) std::abort();
            const WalletDescriptor wd{std::move(descs.front()), 0, 0, source.range_end, 0};
            auto manager{std::make_unique<DescriptorScriptPubKeyMan>(*store.wallet.m_storage, wd, 0)};
            if (!manager->AddDescriptorKeyWithDB(batch, source.key, source.pubkey)) std::abort();
            if (!manager->TopUpWithDB(batch, 0)) std::abort();
            benchmark::DoNotOptimize(manager->AllScriptPubKeys());
            managers.push_back(std::move(manager));
        }
        if (!batch.CommitTxn()) std::abort();
        state.PauseTiming();
        managers.clear();
        DropDescriptorRecords(*store.wallet.m_db);
        state.ResumeTiming();
    }
}

/** A fresh legacy wallet for each round of the import and of its reference. */
struct ImportBenchWallet {
    SpkmBenchWallet wallet{/*flags=*/0};
    LegacyScriptPubKeyMan spkm{*wallet.m_storage, 1};
};

void WalletLegacyImportPrivKeys(benchmark::State& state)
{
    std::map<CKeyID, CKey> keys;
    for (const auto& [key, pubkey] : NewKeys(STANDALONE_KEYS)) keys.emplace(pubkey.GetID(), key);
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{std::make_unique<ImportBenchWallet>()};
        state.ResumeTiming();
        if (!wallet->spkm.ImportPrivKeysToStore(keys, 1700000000)) std::abort();
        state.PauseTiming();
        wallet.reset();
        state.ResumeTiming();
    }
}

/** Reference of the import: StoreKey of the same keys (public key given, DER form made) through one batch. */
void WalletLegacyImportPrivKeysReference(benchmark::State& state)
{
    std::vector<std::pair<CKey, CPubKey>> keys{NewKeys(STANDALONE_KEYS)};
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second.GetID() < b.second.GetID(); });
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{std::make_unique<ImportBenchWallet>()};
        state.ResumeTiming();
        WalletBatch batch{*wallet->wallet.m_db};
        for (const auto& [key, pubkey] : keys) {
            if (!batch.StoreKey(pubkey, key.ExportDer(), wallet::KeyOriginMetadata{1700000000})) std::abort();
        }
        state.PauseTiming();
        wallet.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(WalletLegacyMigrateToDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLegacyMigrateToDescriptorReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLegacyImportPrivKeys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WalletLegacyImportPrivKeysReference)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace legacy_migration_bench
