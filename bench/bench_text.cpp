/*
 * Times log-line formatting, a Base64 round trip, hex parsing and amount parsing, each on one
 * fixed input; DoNotOptimize keeps the unused results from being optimised away.
 */
#include <textformat.h>
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// A typical log line: a few strings and integers, one float.
static void BM_FormatLogLine(benchmark::State& state)
{
    const std::string hash = "000000000000000000024bead8df69990852c202db0e0097c1a12ea637d7e96d";
    for (auto _ : state) {
        benchmark::DoNotOptimize(textformat::format("UpdateTip: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu\n",
                                                    hash, 840000, 0x20000000, 94.7, 1000000000UL));
    }
}
BENCHMARK(BM_FormatLogLine);

static void BM_Base64RoundTrip1K(benchmark::State& state)
{
    const std::vector<uint8_t> data(1024, 0xa5);
    for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64(EncodeBase64(data)));
    // Counts the 1024 raw bytes once per iteration, though each pass both encodes them (342 groups
    // of four, 1368 characters) and decodes them again.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64RoundTrip1K);

static void BM_TryParseHexBytes32(benchmark::State& state)
{
    // Two digits make a byte, so 64 give the 32 in the benchmark's name.
    const std::string hex(64, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(TryParseHexBytes(hex));
}
BENCHMARK(BM_TryParseHexBytes32);

static void BM_ParseAmount(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(ParseAmount(" 20999999.97690000 "));
}
BENCHMARK(BM_ParseAmount);
