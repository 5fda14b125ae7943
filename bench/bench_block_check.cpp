#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <validation.h>
#include <versionbits.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

/** A regtest block of 2000 transactions after its coinbase: each spends two witness inputs to two key-hash
 *  outputs, with a witness commitment, mined for the regtest target. */
CBlock TwoThousandTransactionBlock(const Consensus::Params& params)
{
    std::mt19937 rng{7};
    auto random_bytes = [&](size_t n) {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    };
    CBlock block;
    block.nVersion = VERSIONBITS_TOP_BITS;
    SetHeaderWorkKind(block, 0);
    block.nTime = 1790000000;
    block.nBits = 0x207fffff;
    block.committed_height = 1000;
    block.hashPrevBlock.data()[0] = 1;

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, BuildScriptFrom(1000, OP_0));
    coinbase.vout.emplace_back(5000000000, BuildScriptFrom(OP_0, random_bytes(20)));
    block.vtx.push_back(MakeTransactionRef(coinbase));
    for (int i = 0; i < 2000; ++i) {
        CMutableTransaction tx;
        for (uint32_t n = 0; n < 2; ++n) {
            uint256 prev;
            for (auto& b : prev) b = uint8_t(rng());
            tx.vin.emplace_back(Txid::FromUint256(prev), n, CScript{}, 0xfffffffd);
            tx.vin.back().scriptWitness.stack = {random_bytes(72), random_bytes(33)};
        }
        for (int n = 0; n < 2; ++n) tx.vout.emplace_back(CAmount(100000 + n), BuildScriptFrom(OP_0, random_bytes(20)));
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    BuildCoinbaseCommitment(block, nullptr, params);
    CMutableTransaction cb{*block.vtx[0]};
    cb.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    block.vtx[0] = MakeTransactionRef(cb);
    block.txcount = uint32_t(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    GrindHeaderNonce(block, params);
    return block;
}

} // namespace

// The context-free check of a freshly received block of 2000 transactions: header and work, merkle root, sizes,
// coinbase, every transaction's rules and the legacy signature operations. The cached results are cleared each
// time, as for a block that arrives from a peer.
static void BM_CheckBlock2000Transactions(benchmark::State& state)
{
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    const auto chain_params = CChainParams::CreateRegtest({});
    const Consensus::Params& params = chain_params->GetConsensus();
    const CBlock block = TwoThousandTransactionBlock(params);
    for (auto _ : state) {
        block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
        BlockValidationState result;
        if (!CheckBlock(block, result, params)) state.SkipWithError(result.ToString().c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(block.vtx.size()));
}
BENCHMARK(BM_CheckBlock2000Transactions)->Unit(benchmark::kMillisecond);

// The witness commitment of the same block, checked as block intake does from the segregated-witness height on.
static void BM_CheckWitnessCommitment2000Transactions(benchmark::State& state)
{
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    const auto chain_params = CChainParams::CreateRegtest({});
    const CBlock block = TwoThousandTransactionBlock(chain_params->GetConsensus());
    for (auto _ : state) {
        block.m_checked_witness_commitment = false;
        BlockValidationState result;
        if (!CheckWitnessMalleation(block, true, result)) state.SkipWithError(result.ToString().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CheckWitnessCommitment2000Transactions)->Unit(benchmark::kMillisecond);
