// The peer-to-peer data structures' hot paths, each next to the primitive it is measured against:
// - RollingBloomFilter insert and lookup against the k MurmurHash3 calls on 32 bytes that they cannot avoid;
// - InitData of a 2,000-transaction compact block over a 50,000-transaction mempool against one short id per pool
//   transaction (50,000 x SipHash24OfHash, as BM_SipHash32ByteId);
// - a PartialMerkleTree built and extracted over 4,000 leaves against 4,000 double SHA-256 of 64 bytes (as
//   BM_DoubleSHA256Of64ByteBlocks);
// - HeadersSyncState in both phases (2,000-header batches) against computing the headers' identities alone, and
//   its memory per peer for a one-million-header chain (counters "commitment_bits", "buffered_headers", "bytes").

#include <blockencodings.h>
#include <bloom.h>
#include <chain.h>
#include <consensus/work/kind.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <headerssync.h>
#include <kernel/chainparams.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <random.h>
#include <txmempool.h>
#include <versionbits.h>

#include <mempool/mempool_test_util.h>
#include <util/regtest_chain.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace bench_p2p {

// The context is built in its deterministic mode, so each run, and each call with the same count,
// yields the same keys. Timings of different runs therefore cover the same input.
std::vector<std::array<unsigned char, 32>> Keys(size_t count)
{
    FastRandomContext rng{true};
    std::vector<std::array<unsigned char, 32>> keys(count);
    for (auto& key : keys) rng.FillBytes(std::span<uint8_t>{key});
    return keys;
}

void BM_RollingBloomInsert(benchmark::State& state)
{
    // Sized for 50,000 entries while the loop cycles through 65,536 keys, so on a long run the
    // filter has to discard old entries. That cost is part of the measured insert.
    RollingBloomFilter filter{50000, 0.000001};
    const auto keys = Keys(1 << 16);
    size_t i = 0;
    // The mask wraps the index without a division. It works only while the key count is a power of
    // two: 1 << 16 keys pair with 0xffff.
    for (auto _ : state) filter.Insert(keys[i++ & 0xffff]);
    state.counters["hash_count"] = filter.HashCount();
}
BENCHMARK(BM_RollingBloomInsert);

void BM_RollingBloomContains(benchmark::State& state)
{
    RollingBloomFilter filter{50000, 0.000001};
    const auto keys = Keys(1 << 16);
    // 25,000 is within the 50,000 latest entries that the filter promises to remember, so keys[0]
    // to keys[24999] are certain hits.
    for (size_t i = 0; i < 25000; ++i) filter.Insert(keys[i]);
    size_t i = 0, found = 0;
    // Half present, half absent: an absent key usually stops at its first or second function.
    for (auto _ : state) found += filter.Contains(keys[(i++ * 7) & 0xffff]);
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_RollingBloomContains);

void BM_MurmurHash3TwentyTimes32Bytes(benchmark::State& state)
{
    const auto keys = Keys(1 << 16);
    size_t i = 0;
    uint32_t acc = 0;
    for (auto _ : state) {
        const auto& key = keys[i++ & 0xffff];
        // 20 is the number of functions for a false-positive rate of 0.000001: log2(1,000,000) is
        // about 19.9. Compare it with the "hash_count" counter of the insert benchmark if that
        // rate changes. Feeding acc into the next seed makes each hash wait for the one before, so
        // the calls can be neither dropped nor run side by side.
        for (uint32_t n = 0; n < 20; ++n) acc += MurmurHash3(n * 0xFBA4C795u + acc, key);
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_MurmurHash3TwentyTimes32Bytes);

struct CompactFixture {
    mempool_test::PoolTestHelper pool;
    CBlock block;

    CompactFixture()
    {
        std::vector<CTransactionRef> txs;
        for (int i = 0; i < 50000; ++i) {
            const CTransactionRef tx = mempool_test::MakeTx({pool.FreshCoin()}, {10'000});
            mempool_test::AddTx(pool.Pool(), tx, 1000);
            txs.push_back(tx);
        }
        block.nVersion = VERSIONBITS_TOP_BITS;
        SetHeaderWorkKind(block, 0);
        block.nBits = 0x207fffff;
        CMutableTransaction coinbase;
        // A default COutPoint is the null outpoint, which marks this transaction as a coinbase. It
        // never enters the pool, so it cannot count as a pool hit.
        coinbase.vin.emplace_back(COutPoint{}, BuildScriptFrom(1, OP_0));
        coinbase.vout.emplace_back(1, CScript{});
        block.vtx.push_back(MakeTransactionRef(coinbase));
        // Every 25th pool transaction, so that the walk of the pool goes far before it has them all.
        for (size_t i = 0; i < txs.size() && block.vtx.size() < 2001; i += 25) block.vtx.push_back(txs[i]);
    }
};

void BM_CompactBlockInitData(benchmark::State& state)
{
    static CompactFixture fixture;
    // Built once outside the loop with a fixed nonce, so that the loop times the receiving side
    // alone and meets the same short ids in every iteration.
    const CBlockHeaderAndShortTxIDs cmpct{fixture.block, 42};
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{&fixture.pool.Pool()};
        // No extra transactions are passed, so each one must come from the pool. The block holds
        // 2,001 transactions: the coinbase and 50,000 / 25 = 2,000 from the pool. A lower count
        // would mean the walk had not done its full work.
        if (partial.InitData(cmpct, {}) != ReadStatus::Ok || partial.mempool_txn_count != 2000) {
            state.SkipWithError("reconstruction failed");
        }
    }
}
BENCHMARK(BM_CompactBlockInitData)->Unit(benchmark::kMillisecond);

void BM_SipHash50000ShortIds(benchmark::State& state)
{
    std::vector<uint256> ids(50000);
    // Sets one byte per id, which gives 256 different ids (i = 1 and i = 257 write the same byte).
    // Repeats do no harm, as SipHash does the same work whatever the data.
    for (size_t i = 0; i < ids.size(); ++i) ids[i].data()[i % 32] = uint8_t(i);
    for (auto _ : state) {
        uint64_t acc = 0;
        // The mask keeps the low 48 bits, the six bytes of a compact block short id.
        for (const uint256& id : ids) acc += SipHash24OfHash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, id) & 0xffffffffffffULL;
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_SipHash50000ShortIds)->Unit(benchmark::kMillisecond);

void BM_PartialMerkleTreeBuildExtract(benchmark::State& state)
{
    const auto keys = Keys(4000);
    std::vector<uint256> leaves(keys.size());
    std::vector<bool> matches(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        std::copy(keys[i].begin(), keys[i].end(), leaves[i].begin());
        // Matches leaves 3, 100, 197 and so on, 42 of the 4,000, so extraction has to descend into
        // many separate branches.
        matches[i] = i % 97 == 3;
    }
    for (auto _ : state) {
        PartialMerkleTree tree{leaves, matches};
        std::vector<uint256> matched;
        std::vector<uint32_t> positions;
        // A null root is how extraction reports a malformed tree.
        if (tree.ExtractMatchedTxids(matched, positions).IsNull()) state.SkipWithError("bad tree");
    }
}
BENCHMARK(BM_PartialMerkleTreeBuildExtract)->Unit(benchmark::kMicrosecond);

void BM_DoubleSHA256Of4000Blocks(benchmark::State& state)
{
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    std::vector<unsigned char> in(64 * 4000, 0x11), out(32 * 4000);
    for (auto _ : state) {
        // Hashing 4,000 leaves up to the root once takes 2000 + 1000 + 500 + 250 + 125 + 63 + 32 +
        // 16 + 8 + 4 + 2 + 1 = 4,001 pair hashes, hence 4,000 blocks here.
        DoubleSHA256Of64ByteBlocks(out.data(), in.data(), 4000);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DoubleSHA256Of4000Blocks)->Unit(benchmark::kMicrosecond);

// A chain of linked headers on top of the regtest genesis block, kept only in the vector and not
// added to the builder. The builder is constructed from *params, so params must stay declared
// before it.
struct HeadersFixture {
    std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder builder{*params};
    std::vector<CBlockHeader> chain;

    explicit HeadersFixture(size_t count)
    {
        // As the node runs: with the fastest SHA-256 the machine offers (three of the four kinds' identities).
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        const CBlockIndex* start = builder.Lookup(builder.GenesisHash());
        uint256 prev = start->GetBlockHash();
        chain.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const int32_t height = int32_t(i) + 1;
            CBlockHeader h;
            h.nVersion = VERSIONBITS_TOP_BITS;
            SetHeaderWorkKind(h, uint8_t(height % 4));
            h.nBits = 0x207fffff;
            h.nTime = start->nTime + 600 * uint32_t(height);
            h.committed_height = height;
            h.txcount = 1;
            // Writes i in little-endian order, so each header gets its own root: i = 258 gives the
            // bytes 2, 1, 0, 0.
            for (int b = 0; b < 4; ++b) h.hashMerkleRoot.data()[b] = uint8_t(i >> (8 * b));
            h.hashPrevBlock = prev;
            // Must follow the last field assignment: a field changed after this would alter the
            // identity, and the next header would no longer link to this one.
            prev = GetBlockIdentity(h);
            chain.push_back(h);
        }
    }
    const CBlockIndex* Start() const { return builder.Lookup(builder.GenesisHash()); }
    // Total work at the tip, including that of the start block. It is summed anew on each call, so
    // callers take it once before their timed loop.
    arith_uint256 Work() const
    {
        arith_uint256 work = Start()->nChainWork;
        for (const CBlockHeader& h : chain) work += HeaderWorkFromBits(h, params->GetConsensus());
        return work;
    }
};

// Built on first use and then shared by the benchmarks that call this, so none of them may alter
// the chain.
HeadersFixture& Headers20k()
{
    static HeadersFixture fixture{20000};
    return fixture;
}

// Serves the chain from its beginning in messages of up to 2,000 headers; the flag tells the sync
// whether a message was full. With 4,500 headers the batches are 2000, 2000 and 500, the last one
// flagged as not full. The count is added to released, which the caller must set to zero.
void FeedBatches(HeadersSyncState& sync, const std::vector<CBlockHeader>& chain, size_t& released)
{
    for (size_t pos = 0; pos < chain.size(); pos += 2000) {
        const std::vector<CBlockHeader> part(chain.begin() + pos, chain.begin() + std::min(chain.size(), pos + 2000));
        const auto result = sync.ProcessNextHeaders(part, part.size() == 2000);
        released += result.ready_headers.size();
        if (!result.more_wanted) break;
    }
}

void BM_HeadersPresync(benchmark::State& state)
{
    HeadersFixture& f = Headers20k();
    // One more than the whole chain offers, so the threshold is never met and the sync stays in
    // its first phase to the end.
    const arith_uint256 unreachable = f.Work() + 1;
    for (auto _ : state) {
        HeadersSyncState sync{1, f.params->GetConsensus(), f.Start(), unreachable};
        size_t released = 0;
        FeedBatches(sync, f.chain, released);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.chain.size()));
}
BENCHMARK(BM_HeadersPresync)->Unit(benchmark::kMillisecond);

// Presync and redownload of the same chain: items are the headers of both servings (twice the chain).
void BM_HeadersPresyncAndRedownload(benchmark::State& state)
{
    HeadersFixture& f = Headers20k();
    const arith_uint256 work = f.Work();
    for (auto _ : state) {
        HeadersSyncState sync{1, f.params->GetConsensus(), f.Start(), work};
        size_t released = 0;
        // The threshold equals the chain's total work, so it is met only at the last header. The
        // second call serves the same headers again from the start, for the redownload.
        FeedBatches(sync, f.chain, released);
        FeedBatches(sync, f.chain, released);
        // Both servings add to one total, which must equal one chain length: 20,000, not 40,000.
        if (released != f.chain.size()) state.SkipWithError("not released");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * f.chain.size()));
}
BENCHMARK(BM_HeadersPresyncAndRedownload)->Unit(benchmark::kMillisecond);

void BM_HeaderIdentitiesAlone(benchmark::State& state)
{
    HeadersFixture& f = Headers20k();
    for (auto _ : state) {
        uint256 acc;
        for (const CBlockHeader& h : f.chain) acc = GetBlockIdentity(h);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.chain.size()));
}
BENCHMARK(BM_HeaderIdentitiesAlone)->Unit(benchmark::kMillisecond);

void BM_HeadersSyncMemoryMillionHeaders(benchmark::State& state)
{
    static HeadersFixture f{1000000};
    const arith_uint256 work = f.Work();
    for (auto _ : state) {
        HeadersSyncState sync{1, f.params->GetConsensus(), f.Start(), work};
        size_t peak_bytes = 0, peak_buffered = 0, bits = 0, released = 0;
        for (int phase = 0; phase < 2; ++phase) {
            for (size_t pos = 0; pos < f.chain.size(); pos += 2000) {
                // There is no clamp at the end as in FeedBatches: the chain length must be a
                // multiple of 2,000, as 1,000,000 is. That also makes the constant true below
                // correct for every batch.
                const std::vector<CBlockHeader> part(f.chain.begin() + pos, f.chain.begin() + pos + 2000);
                const auto result = sync.ProcessNextHeaders(part, true);
                released += result.ready_headers.size();
                // Sampled after each batch, because the state can shrink again as headers are
                // released; a reading at the end would miss the peak.
                peak_bytes = std::max(peak_bytes, sync.MemoryUsage());
                peak_buffered = std::max(peak_buffered, sync.BufferedHeaderCount());
                bits = std::max(bits, sync.CommitmentCount());
                // Leaves only the inner loop, so the next phase starts again from the first
                // header.
                if (!result.more_wanted) break;
            }
        }
        state.counters["commitment_bits"] = double(bits);
        state.counters["buffered_headers"] = double(peak_buffered);
        state.counters["bytes"] = double(peak_bytes);
        state.counters["released"] = double(released);
    }
}
// One iteration is enough: the results of interest are the sizes in the counters, which each pass
// would merely set again.
BENCHMARK(BM_HeadersSyncMemoryMillionHeaders)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace bench_p2p
