// UTXO snapshots of 100,000 coins (two outputs per transaction, 25-byte pay-to-key-hash scripts): encoding the coin
// groups as the dump writes them, and loading a snapshot file into a new chainstate (reading, inserting, flushing
// into an in-memory or on-disk coins database and hashing the loaded set), the work of a snapshot load; and the
// "loadtxoutset" command on the same file beside the chainstate manager's activation alone.
//
// Sanitizer (address, undefined) build on the shared development host at a load average of 12, so only an upper
// bound: encoding 44 ms per 100,000 coins (2.3 million coins, 92 MB per second); the whole load 1.7 s per 100,000
// coins (59,000 coins per second), reading, inserting, flushing and the serialized hash together.
//
// Release build, one run at a load average of about 20 (wall time): population 248 ms in memory, 239 ms on disk;
// loadtxoutset 684 ms (2.9x the population, CPU 1.95x); the activation alone 592 ms (the command 1.16x of it). The
// activation does more than the population: it shrinks and regrows the coins caches of both chainstates, which
// reopens their databases and flushes with synchronous writes.

#include "bench_utxo_node.h"

#include <chain.h>
#include <coins.h>
#include <json/json_value.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <rpc/blockchain_utxo.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

/** A snapshot file of the COINS coins for the base block on regtest's genesis, and the serialized hash of its set. */
struct SnapshotFile {
    fs::path dir;
    fs::path path;
    uint256 base_hash;
    uint256 set_hash;
    bool ok{false};

    SnapshotFile()
        : dir{fs::temp_directory_path() / ("orrindel_bench_snapshot_" + std::to_string(FastRandomContext{}.Next64()))},
          path{dir / "utxo.dat"}
    {
        fs::create_directories(dir);
        const auto plain{CChainParams::CreateRegtest({})};
        base_hash = GetBlockIdentity(bench_utxo::BaseHeader(*plain));
        const auto groups{Groups()};
        AutoFile file{fsbridge::fopen(path, "wb")};
        file << node::SnapshotMetadata{plain->MessageStart(), base_hash, COINS};
        uint64_t written{0};
        for (const auto& [txid, coins] : groups) node::WriteSnapshotCoinGroup(file, txid, coins, written);
        CCoinsViewDB db{DBParams{.path = dir / "hash", .cache_size = size_t{8} << 20, .in_memory = true}, CoinsDBOptions{}};
        CCoinsViewCache cache{&db};
        for (const auto& [txid, coins] : groups) {
            for (const auto& [n, coin] : coins) cache.EmplaceCoinUnchecked(COutPoint{Txid::FromUint256(txid), n}, Coin{coin});
        }
        cache.SetBestBlockHash(base_hash);
        ok = cache.WriteBackAndClear();
        CBlockIndex entry;
        entry.nHeight = 1;
        entry.phashBlock = &base_hash;
        set_hash = kernel::ComputeUTXOStats(CoinStatsHashKind::SerializedHash, &db,
                                            [&](const uint256&) -> const CBlockIndex* { return &entry; })
                       ->hash_serialized;
    }
    ~SnapshotFile()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    SnapshotFile(const SnapshotFile&) = delete;
    SnapshotFile& operator=(const SnapshotFile&) = delete;

    AssumeutxoEntry Entry() const
    {
        return {.height = 1, .utxo_set_hash = set_hash, .chain_tx_count = 2, .block_hash = base_hash};
    }
};

void BM_SnapshotLoad(benchmark::State& state, bool in_memory)
{
    const SnapshotFile snapshot_file;
    const fs::path& dir{snapshot_file.dir};
    fs::create_directories(dir / "blocks");
    if (!snapshot_file.ok) state.SkipWithError("flush failed");
    const CBlockHeader base_header{bench_utxo::BaseHeader(*CChainParams::CreateRegtest({}))};
    const uint256& base_hash{snapshot_file.base_hash};
    const fs::path& file_path{snapshot_file.path};

    CChainParams::RegTestOptions options;
    options.assumeutxo_entries = {snapshot_file.Entry()};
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
            // On disk, each pass starts from an empty database, as the command's load does.
            snapshot->OpenCoinsDB(size_t{8} << 20, in_memory, /*should_wipe=*/!in_memory);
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
}
BENCHMARK_CAPTURE(BM_SnapshotLoad, in_memory, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotLoad, on_disk, false)->Unit(benchmark::kMillisecond);

/** The command over the same file (metadata, activation of a snapshot chainstate on disk, its population), or the
 *  chainstate manager's activation alone. A fresh node each time, as a node loads one snapshot in its life. */
void BM_LoadTxOutSet(benchmark::State& state, bool via_command)
{
    const SnapshotFile snapshot_file;
    if (!snapshot_file.ok) state.SkipWithError("flush failed");
    const std::string params{"[\"" + fs::PathToString(snapshot_file.path) + "\"]"};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<bench_utxo::UtxoNode>(0, std::vector{snapshot_file.Entry()}, /*tip_at_base=*/false)};
        const RPCHelpMan command{loadtxoutset()};
        JSONRPCRequest request;
        request.method = command.m_name;
        request.params.ParseJson(params);
        request.context = node->Context();
        request.wallet_restriction.clear();
        state.ResumeTiming();
        if (via_command) {
            const JsonValue reply{command.HandleRequest(request)};
            if (reply["coins_loaded"].AsInt<uint64_t>() != COINS) state.SkipWithError("load failed");
        } else {
            AutoFile file{fsbridge::fopen(snapshot_file.path, "rb")};
            node::SnapshotMetadata metadata{node->Params().MessageStart()};
            metadata.ReadFrom(file);
            if (!node->Chainman().ActivateSnapshot(file, metadata, /*in_memory=*/false)) {
                state.SkipWithError("load failed");
            }
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COINS));
}
BENCHMARK_CAPTURE(BM_LoadTxOutSet, command, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadTxOutSet, activation_alone, false)->Unit(benchmark::kMillisecond);

} // namespace
