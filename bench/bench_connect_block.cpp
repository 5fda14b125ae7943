// Block connection: ConnectBlock of a block of many signed spends on a regtest chain, with the script checks on
// the connecting thread alone and spread over every core the process may run on, each time beside its floor.
//
// The floor is measured in the same run, interleaved with the connections so that both see the same load: the raw
// signature verifications of the block's own inputs (each key, signature and digest taken from the block, no
// interpreter, no caches), split evenly over as many threads as the connection uses (the script workers and the
// connecting thread), on threads that are already running. "floor_ms" is its wall time, "ratio" the connection's
// time over it. Goals: 1.2 with every worker, 1.15 on one thread.
//
// Every input is under a key other than the one before it (250 keys in turn), as in a block of the network: the
// ML-DSA verifier keeps the last key's expanded form per thread, and a block of one key made both the connection and
// its floor look far cheaper (the floor of 400 ML-DSA-44 inputs fell from 10.6 ms to 5.6 ms) than any real block.
// Release build, medians of 5 repetitions, the whole machine (8 cores) nearly idle:
//   one thread:  ECDSA 36.4 ms against 33.0 ms (1.10), ML-DSA-44 13.7 against 10.6 (1.28, goal missed), ML-DSA-87
//                16.1 against 14.0 (1.15);
//   8 threads:   ECDSA 4.67 ms against 4.42 ms (1.04), ML-DSA-44 2.84 against 2.59 (1.09), ML-DSA-87 3.17 against
//                3.31 (0.94). Below 1 the queue's batches, which shrink as it drains, share out the work better than
//                the floor's even split.
// With workers the connecting thread hands the checks over in batches (one wake-up per batch instead of one per
// transaction) and the signature-hash digests are computed by each transaction's first check.
// On the connecting thread alone, the ML-DSA keys' identifiers are hashed four at a time before the transaction loop
// (only for the transactions the script-execution cache does not hold; that lookup is made once), and the
// duplicate-transaction search asks the coins views without filling them. One thread, medians of 5 on one core of
// the loaded machine (load 3, other developers' builds and benchmarks), before against after in the same minutes:
// ECDSA 1.135 / 1.139 -> 1.123 / 1.116, ML-DSA-44 1.309 / 1.310 -> 1.262 / 1.264 (goal 1.15 still missed), ML-DSA-87
// 1.130 / 1.157 -> 1.130 / 1.143. With 8 threads (load 4-6, so every floor above the idle figures): ECDSA 0.89 ->
// 0.82, ML-DSA-44 1.02 -> 1.00, ML-DSA-87 0.89 -> 0.86.
// Where the ML-DSA-44 block's extra time still goes on one thread (profile of the connection outside the
// verification itself): the interpreter around the check (its copy of the 3.7 KB witness into the stack, the
// allocations, the unified signature hash) about a quarter; the four-message key hashes with the copying of the keys
// out of the cold block a seventh; CheckTxInputs' coin lookups (the first load of each input's coin from the tip
// cache) an eighth; the signature-hash digests a twelfth; the script-execution cache lookup and the
// duplicate-transaction search's database misses about 6 % each; block and transaction weights, undo writing,
// sequence locks, sigops and adding the outputs the rest.
// A single-key ML-DSA spend is then decided on the witness in place (no copy of key and signature into an interpreter
// stack), and the four-at-a-time key hashes read the keys from the block instead of copying them behind the tag.
// One thread, medians of 5 on one core of the loaded machine (load 3.4-7, other developers' builds and benchmarks),
// before against after alternately in the same minutes: ECDSA 1.105 / 1.117 -> 1.099 / 1.118 (unchanged),
// ML-DSA-44 1.264 / 1.240 -> 1.206 / 1.211 (goal 1.15 still missed), ML-DSA-87 1.132 / 1.141 -> 1.110 / 1.112.
// With 8 threads (load 5-6, every floor about twice the idle one): ECDSA 1.06, ML-DSA-44 1.24 -> 1.17 alternately,
// ML-DSA-87 1.05. What is left of the ML-DSA-44 block's extra time on one thread (profile outside the verification):
// CheckTxInputs' first coin loads about 16 %, the four-message key hashes 15 %, the signature-hash digests 10 %, the
// interpreter around the check 9 %, the duplicate-transaction search 6 %, the script-execution cache lookup 5 %,
// applying the transactions, undo writing and adding outputs about 5 % each, weights 4 %.
// The coins side then looks each spent coin up once (CheckTxInputs hands the coins it found to the sequence locks and
// the signature-operation cost, which looked each up twice more), reserves the view for the block's inputs and
// outputs (no rehash, which hashed every entry again, while the block goes in), and lets the duplicate-transaction
// search reach the database's key lookup (the error catcher above the database answered it by reading the coin
// back) with the key built on the stack. One thread, medians of 5 on core 3 of the loaded machine (load 6-8, other
// developers' builds and benchmarks), before against after alternately in the same minutes: ECDSA 1.106 / 1.102 /
// 1.113 -> 1.114 / 1.097 / 1.113 (unchanged), ML-DSA-44 1.205 / 1.217 / 1.214 -> 1.201 / 1.199 / 1.203 (goal 1.15
// still missed), ML-DSA-87 1.123 / 1.107 / 1.105 -> 1.115 / 1.090 / 1.109. With 8 threads (load 7-8): ECDSA 1.05 ->
// 1.05, ML-DSA-44 1.34 -> 1.24, ML-DSA-87 1.04 -> 1.05 (one run each, noisy). What is left of the coins side is
// memory latency, not work: the witnesses streaming through the connection (1.5 MB for this block) and the floor
// between connections evict the tip cache's entries and the view's buckets, so each first load, each new output's
// insertion and each search probe of the tip waits for memory (a pass loading every spent coin ahead of the
// transactions gained nothing measurable). ML-DSA-44 one thread, share of the connection's time outside the
// verification: the four-message key hashes 19 %, the signature-hash digests 14 %, CheckTxInputs' first coin loads
// 13 %, applying the transactions with undo and new outputs 9 %, the script-execution cache 8 %, the interpreter
// around the check 7 %, the duplicate-transaction search 7 %, weights 5 %, the rest (sequence locks, sigops, fees,
// the block checks) 17 %.
// The script side then: the per-transaction digests of the unified rule leave out the double-SHA-256 set unless a
// witness input spends a version-0 program or P2SH (three of eight SHA-256 compressions of a one-input transaction),
// a key asked for where the batch was given it is taken without comparing its bytes (and the batch's first-bytes
// index is sorted only at a first miss of its cursor), the block's and each transaction's sizes are counted once
// from the fields instead of serialized twice, and the script-execution cache slots of the transactions two places
// on are prefetched while one is looked up. One thread, medians of 5 on cores 3 and 5 of a heavily loaded machine
// (load 9-10, other developers' builds, tests and benchmarks; every floor 30-40 % above the idle one), before
// against after alternately in the same minutes: ML-DSA-44 over eleven pairs, median 1.221 -> 1.218 (spread
// 1.19-1.26 on both sides, so the change is below what this load lets one see; goal 1.15 still missed), ECDSA
// 1.109 / 1.118 -> 1.101 / 1.107, ML-DSA-87 1.114 / 1.116 / 1.124 / 1.108 -> 1.132 / 1.131 / 1.115 / 1.113
// (unchanged within the noise). With 8 threads (load 10-13, the machine oversubscribed, every figure unreliable):
// ECDSA 1.19, ML-DSA-44 1.24, ML-DSA-87 1.15 after, against 1.02, 1.48, 1.22 before in the same minute. What is left
// of the ML-DSA-44 block's extra time on one thread (profile outside the verification): the script checks 23 %
// (the unified signature hash and the rest of the interpreter about 7 %, the five single-SHA-256 per-transaction
// digests about 8 %, the spent-output copies and their allocations 3 %), CheckTxInputs' first coin loads 18 %, the
// four-message key hashes 15 % (the BLAKE2b kernel itself), the duplicate-transaction search 8 %, the
// script-execution cache lookup 7 % (its memory wait now in the prefetches) and its key 3 %, applying the
// transactions, adding outputs and undo writing 11 %, sigops and sequence locks about 2 % each, weights 2 %.
// Overlapping the coins side's memory waits with the verifications was then tried and not kept, as it gained nothing
// measurable on this machine (AMD EPYC, 512 KB of L2 per core and a 32 MB L3 that holds the whole tip cache of this
// chain, so a "miss" of the tip's buckets and nodes is an L3 hit of some 40-50 cycles, not a trip to memory). The
// coins map's allocator noted its bucket array so that a cache could prefetch a bucket's slot, the node before it,
// the entry and the coin's script without a lookup, each step reading only what the one before brought near. (1) Before
// each inline verification the inputs of the next four transactions were prefetched one dependent link further for
// each transaction nearer: ML-DSA-44, one thread, core 1, medians of 5 alternately in the same minutes (load 3-5,
// another developer's builds and benchmarks on cores 2-7): 1.168 without against 1.179 with over five pairs (worse in
// every pair): each step hashes the outpoint again and divides for its bucket in both the block's view and the tip
// cache, which costs more than the L3 waits it hides (the profile moved the lookup's share from 0.57 % to 0.44 % of
// the samples and added 0.35 % in the prefetch and 0.2 % more SipHash). (2) The duplicate-transaction search probed
// its outpoints in groups of 16 whose slots, nodes and entries were prefetched a level at a time over the group
// first (one hash per outpoint for that): the search itself (timed alone on the block of 400 spends) fell from a
// median of 136 us to 127 us over ten pairs, 0.1 % of the connection, and the block's ratio did not move (1.157
// before against 1.161 after over five pairs, spread 1.14-1.18 on both sides). What the coins side spends here is work
// rather than memory waits: SipHash of each key in each map it passes (the tip's map hashes every node it walks past
// in a bucket, its nodes keeping no hash), the division for the bucket, the database's key lookup of each search
// probe, and the copy of each spent coin (its script allocated anew) from the tip into the block's view. A node whose
// tip cache is far larger than the L3 waits longer on each miss; this benchmark's tip cache is small and cannot show
// whether the prefetches would pay there, so they are not kept on that guess.
// Later, on a quieter host (the same tree, fa43a64, now measuring 1.26 with 8 threads where it measured 1.04 before;
// medians of 5, load 1-4 from this run alone): one thread on cores 1 and 3, ECDSA 1.076 / 1.081, ML-DSA-44
// 1.133 / 1.133, ML-DSA-87 1.053 / 1.061 (all three goals of 1.15 met); 8 threads ECDSA 1.05-1.13, ML-DSA-44
// 1.22-1.29, ML-DSA-87 1.11-1.14. A profile of the 8-thread ML-DSA-44 case put each worker at 22.6 % more samples
// than each floor thread over the same connections: the key identifiers' hashes, one key at a time, 6.9 % of a floor
// thread; the matrix sampling and its Keccak 7.3 % (the same calls as the floor's, slower beside the block's data);
// the signature-hash digests and their once-guard 4.4 %; the interpreter and the queue the rest. The thread that
// takes a batch of checks now hashes the batch's keys four at a time first; alternately with the tree before, three
// pairs in the same minutes (load 3-7): ML-DSA-44 1.289 / 1.279 / 1.249 -> 1.256 / 1.259 / 1.229 (1.55-1.60 ms ->
// 1.50-1.52 ms; goal 1.2 still missed by the ratio in these minutes), ECDSA and ML-DSA-87 unchanged (1.10-1.14).

#include "bench_spending_chain.h"
#include <util/regtest_chain.h>

#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <pubkey.h>
#include <script/sighash.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace {

using regtest_chain::SpendKey;
using Clock = std::chrono::steady_clock;

/** The cores this process may run on (what taskset gave it), at least one. */
int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1, int(std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

/** One input's signature check stripped to the library call. */
struct RawCheck {
    int kind; // 0 ECDSA, 1 ML-DSA-44, 2 ML-DSA-87
    std::vector<unsigned char> pubkey, sig;
    uint256 digest;

    bool operator()() const
    {
        const std::span<const unsigned char> msg{digest.begin(), digest.size()};
        switch (kind) {
        case 0: return CPubKey{pubkey}.VerifyEcdsa(digest, std::span{sig}.first(sig.size() - 1)); // less the hash type
        case 1: return MlDsa44VerifySig(pubkey, sig, msg);
        default: return MlDsa87VerifySig(pubkey, sig, msg);
        }
    }
};

/** The raw checks of every input of the chain's spending block, each proven valid here. */
std::vector<RawCheck> RawChecksOf(SpendingChain& chain, int kind)
{
    std::vector<RawCheck> checks;
    for (size_t t = 1; t < chain.Block().vtx.size(); ++t) {
        const CTransaction& tx{*chain.Block().vtx[t]};
        std::vector<CTxOut> spent;
        for (const CTxIn& in : tx.vin) spent.push_back(chain.SpentOutput(in.prevout));
        PrecomputedTransactionData txdata;
        txdata.Prepare(tx, std::move(spent), true);
        for (unsigned i = 0; i < tx.vin.size(); ++i) {
            RawCheck check{kind, {}, {}, {}};
            if (!UnifiedSignatureHash(check.digest, CScript{}, tx, i, regtest_chain::UNIFIED_SIGHASH_ALL,
                                      SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::Fail)) {
                return {};
            }
            const auto& stack{tx.vin[i].scriptWitness.stack};
            // ECDSA witnesses are (signature, key), ML-DSA ones (key, signature).
            check.pubkey = stack[kind == 0 ? 1 : 0];
            check.sig = stack[kind == 0 ? 0 : 1];
            if (!check()) return {};
            checks.push_back(std::move(check));
        }
    }
    return checks;
}

/** Runs a list of raw checks split evenly over `threads` threads (the caller's among them), started once. */
class RawFloor
{
public:
    RawFloor(const std::vector<RawCheck>& checks, int threads)
        : m_checks{checks}, m_threads{threads}, m_start{threads}, m_done{threads}
    {
        for (int t = 1; t < threads; ++t) {
            m_pool.emplace_back([this, t] {
                while (true) {
                    m_start.arrive_and_wait();
                    if (m_stop) return;
                    RunSlice(t);
                    m_done.arrive_and_wait();
                }
            });
        }
    }
    ~RawFloor()
    {
        m_stop = true;
        if (!m_pool.empty()) m_start.arrive_and_wait();
        for (std::thread& t : m_pool) t.join();
    }
    RawFloor(const RawFloor&) = delete;
    RawFloor& operator=(const RawFloor&) = delete;

    /** Wall time of one pass over all checks. */
    std::chrono::nanoseconds Run()
    {
        const auto start{Clock::now()};
        if (!m_pool.empty()) m_start.arrive_and_wait();
        RunSlice(0);
        if (!m_pool.empty()) m_done.arrive_and_wait();
        return Clock::now() - start;
    }

private:
    void RunSlice(int t)
    {
        const size_t n{m_checks.size()};
        const size_t begin{n * size_t(t) / size_t(m_threads)}, end{n * size_t(t + 1) / size_t(m_threads)};
        for (size_t i = begin; i < end; ++i) {
            if (!m_checks[i]()) m_failed = true;
        }
    }

    const std::vector<RawCheck>& m_checks;
    const int m_threads;
    std::barrier<> m_start, m_done;
    std::atomic<bool> m_stop{false}, m_failed{false};
    std::vector<std::thread> m_pool;
};

/** The keys of the spending block's inputs, all of one kind: ECDSA (0), ML-DSA-44 (1) or ML-DSA-87 (2). */
std::vector<SpendKey> BlockKeys(int kind)
{
    // ML-DSA-87 witnesses are about twice the size of ML-DSA-44 ones: half as many keep the block under its cap.
    const int count{kind == 2 ? 200 : 400};
    // Every input under a key other than the one before it, as in a real block: a verifier that remembers the last
    // key it expanded would otherwise make the block, and its floor, look cheaper than any block on the network.
    std::vector<SpendKey> keys;
    for (int n = 0; n < count; ++n) {
        const uint8_t seed{uint8_t(2 + n % 250)};
        keys.push_back(kind == 0 ? SpendKey::Ecdsa(seed) : SpendKey::MlDsa(seed, uint32_t(kind)));
    }
    return keys;
}

void BM_ConnectBlock(benchmark::State& state)
{
    const int threads{state.range(0) == 0 ? 1 : UsableCores()};
    const int workers{threads - 1};
    // Arg 1: the kind of every spend in the block.
    const int kind{int(state.range(1))};
    SpendingChain chain{workers, BlockKeys(kind)};
    if (!chain.Connect()) {
        state.SkipWithError("the spending block does not connect");
        return;
    }
    const std::vector<RawCheck> raw{RawChecksOf(chain, kind)};
    if (raw.size() != chain.Inputs()) {
        state.SkipWithError("the block's signatures do not verify raw");
        return;
    }
    RawFloor floor{raw, threads};
    std::chrono::nanoseconds connect_total{0}, floor_total{0};
    for (auto _ : state) {
        const auto start{Clock::now()};
        benchmark::DoNotOptimize(chain.Connect());
        const auto elapsed{Clock::now() - start};
        connect_total += elapsed;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        floor_total += floor.Run();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chain.Inputs()));
    state.counters["threads"] = threads;
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor_total).count() / double(state.iterations());
    state.counters["ratio"] = double(connect_total.count()) / double(floor_total.count());
}

/**
 * Reading the spending block back from its block file, as a chain state rebuild reads each block it connects, with
 * (argument 1) and without (0) the check of the copy against its header's commitments (the merkle root and the
 * witness commitment) that every read of a stored block gets (BlockManager::ReadBlockAtIndex, against
 * ReadBlockSkippingCommitments); and the check alone (BM_BlockCommitments). BM_ConnectBlock is the connection it
 * adds to. The merkle root's half of the check was made before too, by the block check inside the connection, which
 * now finds it remembered on the block: what a block connected from disk pays more is the witness tree's half.
 * Reference: BM_ConnectBlock on one thread; goal: the check costs under 1 % of the connection it precedes.
 */
void BM_ReadBackBlock(benchmark::State& state)
{
    const bool check{state.range(0) != 0};
    const int kind{int(state.range(1))};
    SpendingChain chain{0, BlockKeys(kind)};
    const node::BlockManager& blockman{chain.Blockman()};
    for (auto _ : state) {
        CBlock block;
        const bool read{check ? blockman.ReadBlockAtIndex(block, chain.Index()).IsOk()
                              : blockman.ReadBlockSkippingCommitments(block, chain.Index().DataPosition(),
                                                                      chain.Index().GetBlockHash())};
        if (!read) {
            state.SkipWithError("the block does not read back");
            return;
        }
        benchmark::DoNotOptimize(block);
    }
}

/** The check alone, on the block as read (its transactions' hashes already computed by the read). */
void BM_BlockCommitments(benchmark::State& state)
{
    const int kind{int(state.range(0))};
    SpendingChain chain{0, BlockKeys(kind)};
    CBlock block;
    if (!chain.Blockman().ReadBlockAtIndex(block, chain.Index()).IsOk()) {
        state.SkipWithError("the block does not read back");
        return;
    }
    for (auto _ : state) {
        block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
        BlockValidationState check_state;
        benchmark::DoNotOptimize(CheckBlockCommitments(block, /*check_witness_root=*/true, check_state));
    }
}

} // namespace

BENCHMARK(BM_BlockCommitments)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBackBlock)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"check", "kind"})
    ->Unit(benchmark::kMicrosecond);

// First argument 0: the connecting thread checks every script; 1: the check queue has a worker per further core.
// Second argument: the spends are ECDSA key-hash spends (0), ML-DSA-44 (1) or ML-DSA-87 (2) single-key spends.
BENCHMARK(BM_ConnectBlock)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"workers", "kind"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
