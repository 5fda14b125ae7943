// getblockstats on a block filled to the 2,400,000 weight cap with typical key-hash witness spends (a coinbase and the
// spends of the full-block fixture), stored in the block files with its undo data, against the reference of what
// every call must do anyway: reading the block (ReadBlockAtIndex) and its undo data (ReadBlockUndo). Targets: all
// statistics within 1.5 times the two reads, the selection ["height"] within 1.1 times.
//
// Release build on the shared development host (load average 8 to 10), medians of five repetitions, three runs, the
// three benchmarks side by side on a block of 2,877 transactions: the two reads 9.2-9.9 ms; all statistics 9.6-12.5
// ms (1.04-1.3 times: the walks and the two byte counts per transaction are small beside deserialising and hashing
// every transaction); ["height"] 9.2-9.7 ms (0.99-1.03 times: only the transaction and output counts).

#include "bench_full_block.h"
#include "bench_rpc_node.h"

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <rpc/blockstats.h>
#include <rpc/request.h>
#include <undo.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The full block at height 1 on the regtest genesis, written with its undo data. */
class BenchStatsBlock : public BenchRpcNode
{
public:
    BenchStatsBlock() : BenchRpcNode{"bench_blockstats_"}
    {
        const CBlock full{bench_blocks::FullWeightBlock()};
        CBlock block{m_params->GenesisBlock()};
        block.vtx.clear();
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{}, CScript().PushInteger(1).PushInteger(0), 0xffffffff);
        coinbase.vout.emplace_back(50 * COIN, full.vtx[0]->vout[0].scriptPubKey);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        block.vtx.insert(block.vtx.end(), full.vtx.begin(), full.vtx.end() - 1);
        block.hashPrevBlock = m_params->GetConsensus().hashGenesisBlock;
        block.committed_height = 1;
        // The transactions carry witnesses: a stored copy reads back only when its coinbase commits to them.
        {
            std::lock_guard lock{cs_main};
            BuildCoinbaseCommitment(block, Chainman().m_blockman.LookupBlockIndex(block.hashPrevBlock),
                                    m_params->GetConsensus());
        }
        block.txcount = uint32_t(block.vtx.size());
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        if (!GrindHeaderNonce(block, m_params->GetConsensus())) throw std::runtime_error("no nonce found");
        m_txs = block.vtx.size();

        CBlockUndo undo;
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            CTxUndo record;
            for (size_t n = 0; n < block.vtx[i]->vin.size(); ++n) {
                record.vprevout.emplace_back(CTxOut{20 * COIN, block.vtx[i]->vout[0].scriptPubKey}, 1, false);
            }
            undo.vtxundo.push_back(std::move(record));
        }

        std::lock_guard lock{cs_main};
        node::BlockManager& blockman{Chainman().m_blockman};
        const FlatFilePos pos{blockman.WriteBlock(block, 1)};
        if (pos.IsNull()) throw std::runtime_error("block not written");
        const auto it{blockman.m_block_index.try_emplace(block.GetHash(), block).first};
        CBlockIndex* entry{&it->second};
        m_entry = entry;
        entry->phashBlock = &it->first;
        entry->pprev = Chainman().ActiveTip();
        entry->nHeight = 1;
        entry->nFileNumber = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nTx = uint32_t(block.vtx.size());
        entry->nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState state;
        if (!blockman.WriteBlockUndo(undo, state, *entry)) throw std::runtime_error("undo not written");
        entry->nStatus |= BLOCK_HAVE_UNDO;
    }

    /** The request of getblockstats for the block with the given selection (JSON text, "" for none). */
    JSONRPCRequest Request(const std::string& stats)
    {
        JSONRPCRequest request;
        request.method = "getblockstats";
        request.context = Context();
        JsonValue params{JsonValue::Array};
        params.AppendElement(m_entry->GetBlockHash().GetHex());
        if (!stats.empty()) {
            JsonValue selection;
            selection.ParseJson(stats);
            params.AppendElement(std::move(selection));
        }
        request.params = std::move(params);
        return request;
    }

    const CBlockIndex* m_entry{nullptr};
    size_t m_txs{0};
};

void RunBlockStats(benchmark::State& state, const std::string& stats, size_t members)
{
    BenchStatsBlock bench;
    const RPCHelpMan command{getblockstats()};
    const JSONRPCRequest request{bench.Request(stats)};
    for (auto _ : state) {
        const JsonValue result{command.HandleRequest(request)};
        if (result.Size() != members) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(result);
    }
    state.counters["txs"] = double(bench.m_txs);
}

void RpcGetBlockStatsAll(benchmark::State& state) { RunBlockStats(state, "", 31); }

void RpcGetBlockStatsHeight(benchmark::State& state) { RunBlockStats(state, R"(["height"])", 1); }

/** Reference: the two reads every call makes. */
void RpcGetBlockStatsReadReference(benchmark::State& state)
{
    BenchStatsBlock bench;
    const node::BlockManager& blockman{bench.Chainman().m_blockman};
    for (auto _ : state) {
        CBlock block;
        CBlockUndo undo;
        if (!blockman.ReadBlockAtIndex(block, *bench.m_entry).IsOk() ||
            !blockman.ReadBlockUndo(undo, *bench.m_entry)) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(undo);
    }
    state.counters["txs"] = double(bench.m_txs);
}

} // namespace

BENCHMARK(RpcGetBlockStatsAll)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockStatsHeight)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockStatsReadReference)->Unit(benchmark::kMillisecond);
