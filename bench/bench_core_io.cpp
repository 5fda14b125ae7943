// Hex decoding and encoding of what RPC clients send and receive. Figures from the release build on the shared
// development machine (CPU time, median of 5); the block holds 2,877 key-hash witness spends, about 1,070,000 bytes
// (2.14 MB of hex), filled to the 2,400,000 weight cap:
//
//   BM_CoreIoDecodeHexBlock                     13.8 ms  148 MiB/s of hex
//   BM_CoreIoDecodeHexBlockReference            15.1 ms  135 MiB/s  (ParseHexBytes + plain deserialization)
//     ratio 0.91x of the reference (goal: at most 1.2x); the hex gate and the decoding share one pass.
//   BM_CoreIoDecodeHexTransactionBothAttempts   1716 ns
//   BM_CoreIoDecodeHexTransactionExtendedOnly   1671 ns  ratio 1.03x: a plausible extended reading skips the
//                                                        legacy attempt
//   BM_CoreIoEncodeHexTransaction                448 ns
//   BM_CoreIoEncodeHexOfSerializedBytes          186 ns  ratio 2.4x: the serialization itself

#include "bench_full_block.h"

#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench_core_io {
namespace {

std::string HexOf(const DataStream& s)
{
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

/** A block filled with typical spends up to the weight cap. */
const std::string& FullBlockHex()
{
    static const std::string hex = [] {
        DataStream s;
        s << TX_PARAMS_WITNESS(bench_blocks::FullWeightBlock());
        return HexOf(s);
    }();
    return hex;
}

void ReportHexBytes(benchmark::State& state, size_t hex_size)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(hex_size));
}

void BM_CoreIoDecodeHexBlock(benchmark::State& state)
{
    const std::string& hex = FullBlockHex();
    size_t transactions = 0;
    for (auto _ : state) {
        CBlock block;
        if (!DecodeHexBlock(block, hex)) state.SkipWithError("block did not decode");
        transactions = block.vtx.size();
        benchmark::DoNotOptimize(block.vtx.data());
    }
    ReportHexBytes(state, hex.size());
    state.counters["block_bytes"] = double(hex.size() / 2);
    state.counters["transactions"] = double(transactions);
}

void BM_CoreIoDecodeHexBlockReference(benchmark::State& state)
{
    const std::string& hex = FullBlockHex();
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = ParseHexBytes(hex);
        DataStream s{bytes};
        CBlock block;
        s >> TX_PARAMS_WITNESS(block);
        benchmark::DoNotOptimize(block.vtx.data());
    }
    ReportHexBytes(state, hex.size());
}

const std::string& TypicalSpendHex()
{
    static const std::string hex = [] {
        DataStream s;
        s << TX_PARAMS_WITNESS(bench_blocks::TypicalSpend(5));
        return HexOf(s);
    }();
    return hex;
}

void BM_CoreIoDecodeHexTransactionBothAttempts(benchmark::State& state)
{
    const std::string& hex = TypicalSpendHex();
    for (auto _ : state) {
        CMutableTransaction tx;
        if (!DecodeHexTransaction(tx, hex, true, true)) state.SkipWithError("transaction did not decode");
        benchmark::DoNotOptimize(tx.vin.data());
    }
    ReportHexBytes(state, hex.size());
}

void BM_CoreIoDecodeHexTransactionExtendedOnly(benchmark::State& state)
{
    const std::string& hex = TypicalSpendHex();
    for (auto _ : state) {
        CMutableTransaction tx;
        if (!DecodeHexTransaction(tx, hex, false, true)) state.SkipWithError("transaction did not decode");
        benchmark::DoNotOptimize(tx.vin.data());
    }
    ReportHexBytes(state, hex.size());
}

void BM_CoreIoEncodeHexTransaction(benchmark::State& state)
{
    const CTransaction tx{bench_blocks::TypicalSpend(5)};
    for (auto _ : state) benchmark::DoNotOptimize(EncodeHexTransaction(tx));
}

void BM_CoreIoEncodeHexOfSerializedBytes(benchmark::State& state)
{
    DataStream s;
    s << TX_PARAMS_WITNESS(CTransaction{bench_blocks::TypicalSpend(5)});
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(s.data()),
                                     reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    for (auto _ : state) benchmark::DoNotOptimize(EncodeHex(bytes));
}

} // namespace
} // namespace bench_core_io

BENCHMARK(bench_core_io::BM_CoreIoDecodeHexBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_core_io::BM_CoreIoDecodeHexBlockReference)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_core_io::BM_CoreIoDecodeHexTransactionBothAttempts);
BENCHMARK(bench_core_io::BM_CoreIoDecodeHexTransactionExtendedOnly);
BENCHMARK(bench_core_io::BM_CoreIoEncodeHexTransaction);
BENCHMARK(bench_core_io::BM_CoreIoEncodeHexOfSerializedBytes);
