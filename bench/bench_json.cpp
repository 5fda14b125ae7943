/*
 * Measures JSON parsing and writing throughput on one shared synthetic text. Both benchmarks fetch
 * it from a cached builder before their timed loops, so its construction is not measured. Each
 * reports bytes processed from the text's length.
 */
#include <json/json_value.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 1 MB of RPC-like text: an array of block-like objects with hashes, numbers and nesting.
std::string MakeDocument()
{
    JsonValue doc(JsonValue::Array);
    // The size test serialises the whole array before each append, a quadratic cost, and stops at
    // most one block beyond 1,000,000 bytes.
    for (int i = 0; doc.WriteJson().size() < 1'000'000; ++i) {
        JsonValue block(JsonValue::Object);
        block.AppendMember("hash", std::string(64, "0123456789abcdef"[i % 16]));
        block.AppendMember("height", i);
        block.AppendMember("difficulty", 1234.5678 + i);
        block.AppendMember("confirmed", i % 2 == 0);
        JsonValue txs(JsonValue::Array);
        for (int t = 0; t < 20; ++t) txs.AppendElement(std::string(64, 'a' + t % 6));
        block.AppendMember("tx", std::move(txs));
        block.AppendMember("note", "line\nwith \"escapes\"\t");
        doc.AppendElement(std::move(block));
    }
    return doc.WriteJson();
}

const std::string& Document()
{
    static const std::string text = MakeDocument();
    return text;
}

void BM_JsonParse1MB(benchmark::State& state)
{
    const std::string& text = Document();
    for (auto _ : state) {
        // A fresh value for each pass, so its destruction is timed along with the parse.
        JsonValue v;
        bool ok = v.ParseJson(text);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParse1MB);

void BM_JsonWrite1MB(benchmark::State& state)
{
    JsonValue v;
    v.ParseJson(Document());
    for (auto _ : state) {
        std::string out = v.WriteJson();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}
BENCHMARK(BM_JsonWrite1MB);

} // namespace
