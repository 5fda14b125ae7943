// The legacy key manager's hot paths: the first top-up of a wallet with the HD chain split (target 1,000: 2,000
// hardened derivations, each key written with its metadata, pool and chain records in one transaction) against the
// same derivations by ExtPrivKey::DeriveChild and the same records written by hand in one transaction; IsMine on
// stores of 100 and of 10,000 keys; AllScriptPubKeys of stores of 5,000 and of 10,000 keys.
//
// Release build on the shared development host under a load average of 13 to 16 from other builds, medians of
// randomly interleaved repetitions (6 and 8), figures of the same run compared:
// - first top-up: 320 ms against 171 ms for the reference (1.87x, limit 1.3x, not met): every generated key proves
//   that it matches its public key by a signature verified under it before it is stored, about 75 us a key here,
//   which the reference does not pay; without that proof it was 139 ms against 167 ms (0.83x), the manager deriving
//   each chain key once per top-up where the reference's DeriveChild computes the parent's public key per child;
// - IsMine: 415 ns a call on 100 keys, 546 ns on 10,000 (1.32x), and 430 ns against 502 ns (1.17x) in another run
//   (limit 1.5x);
// - AllScriptPubKeys: 167 ms for 5,000 keys, 340 ms for 10,000 (2.04x), and 178 ms against 347 ms (1.95x)
//   (limit 2.2x). Without interleaving, the drift of the host's load alone moved this ratio from 2.0x to 2.5x.

#include <chainparams.h>
#include <key.h>
#include <pubkey.h>
#include <script/signingprovider.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include "bench_signing_setup.h"
#include <wallet/wallet_test_storage.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t LEGACY_BENCH_TARGET{1000};

/** A scratch directory for the benchmark's wallet files, removed at the end. */
class LegacyBenchDir
{
public:
    LegacyBenchDir()
    {
        std::string templ{(fs::temp_directory_path() / "orrindel_bench_legacy_spkm_XXXXXX").Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
    }
    ~LegacyBenchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    LegacyBenchDir(const LegacyBenchDir&) = delete;
    LegacyBenchDir& operator=(const LegacyBenchDir&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

std::unique_ptr<wallet::SQLiteDatabase> MakeLegacyBenchDatabase(const fs::path& path)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error)};
    if (!db) std::abort();
    return db;
}

/** A legacy wallet at the latest version with the split HD chain of a fixed seed, nothing derived yet. */
struct LegacyBenchWallet {
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<wallet::WalletTestStorage> storage;
    std::unique_ptr<wallet::LegacyScriptPubKeyMan> spkm;

    explicit LegacyBenchWallet(const fs::path& path)
        : db{MakeLegacyBenchDatabase(path)}, storage{std::make_unique<wallet::WalletTestStorage>(*db)},
          spkm{std::make_unique<wallet::LegacyScriptPubKeyMan>(*storage, LEGACY_BENCH_TARGET)}
    {
        storage->RaiseMinVersion(wallet::FEATURE_LATEST, nullptr);
        spkm->InstallHDSeed(spkm->DeriveNewSeed(bench_setup::NumberedBenchKey(424242)));
    }
    ~LegacyBenchWallet()
    {
        spkm.reset();
        storage.reset();
        db.reset();
    }
};

/** The chain key m/0'/0' or m/0'/1' of the seed. */
ExtPrivKey LegacyBenchChainKey(const CKey& seed, bool internal)
{
    ExtPrivKey master, account, chain;
    master.SetFromSeed(std::span<const unsigned char>{seed.data(), seed.size()});
    if (!master.DeriveChild(account, 0x80000000) || !account.DeriveChild(chain, 0x80000000 | (internal ? 1 : 0))) {
        std::abort();
    }
    return chain;
}

/** What the top-up writes, by hand: 1,000 external then 1,000 internal children, each with its key and metadata
 *  records, its pool record, the chain record and the flag word. */
void WriteChildrenByHand(wallet::WalletDatabase& db, const ExtPrivKey& external, const ExtPrivKey& internal,
                         const CKeyID& seed_id)
{
    wallet::WalletBatch batch{db};
    if (!batch.BeginTxn()) std::abort();
    wallet::HDChainState chain;
    chain.seed_id = seed_id;
    int64_t index{0};
    for (const bool is_internal : {false, true}) {
        const ExtPrivKey& parent{is_internal ? internal : external};
        int32_t& counter{is_internal ? chain.internal_counter : chain.external_counter};
        for (int i = 0; i < LEGACY_BENCH_TARGET; ++i) {
            ExtPrivKey child;
            if (!parent.DeriveChild(child, 0x80000000 | static_cast<uint32_t>(counter))) std::abort();
            ++counter;
            const CPubKey pubkey{child.m_key.ComputePubKey()};
            wallet::KeyOriginMetadata meta{GetTimeSeconds()};
            meta.hdKeypath = std::string{is_internal ? "m/0'/1'/" : "m/0'/0'/"} + std::to_string(counter - 1) + "'";
            meta.chain_seed_id = seed_id;
            meta.has_key_origin = true;
            meta.origin.path = {0x80000000, 0x80000000 | (is_internal ? 1u : 0u),
                                0x80000000 | static_cast<uint32_t>(counter - 1)};
            if (!batch.StoreHDChain(chain)) std::abort();
            batch.StoreWalletFlags(0);
            if (!batch.StoreKey(pubkey, child.m_key.ExportDer(), meta)) std::abort();
            if (!batch.StorePool(++index, wallet::KeyPoolEntry{pubkey, is_internal})) std::abort();
        }
    }
    if (!batch.CommitTxn()) std::abort();
}

/** A store of n plain keys, the witness scripts of the keys learned, and a rotation of scripts to ask about: of
 *  100 held keys spread over the store the P2PKH, P2WPKH and P2SH-P2WPKH outputs, and P2PKH outputs of 100 keys
 *  not held. */
struct LegacyBenchStore {
    std::unique_ptr<wallet::SQLiteDatabase> db;
    std::unique_ptr<wallet::WalletTestStorage> storage;
    std::unique_ptr<wallet::LegacyDataSPKM> store;
    std::vector<CScript> asked;

    LegacyBenchStore(const fs::path& path, uint32_t keys)
        : db{MakeLegacyBenchDatabase(path)}, storage{std::make_unique<wallet::WalletTestStorage>(*db)},
          store{std::make_unique<wallet::LegacyDataSPKM>(*storage)}
    {
        g_wallet_implicit_segwit = true;
        for (uint32_t n = 0; n < keys; ++n) {
            const CKey key{bench_setup::NumberedBenchKey(n)};
            const CPubKey pubkey{key.ComputePubKey()};
            if (!store->LoadKey(key, pubkey)) std::abort();
            if (n % (keys / 100) != 0) continue;
            const CScript witness{ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}})};
            asked.push_back(ScriptForDestination(PKHashOfPubKey(pubkey)));
            asked.push_back(witness);
            asked.push_back(ScriptForDestination(ScriptHashOfScript(witness)));
            const CPubKey unknown{bench_setup::NumberedBenchKey(keys + n).ComputePubKey()};
            asked.push_back(ScriptForDestination(PKHashOfPubKey(unknown)));
        }
    }
    ~LegacyBenchStore()
    {
        store.reset();
        storage.reset();
        db.reset();
    }
};

} // namespace

// The first top-up of a fresh wallet with the split chain, target 1,000: 2,000 derived keys written with all their
// records in one transaction (commit included). Reference: BM_LegacyTopUpReference.
static void BM_LegacyTopUpSplitWallet(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    LegacyBenchDir dir;
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{std::make_unique<LegacyBenchWallet>(dir.Path() / std::to_string(round++))};
        state.ResumeTiming();
        if (!wallet->spkm->TopUp()) std::abort();
        state.PauseTiming();
        if (wallet->spkm->KeyPoolSize() != 2 * LEGACY_BENCH_TARGET) std::abort();
        wallet.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LegacyTopUpSplitWallet)->Unit(benchmark::kMillisecond);

// The reference of the top-up: 2,000 ExtPrivKey::DeriveChild calls below the two chain keys, each child's public
// key and DER form, and the same records (key, metadata, pool, chain, flags) written in one transaction.
static void BM_LegacyTopUpReference(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    LegacyBenchDir dir;
    const CKey seed{bench_setup::NumberedBenchKey(424242)};
    const ExtPrivKey external{LegacyBenchChainKey(seed, false)}, internal{LegacyBenchChainKey(seed, true)};
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto db{MakeLegacyBenchDatabase(dir.Path() / std::to_string(round++))};
        state.ResumeTiming();
        WriteChildrenByHand(*db, external, internal, seed.ComputePubKey().GetID());
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LegacyTopUpReference)->Unit(benchmark::kMillisecond);

// One IsMine call on a store of 100 or of 10,000 keys, rotating over owned and foreign outputs.
static void BM_LegacyIsMine(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    LegacyBenchDir dir;
    const LegacyBenchStore bench{dir.Path() / "store", static_cast<uint32_t>(state.range(0))};
    size_t next{0};
    size_t owned{0};
    for (auto _ : state) {
        owned += bench.store->IsMine(bench.asked[next]) != wallet::ISMINE_NO;
        next = next + 1 == bench.asked.size() ? 0 : next + 1;
    }
    benchmark::DoNotOptimize(owned);
}
BENCHMARK(BM_LegacyIsMine)->Arg(100)->Arg(10000);

// Every owned output script of a store of 5,000 or of 10,000 keys.
static void BM_LegacyAllScriptPubKeys(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    LegacyBenchDir dir;
    const LegacyBenchStore bench{dir.Path() / "store", static_cast<uint32_t>(state.range(0))};
    for (auto _ : state) {
        const auto scripts{bench.store->AllScriptPubKeys()};
        if (scripts.size() != 4 * static_cast<size_t>(state.range(0))) std::abort();
    }
}
BENCHMARK(BM_LegacyAllScriptPubKeys)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
