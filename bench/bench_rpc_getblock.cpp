// getblock over a block filled to the 2,400,000 weight cap with ECDSA key-hash spends, connected so that its undo
// data is stored, each level against the least any answer of that level must do:
//   verbosity 0 against ReadRawBlockUnchecked plus the hex of the bytes;
//   verbosity 1 against ReadBlockAtIndex plus writing the answer's JSON text;
//   verbosity 2 and 3 against ReadBlockAtIndex plus ReadBlockUndo plus writing the answer's JSON text.
// The command's runs include writing their answer as JSON text (what the reply costs), except verbosity 0, whose
// answer is the hex string itself. Verbosity 0 reads the stored bytes of a copy already checked in the run
// (RpcGetBlockHex); its first call decodes and checks the copy against its header's commitments
// (RpcGetBlockHexFirst, the entry's mark cleared before each call), against verbosity 1 (RpcGetBlockJson/1), which
// does so on every call.
//
// Goals: 0 within 1.3 times its reference, 1 within 1.5, 2 and 3 within 3; the first call of 0 no slower than 1.
// Release build on the shared host under a load average of 20 to 25 from other sessions, CPU time, best of 4 to 6 runs
// (block of 5,450 spends, weight 2,385,580; answers of 0.37, 7.2 and 9.0 MB): verbosity 0 0.79 ms against 0.72 ms
// (1.10); 1 7.3-7.8 ms against 6.2-6.3 ms (1.16-1.24; ReadBlock also checks the header's proof of work, which the raw
// read skips); 2 54-59 ms against 18-21 ms (2.8-3.1); 3 78-80 ms against 22-24 ms (3.2-3.6). Before the transaction
// view reserved its objects' members: 2 80 ms against 24 ms (3.4), 3 99 ms against 25 ms (3.9). Where verbosity 3's
// time goes (perf, self time, before that change): building and freeing the answer's JSON values 32% (one heap string
// per hex field and amount, the objects' member vectors), writing the JSON text 16% (the part the reference shares),
// addresses 6% (bech32; each output's address is encoded twice, in "address" and inside "desc"), descriptors 5%
// (inferring the addr() descriptor, its checksum), reading and decoding the block and undo data with the transaction
// hashes 8%, hex 2%, disassembly under 1%. What would close the rest: an answer writer that streams the text without
// the intermediate values, and the address encoded once per output.
//
// Both done since: each transaction is written straight to its text (TxToJSONText), the answer holds those texts,
// and an output's address is taken from its addr() descriptor. Same host, load 19 to 23, CPU time, medians of 3 to
// 4, one session: verbosity 2 69.0 ms before, 23.1-24.9 ms after; 3 89.7 ms before, 33.0-38.6 ms after. The references
// now write the held texts (a copy), 7.8 and 8.1 ms, so the ratios of the goals above no longer compare the same work.

#include <rpc/blockchain.h>

#include <chainparams.h>
#include <consensus/flex_weight.h>
#include <consensus/validation.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/request.h>
#include <undo.h>
#include <util/regtest_chain.h>

#include "bench_spending_chain.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Key-hash spends of one input and one output weigh about 437 units: this many fill the block to its cap
 *  (checked: the builder's block must still be at most the cap). */
constexpr int GETBLOCK_SPENDS{5'450};

/** The spending chain with its block connected as the tip, lent to a node context for the command. */
class GetblockChain : public SpendingChain
{
public:
    GetblockChain() : SpendingChain{/*script_threads=*/0, regtest_chain::SpendKey::Ecdsa(2), GETBLOCK_SPENDS}
    {
        static const bool selected = [] {
            SelectChainParams(NetworkType::Regtest);
            return true;
        }();
        (void)selected;
        m_connected = ConnectAsTip();
        m_node.chainman = std::move(m_chainman);
    }

    /** Empty when the block could not be built to the cap or connected. */
    std::string Problem() const
    {
        if (GetBlockWeight(Block()) > int64_t(kFlexCapFloor)) return "the block is above the weight cap";
        if (!m_connected) return "the block does not connect";
        return {};
    }

    JsonValue Run(int verbosity)
    {
        const RPCHelpMan command{getblock()};
        JSONRPCRequest request;
        request.method = "getblock";
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(JsonValue{Index().GetBlockHash().GetHex()});
        request.params.AppendElement(JsonValue{verbosity});
        request.context = &m_node;
        return command.HandleRequest(request);
    }

    const node::BlockManager& Blockman() const { return m_node.chainman->m_blockman; }

    /** Forgets what the run's reads found of the block's copy, as if no call had read it yet. */
    void ForgetReadChecks()
    {
        std::lock_guard lock{cs_main};
        m_node.chainman->m_blockman.LookupBlockIndex(Index().GetBlockHash())->ForgetStoredCopyChecks();
    }

private:
    bool m_connected{false};
    node::NodeContext m_node;
};

void RpcGetBlockHex(benchmark::State& state)
{
    GetblockChain chain;
    if (const std::string problem{chain.Problem()}; !problem.empty()) return state.SkipWithError(problem.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(chain.Run(0));
    state.counters["weight"] = double(GetBlockWeight(chain.Block()));
}

/** Verbosity 0 of a copy that no call of the run has checked yet. */
void RpcGetBlockHexFirst(benchmark::State& state)
{
    GetblockChain chain;
    if (const std::string problem{chain.Problem()}; !problem.empty()) return state.SkipWithError(problem.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        chain.ForgetReadChecks();
        state.ResumeTiming();
        benchmark::DoNotOptimize(chain.Run(0));
    }
}

/** Reference of verbosity 0: the stored bytes and their hex. */
void RpcGetBlockHexReference(benchmark::State& state)
{
    GetblockChain chain;
    if (const std::string problem{chain.Problem()}; !problem.empty()) return state.SkipWithError(problem.c_str());
    FlatFilePos position;
    {
        std::lock_guard lock{cs_main};
        position = chain.Index().DataPosition();
    }
    for (auto _ : state) {
        std::vector<std::byte> raw;
        if (!chain.Blockman().ReadRawBlockUnchecked(raw, position)) state.SkipWithError("the raw read failed");
        benchmark::DoNotOptimize(EncodeHex(std::span{reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}));
    }
}

/** Arg: the verbosity (1 to 3); the answer is written as JSON text. */
void RpcGetBlockJson(benchmark::State& state)
{
    GetblockChain chain;
    if (const std::string problem{chain.Problem()}; !problem.empty()) return state.SkipWithError(problem.c_str());
    const int verbosity{int(state.range(0))};
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{chain.Run(verbosity).WriteJson()};
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_bytes"] = double(bytes);
}

/** Reference of verbosity 1 (arg 1): ReadBlock and writing the same answer; of 2 and 3 (args 2, 3): ReadBlock,
 *  ReadBlockUndo and writing the same answer. */
void RpcGetBlockJsonReference(benchmark::State& state)
{
    GetblockChain chain;
    if (const std::string problem{chain.Problem()}; !problem.empty()) return state.SkipWithError(problem.c_str());
    const int verbosity{int(state.range(0))};
    const JsonValue answer{chain.Run(verbosity)};
    for (auto _ : state) {
        CBlock block;
        if (!chain.Blockman().ReadBlockAtIndex(block, chain.Index()).IsOk()) {
            state.SkipWithError("the block read failed");
        }
        benchmark::DoNotOptimize(block);
        if (verbosity >= 2) {
            CBlockUndo undo;
            if (!chain.Blockman().ReadBlockUndo(undo, chain.Index())) state.SkipWithError("the undo read failed");
            benchmark::DoNotOptimize(undo);
        }
        benchmark::DoNotOptimize(answer.WriteJson());
    }
}

} // namespace

BENCHMARK(RpcGetBlockHex)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockHexFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockHexReference)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockJson)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockJsonReference)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
