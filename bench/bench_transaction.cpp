#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

/** The processor's SHA-256 kernels, as the node selects them at start-up. */
void UseFastestSha256()
{
    static const bool selected = [] {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        return true;
    }();
    (void)selected;
}

/** A typical payment: two witness inputs (signature and key), a payment and a change output. */
std::vector<uint8_t> TypicalTransactionBytes()
{
    std::mt19937 rng{3};
    auto random_bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    };
    CMutableTransaction mtx;
    for (int i = 0; i < 2; ++i) {
        uint256 prev;
        for (auto& b : prev) b = uint8_t(rng());
        mtx.vin.emplace_back(Txid::FromUint256(prev), uint32_t(i), CScript(), 0xfffffffd);
        mtx.vin.back().scriptWitness.stack = {random_bytes(72), random_bytes(33)};
    }
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> script{0x00, 0x14};
        const auto program = random_bytes(20);
        script.insert(script.end(), program.begin(), program.end());
        mtx.vout.emplace_back(CAmount(100000 + i), CScript(script));
    }
    DataStream ds;
    ds << TX_PARAMS_WITNESS(mtx);
    const auto* p = reinterpret_cast<const uint8_t*>(ds.data());
    return std::vector<uint8_t>(p, p + ds.size());
}

} // namespace

// Reading a 2-in-2-out witness transaction from memory into a shared transaction, which computes its txid and
// wtxid (the work done for every transaction a peer relays or a block carries).
static void BM_DeserializeTransactionAndIds(benchmark::State& state)
{
    UseFastestSha256();
    const std::vector<uint8_t> bytes = TypicalTransactionBytes();
    for (auto _ : state) {
        SpanReader reader{bytes};
        StreamWithParams<SpanReader, TxParams> s{reader, TX_PARAMS_WITNESS};
        CTransactionRef tx;
        UnserializeTransaction(s, tx);
        benchmark::DoNotOptimize(tx->GetHash());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeTransactionAndIds);

// The merkle root of a block of 4,000 transactions.
static void BM_MerkleRoot4000(benchmark::State& state)
{
    UseFastestSha256();
    std::mt19937 rng{4};
    std::vector<uint256> leaves(4000);
    for (auto& h : leaves)
        for (auto& b : h) b = uint8_t(rng());
    for (auto _ : state) {
        bool mutated;
        benchmark::DoNotOptimize(ComputeMerkleRootMutable(leaves, &mutated));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * leaves.size()));
}
BENCHMARK(BM_MerkleRoot4000)->Unit(benchmark::kMicrosecond);

// The version-2 block hash (the blake2b kind's digest) and the identity of a kind-2 header.
static void BM_BlockHashV2(benchmark::State& state)
{
    UseFastestSha256();
    CBlockHeader h;
    SetHeaderWorkKind(h, 0);
    h.xor_key[0] = 1;
    for (auto _ : state) {
        ++h.nNonce;
        benchmark::DoNotOptimize(h.GetHash());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockHashV2);
