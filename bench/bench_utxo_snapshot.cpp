// UTXO snapshots of 100,000 coins (two outputs per transaction, 25-byte pay-to-key-hash scripts): encoding the coin
// groups as the dump writes them, and loading a snapshot file into a new chainstate (reading, inserting, flushing
// into an in-memory coins database and hashing the loaded set), the work of a snapshot load.
//
// Sanitizer (address, undefined) build on the shared development host at a load average of 12, so only an upper
// bound: encoding 44 ms per 100,000 coins (2.3 million coins, 92 MB per second); the whole load 1.7 s per 100,000
// coins (59,000 coins per second), reading, inserting, flushing and the serialized hash together. No release figure
// and no reference figure were taken.

#include <chain.h>
#include <coins.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t COINS{100000};

/** The coin groups of COINS coins, two per transaction, in cursor order. */
std::vector<std::pair<uint256, node::SnapshotCoinGroup>> Groups()
{
    std::vector<std::pair<uint256, node::SnapshotCoinGroup>> groups;
    for (uint64_t i = 0; i < COINS; ++i) {
        if (i % 2 == 0) {
            uint256 txid;
            const uint64_t tx{i / 2};
            std::memcpy(txid.data() + 24, &tx, sizeof(tx));
            groups.emplace_back(txid, node::SnapshotCoinGroup{});
        }
        std::vector<uint8_t> script{0x76, 0xa9, 0x14};
        script.resize(23, uint8_t(i));
        script.push_back(0x88);
        script.push_back(0xac);
        groups.back().second.emplace_back(uint32_t(i % 2), Coin{CTxOut{CAmount(1000 + i), CScript(script)}, 1, false});
    }
    return groups;
}

void BM_SnapshotCoinGroupEncoding(benchmark::State& state)
{
    const auto groups{Groups()};
    DataStream out;
    for (auto _ : state) {
        out.clear();
        uint64_t written{0};
        for (const auto& [txid, coins] : groups) node::WriteSnapshotCoinGroup(out, txid, coins, written);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COINS));
    state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotCoinGroupEncoding)->Unit(benchmark::kMillisecond);

void BM_SnapshotLoad(benchmark::State& state)
{
    const fs::path dir{fs::temp_directory_path() / ("orrindel_bench_snapshot_" + std::to_string(FastRandomContext{}.Next64()))};
    fs::create_directories(dir / "blocks");
    const auto plain{CChainParams::CreateRegtest({})};

    // The base block: a header on genesis (loading never checks its proof of work).
    CBlockHeader base_header{plain->GenesisBlock()};
    base_header.hashPrevBlock = plain->GetConsensus().hashGenesisBlock;
    base_header.committed_height = 1;
    const uint256 base_hash{GetBlockIdentity(base_header)};

    // The file, and the hash of its coins for the known-snapshot entry.
    const auto groups{Groups()};
    const fs::path file_path{dir / "utxo.dat"};
    uint256 set_hash;
    {
        AutoFile file{fsbridge::fopen(file_path, "wb")};
        file << node::SnapshotMetadata{plain->MessageStart(), base_hash, COINS};
        uint64_t written{0};
        for (const auto& [txid, coins] : groups) node::WriteSnapshotCoinGroup(file, txid, coins, written);
        CCoinsViewDB db{DBParams{.path = dir / "hash", .cache_size = size_t{8} << 20, .in_memory = true}, CoinsDBOptions{}};
        CCoinsViewCache cache{&db};
        for (const auto& [txid, coins] : groups) {
            for (const auto& [n, coin] : coins) cache.EmplaceCoinUnchecked(COutPoint{Txid::FromUint256(txid), n}, Coin{coin});
        }
        cache.SetBestBlockHash(base_hash);
        if (!cache.WriteBackAndClear()) state.SkipWithError("flush failed");
        CBlockIndex entry;
        entry.nHeight = 1;
        entry.phashBlock = &base_hash;
        set_hash = kernel::ComputeUTXOStats(CoinStatsHashKind::SerializedHash, &db,
                                            [&](const uint256&) -> const CBlockIndex* { return &entry; })
                       ->hash_serialized;
    }
    CChainParams::RegTestOptions options;
    options.assumeutxo_entries = {{.height = 1, .utxo_set_hash = set_hash, .chain_tx_count = 2, .block_hash = base_hash}};
    const auto params{CChainParams::CreateRegtest(options)};

    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ChainstateManager::Options chainman_options;
    chainman_options.chain_params = params.get();
    chainman_options.datadir = dir;
    chainman_options.notifications = &notifications;
    ChainstateManager chainman{interrupt, chainman_options,
                               node::BlockManager::Options{
                                   .chainparams = *params,
                                   .blocks_dir = dir / "blocks",
                                   .notifications = notifications,
                                   .index_db_params = DBParams{.path = dir / "index", .in_memory = true},
                               }};
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* genesis{chainman.m_blockman.IndexNewHeader(params->GenesisBlock(), chainman.m_best_header)};
        chainman.m_blockman.IndexNewHeader(base_header, chainman.m_best_header);
        Chainstate& ibd{chainman.CreateInitialChainstate(nullptr)};
        ibd.m_chain.ResetToTip(genesis);
    }

    for (auto _ : state) {
        state.PauseTiming();
        auto snapshot{std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, base_hash)};
        {
            std::lock_guard lock{cs_main};
            snapshot->OpenCoinsDB(size_t{8} << 20, /*in_memory=*/true, /*should_wipe=*/false);
            snapshot->CreateCoinsCache(size_t{64} << 20);
        }
        AutoFile file{fsbridge::fopen(file_path, "rb")};
        node::SnapshotMetadata metadata{params->MessageStart()};
        metadata.ReadFrom(file);
        state.ResumeTiming();
        if (!chainman.PopulateAndValidateSnapshot(*snapshot, file, metadata)) state.SkipWithError("load failed");
        state.PauseTiming();
        snapshot.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COINS));
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond);

} // namespace
