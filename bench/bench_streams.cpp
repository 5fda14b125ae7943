// Hot paths of serialization: CompactSize and small fields into a DataStream, reading them back, and the 64 KiB
// buffered writer that block storage puts in front of an obfuscated block file.
//
// Release build on the shared 8-core development host (medians of 3): writing a CompactSize, a 32-bit and a 64-bit
// field takes about 13 ns (29 ns before DataStream::write grew-and-copied instead of a range insert), reading them
// back about 12 ns; the buffered writer moves about 1.5 GB/s of small block fields into a temporary file without
// a key and 1.35 GB/s with one. Figures vary by some 30% with the load of the other builds on the host.

#include <serialize.h>
#include <streams.h>
#include <util/obfuscation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

static void BM_DataStreamWriteFields(benchmark::State& state)
{
    DataStream s;
    s.reserve(1 << 16);
    for (auto _ : state) {
        s.clear();
        for (uint32_t i = 0; i < 1000; ++i) {
            WriteCompactSize(s, i);
            s << i << uint64_t{i};
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DataStreamWriteFields);

static void BM_DataStreamReadFields(benchmark::State& state)
{
    DataStream src;
    for (uint32_t i = 0; i < 1000; ++i) {
        WriteCompactSize(src, i);
        src << i << uint64_t{i};
    }
    for (auto _ : state) {
        DataStream s{src};
        uint64_t sum = 0;
        for (int i = 0; i < 1000; ++i) {
            uint32_t a;
            uint64_t b;
            sum += ReadCompactSize(s);
            s >> a >> b;
            sum += a + b;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DataStreamReadFields);

// A block-sized record written as many small fields (the shape of a serialized block: lengths, integers and
// scripts), through the 64 KiB writer into an obfuscated temporary file. Argument: 1 = key on, 0 = off.
static void BM_BufferedFileWriter(benchmark::State& state)
{
    const std::array<std::byte, 8> key{std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44},
                                       std::byte{0x55}, std::byte{0x66}, std::byte{0x77}, std::byte{0x88}};
    const Obfuscation obfuscation = state.range(0) ? Obfuscation{key} : Obfuscation{};
    const std::vector<uint8_t> script(25, 0x76);
    std::FILE* tmp = std::tmpfile();
    AutoFile file{tmp, obfuscation};
    constexpr int kOutputs = 20000; // about 1 MB per iteration
    for (auto _ : state) {
        file.seek(0, SEEK_SET);
        BufferedFileWriter writer{file};
        for (int i = 0; i < kOutputs; ++i) {
            writer << int64_t{i} << script;
            WriteCompactSize(writer, uint64_t(i));
        }
        writer.flush();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kOutputs) * (8 + 1 + 25 + 3));
}
BENCHMARK(BM_BufferedFileWriter)->Arg(0)->Arg(1);
