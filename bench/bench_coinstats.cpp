// UTXO set statistics over an on-disk coins database of 100,000 coins (two outputs per transaction,
// 25-byte scripts), the walk the snapshot checks and the statistics commands make; and the unspent-output set commands
// over 2,000,000 coins on disk beside the walks they are measured against.
//
// Release build on the shared development host under heavy load (CPU time): the MuHash walk about 3.7 us per coin
// (0.27 million coins per second), almost all of it the 3072-bit multiplication of each insert; the serialized hash
// about 0.6 us per coin (1.7 million per second), the cursor and record decoding included.
//
// The commands, release build, one run at a load average of about 20 on 8 cores (wall time; ratios to the reference
// run beside them):
//   gettxoutsetinfo "hash_serialized_3"  764 ms   reference BM_CoinsRawWalk 556 ms                    1.37x (CPU 1.55x)
//   gettxoutsetinfo "muhash"            6715 ms   raw walk 556 ms + BM_MuHashInserts 6638 ms = 7194    0.93x
//   dumptxoutset "latest"               1370 ms   BM_DumpReference (hash walk, raw walk, write) 1569  0.87x
//   scantxoutset of 100 unmatched scripts  391-400 ms   BM_CoinsRawWalk beside it 332-390 ms       1.03-1.18x
// (release build, load average 7 to 11 on 15 cores, two runs: the set lookup of each coin's script and the flush.)
// The serialized-hash command carries the forced flush of the chainstate (synchronous writes) and the SHA-256 of
// about 150 MB of coin data, which the raw walk does not.

#include "bench_utxo_node.h"

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <json/json_value.h>
#include <kernel/coinstats.h>
#include <rpc/blockchain_scan.h>
#include <rpc/blockchain_utxo.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include <random.h>
#include <util/fs.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

void BM_UTXOStats(benchmark::State& state, CoinStatsHashKind kind)
{
    const uint64_t n{uint64_t(state.range(0))};
    const fs::path dir{fs::temp_directory_path() / ("orrindel_bench_coinstats_" + std::to_string(FastRandomContext{}.Next64()))};
    {
        CCoinsViewDB db{DBParams{.path = dir, .cache_size = size_t{8} << 20, .wipe_existing = true, .obfuscate_values = true},
                        CoinsDBOptions{}};
        uint256 best;
        best.data()[0] = 1;
        CBlockIndex index;
        index.phashBlock = &best;
        index.nHeight = 1000;
        {
            CCoinsViewCache cache{&db};
            for (uint64_t i = 0; i < n; ++i) {
                uint256 h;
                const uint64_t tx = i / 2;
                std::memcpy(h.data(), &tx, sizeof(tx));
                std::memcpy(h.data() + 24, &tx, sizeof(tx));
                std::vector<uint8_t> script(25, uint8_t(i));
                script[0] = 0x76;
                cache.InsertCoin(COutPoint{Txid::FromUint256(h), uint32_t(i & 1)},
                                 Coin{CTxOut{CAmount(1000 + i), CScript(script)}, int(i % 800000), false}, false);
            }
            cache.SetBestBlockHash(best);
            if (!cache.WriteBackAndClear()) state.SkipWithError("flush failed");
        }
        const kernel::BlockIndexLookup lookup = [&](const uint256& h) -> const CBlockIndex* { return h == best ? &index : nullptr; };
        for (auto _ : state) {
            const auto stats = kernel::ComputeUTXOStats(kind, &db, lookup, [] {});
            if (!stats || stats->output_count != n) state.SkipWithError("walk failed");
            benchmark::DoNotOptimize(stats);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK_CAPTURE(BM_UTXOStats, muhash, CoinStatsHashKind::MuHash)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UTXOStats, serialized, CoinStatsHashKind::Serialized)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- The unspent-output set commands over 2,000,000 coins on disk, beside the walks they are measured against ------

constexpr uint64_t COMMAND_COINS{2000000};

/** The node with the coins, built on first use and kept for every benchmark below. */
bench_utxo::UtxoNode& UtxoCommandNode()
{
    static const std::unique_ptr<bench_utxo::UtxoNode> node{std::make_unique<bench_utxo::UtxoNode>(COMMAND_COINS)};
    return *node;
}

JsonValue RunUtxoCommand(const RPCHelpMan& command, const std::string& params)
{
    JSONRPCRequest request;
    request.method = command.m_name;
    request.params.ParseJson(params);
    request.context = UtxoCommandNode().Context();
    request.wallet_restriction.clear();
    return command.HandleRequest(request);
}

/** Reads every coin record of the database, nothing else: the floor of any walk. */
uint64_t RawCoinsCursorWalk(CCoinsViewDB& db)
{
    uint64_t read{0};
    const std::unique_ptr<CCoinsViewCursor> cursor{db.Cursor()};
    COutPoint key;
    Coin coin;
    for (; cursor->IsValid(); cursor->Advance()) {
        if (cursor->ReadKey(key) && cursor->ReadValue(coin)) ++read;
    }
    return read;
}

void BM_GetTxOutSetInfo(benchmark::State& state, const char* hash_type)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    if (!node.Ok()) state.SkipWithError("set-up failed");
    const RPCHelpMan command{gettxoutsetinfo()};
    for (auto _ : state) {
        const JsonValue reply{RunUtxoCommand(command, std::string{"[\""} + hash_type + "\"]")};
        if (reply["txouts"].AsInt<uint64_t>() != COMMAND_COINS) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK_CAPTURE(BM_GetTxOutSetInfo, hash_serialized_3, "hash_serialized_3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_GetTxOutSetInfo, muhash, "muhash")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CoinsRawWalk(benchmark::State& state)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    CCoinsViewDB& db{node.Chainman().CurrentChainstate().CoinsDB()};
    for (auto _ : state) {
        if (RawCoinsCursorWalk(db) != COMMAND_COINS) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_CoinsRawWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

/** scantxoutset for 100 key-hash scripts that no coin pays: the walk with a lookup of each coin's script in the
 *  needles, the forced flush and the expansion of the scan objects. */
void BM_ScanTxOutSet(benchmark::State& state)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    if (!node.Ok()) state.SkipWithError("set-up failed");
    // Descriptors are read for the selected network.
    SelectChainParams(NetworkType::Regtest);
    std::string objects{"[\"start\", ["};
    for (int i = 0; i < 100; ++i) {
        char program[41];
        std::snprintf(program, sizeof(program), "%040x", i + 1);
        objects += std::string{i ? ", " : ""} + "\"raw(0014" + program + ")\"";
    }
    objects += "]]";
    const RPCHelpMan command{scantxoutset()};
    for (auto _ : state) {
        const JsonValue reply{RunUtxoCommand(command, objects)};
        if (reply["txouts"].AsInt<uint64_t>() != COMMAND_COINS || reply["unspents"].Size() != 0) {
            state.SkipWithError("wrong scan");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_ScanTxOutSet)->Unit(benchmark::kMillisecond)->Iterations(3);

/** The statistics walk alone, without the command's flush and reply: where the command's time goes. */
void BM_SerializedHashWalk(benchmark::State& state)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    CCoinsViewDB& db{node.Chainman().CurrentChainstate().CoinsDB()};
    const CBlockIndex* base{node.Chainman().ActiveTip()};
    const kernel::BlockIndexLookup lookup{[&](const uint256&) { return base; }};
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, lookup, [] {})};
        if (!stats || stats->coins_count != COMMAND_COINS) state.SkipWithError("walk failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_SerializedHashWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

/** As many MuHash3072 inserts as the set has coins, of buffers as long as a coin's hash form. */
void BM_MuHashInserts(benchmark::State& state)
{
    std::vector<unsigned char> bytes(32 + 4 + 4 + 8 + 1 + 25, 0x5a);
    for (auto _ : state) {
        MuHash3072 muhash;
        for (uint64_t i = 0; i < COMMAND_COINS; ++i) {
            std::memcpy(bytes.data(), &i, sizeof(i));
            muhash.Insert(bytes);
        }
        uint256 out;
        muhash.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_MuHashInserts)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DumpTxOutSetLatest(benchmark::State& state)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    const RPCHelpMan command{dumptxoutset()};
    const fs::path path{node.Dir() / "dump.dat"};
    for (auto _ : state) {
        const JsonValue reply{RunUtxoCommand(command, "[\"" + fs::PathToString(path) + "\", \"latest\"]")};
        if (reply["coins_written"].AsInt<uint64_t>() != COMMAND_COINS) state.SkipWithError("wrong count");
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_DumpTxOutSetLatest)->Unit(benchmark::kMillisecond)->Iterations(3);

/** What a dump cannot do without: the serialized-hash walk, a raw walk and the write of the file's bytes. */
void BM_DumpReference(benchmark::State& state)
{
    bench_utxo::UtxoNode& node{UtxoCommandNode()};
    Chainstate& chainstate{node.Chainman().CurrentChainstate()};
    CCoinsViewDB& db{chainstate.CoinsDB()};
    const fs::path sample{node.Dir() / "sample.dat"};
    RunUtxoCommand(dumptxoutset(), "[\"" + fs::PathToString(sample) + "\", \"latest\"]");
    std::ifstream in{sample, std::ios::binary};
    const std::vector<char> file_bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    fs::remove(sample);
    const fs::path path{node.Dir() / "reference.dat"};
    const CBlockIndex* base{node.Chainman().ActiveTip()};
    const kernel::BlockIndexLookup lookup{[&](const uint256&) { return base; }};
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &db, lookup, [] {})};
        if (!stats || stats->coins_count != COMMAND_COINS) state.SkipWithError("walk failed");
        if (RawCoinsCursorWalk(db) != COMMAND_COINS) state.SkipWithError("wrong count");
        AutoFile file{fsbridge::fopen(path, "wb")};
        file.write(std::as_bytes(std::span{file_bytes}));
        if (file.fclose() != 0) state.SkipWithError("write failed");
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * COMMAND_COINS));
}
BENCHMARK(BM_DumpReference)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
