// The transaction-out proof commands. verifytxoutproof of a witness-form proof of one transaction of a stored
// 10,001-transaction block (coinbase with a witness commitment), against recomputing the block's txid and wtxid
// merkle roots, which is what checking the block's transactions without a proof costs (the limit). gettxoutproof for
// a txid without any unspent output: the coins search probes every output index up to the outputs-per-block bound
// (66,666 at the floor cap) under cs_main before it gives up, against 66,666 coins-cache misses alone.
//
// Release build on the shared development host (15 virtual CPUs, load average about 20 from other builds), medians
// of three runs: verifytxoutproof 24.5 us per call against 1.66 ms for the two roots (0.015 of the limit: a proof
// walks two paths of 14 levels, not 20,002 leaves); gettxoutproof of an unknown txid 12.1 ms per call against 9.4 ms
// for the 66,666 misses of the in-memory coins database (1.28: the search is the misses, each probe a cache miss
// that reaches the database; the rest is the probe loop's coin copies and the error reply).
//
// The search now seeks the coins database once per txid (coin keys begin with the txid) and asks the cache only about
// its own entries, at most 4,096 indexes per hold of cs_main (a smaller cache is walked). Arg: coins of other
// transactions in the tip cache. Five alternated runs of the binaries before and after (load average above 20), us
// per unknown txid: empty cache before 25,809, 23,405, 14,681, 14,695, 14,995 (median 14,995), after 16.9, 15.5,
// 15.1, 19.9, 14.5 (median 15.5); 100,000 cached coins before 65,226, 53,267, 44,243, 50,821, 46,013 (median 50,821),
// after 32,694, 24,870, 22,514, 29,547, 24,686 (median 24,870: the 66,666 cache probes, in 17 holds of about 1.5 ms,
// where before all of it was one hold). The misses reference in the same runs: 14.8 to 26.5 ms.

#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <crypto/common.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <validation.h>

#include <rpc/rpc_test_util.h>
#include <validation/block_builder.h>

#include "bench_rpc_node.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t BENCH_PROOF_TXS{10'000};
constexpr uint32_t BENCH_PROBES{66'666};

/** A stored block of BENCH_PROOF_TXS spends with witness data and a committing coinbase, the active tip at height 1. */
class BenchProofBlock : public BenchRpcNode
{
public:
    BenchProofBlock() : BenchRpcNode{"bench_rpc_txoutproof_"}
    {
        const Consensus::Params& consensus{m_params->GetConsensus()};
        std::vector<CMutableTransaction> txs;
        for (size_t i = 0; i < BENCH_PROOF_TXS; ++i) {
            CMutableTransaction tx{block_builder::Spend(uint8_t(i), uint32_t(i))};
            tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, uint8_t(i)),
                                             std::vector<unsigned char>(33, 2)};
            txs.push_back(tx);
        }
        m_block = block_builder::MakeBlock(consensus, 1, txs);
        // The coinbase carries its witness reserved value before the commitment is added, so no nonce is set after.
        CMutableTransaction coinbase{*m_block.vtx[0]};
        coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
        m_block.vtx[0] = MakeTransactionRef(coinbase);
        BuildCoinbaseCommitment(m_block, /*pindexPrev=*/nullptr, consensus);

        std::lock_guard lock{cs_main};
        CBlockIndex* genesis{Chainman().ActiveTip()};
        m_block.hashPrevBlock = genesis->GetBlockHash();
        block_builder::Commit(m_block);
        block_builder::Mine(m_block, consensus);
        const FlatFilePos pos{Chainman().m_blockman.WriteBlock(m_block, 1)};
        auto [it, inserted] = Chainman().m_blockman.m_block_index.try_emplace(GetBlockIdentity(m_block), m_block);
        CBlockIndex& entry{it->second};
        entry.phashBlock = &it->first;
        entry.pprev = genesis;
        entry.nHeight = 1;
        entry.nFileNumber = pos.nFile;
        entry.nBlockDataPos = pos.nPos;
        entry.nTx = uint32_t(m_block.vtx.size());
        entry.nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA;
        entry.nChainWork = genesis->nChainWork + arith_uint256{2};
        entry.LinkSkip();
        Chainman().CurrentChainstate().m_chain.ResetToTip(&entry);
    }

    JsonValue Run(const RPCHelpMan& command, const std::string& params)
    {
        JSONRPCRequest request{rpc_test::Request(command.m_name, params)};
        request.context = Context();
        return command.HandleRequest(request);
    }

    CBlock m_block;
};

void RpcVerifyTxOutProofWitness(benchmark::State& state)
{
    BenchProofBlock node;
    const std::set<Txid> txids{node.m_block.vtx[BENCH_PROOF_TXS / 2]->GetHash()};
    DataStream stream;
    stream << Using<WitnessProofFormatter>(FilteredBlock{node.m_block, nullptr, &txids, /*witness_proof=*/true});
    const std::string params{"[\"" + EncodeHex(stream) + "\", {\"verify_witness\": true}]"};
    const RPCHelpMan command{verifytxoutproof()};
    for (auto _ : state) {
        const JsonValue result{node.Run(command, params)};
        if (result["tx"].Size() != 1) state.SkipWithError("the proof did not verify");
        benchmark::DoNotOptimize(result);
    }
}

/** The limit: both merkle roots of the block, recomputed from its transactions' identifiers. */
void RpcVerifyTxOutProofRootsReference(benchmark::State& state)
{
    BenchProofBlock node;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeBlockMerkleRoot(node.m_block));
        benchmark::DoNotOptimize(ComputeWitnessMerkleRoot(node.m_block));
    }
}

/** Arg: unspent coins of other transactions put in the tip cache first (from 66,666 on, the search probes the cache
 *  index by index instead of walking its entries). */
void RpcGetTxOutProofUnknownTxid(benchmark::State& state)
{
    BenchProofBlock node;
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& coins{node.Chainman().CurrentChainstate().CoinsTip()};
        for (int64_t i = 0; i < state.range(0); ++i) {
            uint256 hash;
            WriteLE64(hash.data(), uint64_t(i) + 1);
            coins.InsertCoin(COutPoint{Txid::FromUint256(hash), 0}, Coin{CTxOut{1, CScript{}.AppendOpcode(OP_TRUE)}, 1, false},
                             false);
        }
    }
    const RPCHelpMan command{gettxoutproof()};
    const std::string params{"[[\"" + std::string(64, 'a') + "\"]]"};
    for (auto _ : state) {
        try {
            node.Run(command, params);
            state.SkipWithError("an unknown txid was proven");
        } catch (const JsonValue& error) {
            benchmark::DoNotOptimize(error);
        }
    }
}

/** The floor: the misses of the probes themselves, under cs_main. */
void RpcGetTxOutProofMissesReference(benchmark::State& state)
{
    BenchProofBlock node;
    const Txid txid{Txid::FromUint256(*uint256::FromHex(std::string(64, 'a')))};
    for (auto _ : state) {
        std::lock_guard lock{cs_main};
        const CCoinsViewCache& coins{node.Chainman().CurrentChainstate().CoinsTip()};
        size_t found{0};
        for (uint32_t n = 0; n < BENCH_PROBES; ++n) found += coins.GetCoin(COutPoint{txid, n}).has_value();
        benchmark::DoNotOptimize(found);
    }
}

} // namespace

BENCHMARK(RpcVerifyTxOutProofWitness)->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcVerifyTxOutProofRootsReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetTxOutProofUnknownTxid)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(RpcGetTxOutProofMissesReference)->Unit(benchmark::kMicrosecond);
