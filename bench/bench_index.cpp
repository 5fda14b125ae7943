// The optional indexes over 2,000 valid regtest blocks on disk (all four work kinds, spends of the three output
// forms from height 101 on): building the transaction index and the coin statistics index from scratch through
// their sync threads, each beside the least work it must do, and one transaction lookup beside one database read
// and one transaction read.
//
// Release build on the shared development host with other builds running (load average about 14 to 20 on 15
// cores), one run of 5 iterations each, CPU time:
//   BM_TxIndexBuild         1088 ms   reference BM_IndexBlockReads 1038 ms                     ratio 0.95 (goal 0.8)
//   BM_CoinStatsIndexBuild  1172 ms   reference BM_CoinStatsReference 1113 ms                  ratio 0.95 (goal 0.8)
//   BM_FindTx               16.8 us   reference BM_FindTxReference 12.8 us                     ratio 0.76
// Reading the blocks is nearly all of both builds: every read checks the block's proof of work and identity again
// (about 0.5 ms a block here). A lookup costs more than its reference by the header it reads and hashes for the
// block's identity, the record's decoding and the file's opening at the block; the reference seeks straight to a
// known transaction.

#include "bench_index_chain.h"

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/muhash.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <streams.h>
#include <undo.h>
#include <util/fs.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using index_bench::INDEX_CHAIN_LENGTH;
using index_bench::IndexBenchChain;
using index_bench::TheChain;

void BM_TxIndexBuild(benchmark::State& state)
{
    index_bench::BuildIndexOnTheChain(state, [](std::unique_ptr<interfaces::Chain> chain) {
        return std::make_unique<TxIndex>(std::move(chain), size_t{8} << 20, /*in_memory=*/false, /*wipe=*/true);
    });
}
void BM_CoinStatsIndexBuild(benchmark::State& state)
{
    index_bench::BuildIndexOnTheChain(state, [](std::unique_ptr<interfaces::Chain> chain) {
        return std::make_unique<CoinStatsIndex>(std::move(chain), 0, /*in_memory=*/false, /*wipe=*/true);
    });
}

/** The reference of the transaction index: every block read from disk once, as its sync thread reads them. */
void BM_IndexBlockReads(benchmark::State& state)
{
    IndexBenchChain& chain{TheChain()};
    for (auto _ : state) {
        for (const CBlockIndex* entry : chain.Entries()) {
            CBlock block;
            const bool ok{chain.Blocks().ReadBlockAtIndex(block, *entry).IsOk()};
            assert(ok);
            benchmark::DoNotOptimize(block);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * INDEX_CHAIN_LENGTH);
}

/** The reference of the coin statistics index: the block and undo reads and one MuHash update per coin added or
 *  spent, with no accounting and no record written. */
void BM_CoinStatsReference(benchmark::State& state)
{
    IndexBenchChain& chain{TheChain()};
    for (auto _ : state) {
        MuHash3072 muhash;
        for (const CBlockIndex* entry : chain.Entries()) {
            CBlock block;
            bool ok{chain.Blocks().ReadBlockAtIndex(block, *entry).IsOk()};
            assert(ok);
            if (entry->nHeight == 0) continue;
            CBlockUndo undo;
            ok = chain.Blocks().ReadBlockUndo(undo, *entry);
            assert(ok);
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                    const Coin coin{tx.vout[j], entry->nHeight, tx.IsCoinBase()};
                    AddCoinToHash(muhash, COutPoint{tx.GetHash(), j}, coin);
                }
                if (i == 0) continue;
                for (size_t k = 0; k < tx.vin.size(); ++k) {
                    RemoveCoinFromHash(muhash, tx.vin[k].prevout, undo.vtxundo[i - 1].vprevout[k]);
                }
            }
        }
        uint256 digest;
        muhash.Finalize(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * INDEX_CHAIN_LENGTH);
}

/** A synced transaction index kept for the lookups, and the raw reads a lookup cannot do without. */
class LookupIndex : public TxIndex
{
public:
    using TxIndex::TxIndex;
    using TxIndex::IndexDatabase;
};

LookupIndex& TheLookupIndex()
{
    static std::unique_ptr<LookupIndex> index{[] {
        auto made{std::make_unique<LookupIndex>(interfaces::MakeChain(TheChain().Node()), size_t{8} << 20,
                                                /*in_memory=*/false, /*wipe=*/true)};
        const bool initialized{made->Initialize()};
        assert(initialized);
        made->StartBackgroundSync();
        while (!made->Summary().synced) std::this_thread::yield();
        made->StopSync();
        return made;
    }()};
    return *index;
}

void BM_FindTx(benchmark::State& state)
{
    const LookupIndex& index{TheLookupIndex()};
    const std::vector<Txid>& txids{TheChain().Txids()};
    size_t at{0};
    for (auto _ : state) {
        uint256 block_hash;
        CTransactionRef tx;
        const bool found{index.FindTx(txids[at], block_hash, tx)};
        assert(found);
        benchmark::DoNotOptimize(tx);
        at = (at + 7919) % txids.size();
    }
}

/** One database read of the txid's record and one read of a transaction at a known place in its block file. */
void BM_FindTxReference(benchmark::State& state)
{
    IndexBenchChain& chain{TheChain()};
    LookupIndex& index{TheLookupIndex()};
    const std::vector<Txid>& txids{chain.Txids()};
    // The place of the first non-coinbase transaction of a late block: behind the 166-byte header and the coinbase.
    const CBlockIndex* entry{chain.Entries().back()};
    CBlock block;
    const bool read{chain.Blocks().ReadBlockAtIndex(block, *entry).IsOk()};
    assert(read && block.vtx.size() > 1);
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        pos = FlatFilePos{entry->nFileNumber, entry->nBlockDataPos};
    }
    const int64_t skip{int64_t(GetSerializedSize(static_cast<const CBlockHeader&>(block)) + 1 +
                               GetSerializedSize(TX_PARAMS_WITNESS(*block.vtx[0])))};
    size_t at{0};
    for (auto _ : state) {
        DataStream key;
        key << std::pair{uint8_t{'t'}, txids[at]};
        benchmark::DoNotOptimize(index.IndexDatabase().ReadImpl(std::span{key.data(), key.size()}));
        AutoFile file{chain.Blocks().OpenBlockFile(pos, /*read_only=*/true)};
        file.seek(skip, SEEK_CUR);
        const CTransactionRef tx{std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, file)};
        benchmark::DoNotOptimize(tx);
        at = (at + 7919) % txids.size();
    }
}

} // namespace

BENCHMARK(BM_IndexBlockReads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TxIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CoinStatsReference)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CoinStatsIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindTxReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindTx)->Unit(benchmark::kMicrosecond);
