// Writing and reading a 1 MB block through the block manager: record framing, the blocks directory's XOR key,
// pre-allocation, and on reading the magic, length, proof-of-work and identity checks and the deserialisation.
//
// Release build on the shared development host, other builds running (median of 5 runs, CPU time; wall time was
// about three times longer under the load): WriteBlock of a 1 MB block of 2,000 transactions about 980 MiB/s
// (serialisation through the 64 KiB buffer, the XOR key and the page cache, no fsync); ReadBlock of it about
// 175 MiB/s; ReadRawBlock about 6 GiB/s (one read of the record from the page cache), so nearly all of ReadBlock's
// time is deserialising the transactions, which computes each one's hashes. No reference figure was available for
// comparison.
//
// BM_IndexNewHeaders: 2,000 headers of one chain indexed into a fresh block manager through IndexNewHeader with the
// parent and the next work scale given, as header acceptance does for a "headers" message after its checks: the
// cost of a new block-index entry alone (the map node, the entry's fields, skip pointer, chain work, best header,
// dirty list). items_per_second is headers indexed per second.

#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A block of about 1 MB: the regtest genesis header over 2,000 transactions of about 500 bytes. */
CBlock MegabyteBlock(const CChainParams& params)
{
    CBlock block{params.GenesisBlock()};
    block.vtx.clear();
    for (uint32_t i = 0; i < 2000; ++i) {
        CMutableTransaction tx;
        tx.vin.resize(2);
        for (auto& in : tx.vin) {
            uint256 prev;
            std::memcpy(prev.data(), &i, sizeof(i));
            in.prevout = COutPoint{Txid::FromUint256(prev), i};
            in.scriptSig = CScript(std::span<const uint8_t>{std::vector<uint8_t>(170, uint8_t(i))});
        }
        tx.vout.resize(2);
        for (auto& out : tx.vout) {
            out.nValue = 1000 + i;
            out.scriptPubKey = CScript(std::span<const uint8_t>{std::vector<uint8_t>(25, 0x76)});
        }
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.txcount = uint32_t(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    GrindHeaderNonce(block, params.GetConsensus());
    return block;
}

/** A block manager over a fresh temporary blocks directory, removed afterwards. */
class BenchBlockManager
{
public:
    BenchBlockManager()
    {
        FastRandomContext rng;
        m_dir = fs::temp_directory_path() / fs::PathFromString("orrindel_bench_blocks_" + std::to_string(rng.Next64()));
        fs::create_directories(m_dir);
        m_man = std::make_unique<node::BlockManager>(
            m_interrupt, node::BlockManager::Options{
                             .chainparams = *m_params,
                             .blocks_dir = m_dir,
                             .notifications = m_notifications,
                             .index_db_params = DBParams{.path = m_dir / "index", .in_memory = true},
                         });
    }
    ~BenchBlockManager()
    {
        m_man.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    const std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    std::unique_ptr<node::BlockManager> m_man;

private:
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
};

void BM_WriteBlock(benchmark::State& state)
{
    BenchBlockManager bench;
    const CBlock block{MegabyteBlock(*bench.m_params)};
    const uint64_t size{GetSerializedSize(TX_PARAMS_WITNESS(block))};
    std::lock_guard lock{cs_main};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.m_man->WriteBlock(block, 1));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
// Bounded so that the temporary files stay small.
BENCHMARK(BM_WriteBlock)->Iterations(200);

void BM_ReadBlock(benchmark::State& state)
{
    BenchBlockManager bench;
    const CBlock block{MegabyteBlock(*bench.m_params)};
    const uint64_t size{GetSerializedSize(TX_PARAMS_WITNESS(block))};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        pos = bench.m_man->WriteBlock(block, 1);
    }
    const uint256 hash{GetBlockIdentity(block)};
    CBlock out;
    for (auto _ : state) {
        if (!bench.m_man->ReadBlockSkippingCommitments(out, pos, hash)) state.SkipWithError("ReadBlock failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_ReadBlock);

void BM_ReadRawBlock(benchmark::State& state)
{
    BenchBlockManager bench;
    const CBlock block{MegabyteBlock(*bench.m_params)};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        pos = bench.m_man->WriteBlock(block, 1);
    }
    std::vector<std::byte> raw;
    for (auto _ : state) {
        if (!bench.m_man->ReadRawBlockUnchecked(raw, pos)) state.SkipWithError("ReadRawBlock failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * raw.size()));
}
BENCHMARK(BM_ReadRawBlock);

void BM_IndexNewHeaders(benchmark::State& state)
{
    constexpr int COUNT{2000};
    const std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    const CBlock genesis{params->GenesisBlock()};
    std::vector<CBlockHeader> headers;
    std::vector<uint256> hashes;
    uint256 prev{GetBlockIdentity(genesis)};
    for (int i = 0; i < COUNT; ++i) {
        CBlockHeader header{genesis};
        header.hashPrevBlock = prev;
        header.nTime = genesis.nTime + uint32_t(i + 1) * 600;
        header.nNonce = uint32_t(i);
        headers.push_back(header);
        hashes.push_back(GetBlockIdentity(header));
        prev = hashes.back();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto bench{std::make_unique<BenchBlockManager>()};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        CBlockIndex* parent{bench->m_man->IndexNewHeader(genesis, best)};
        const uint256 scale{NextWorkScale(parent, params->GetConsensus())};
        state.ResumeTiming();
        bench->m_man->m_block_index.reserve(COUNT + 1);
        for (int i = 0; i < COUNT; ++i) {
            parent = bench->m_man->IndexNewHeader(headers[size_t(i)], hashes[size_t(i)], parent, best, &scale);
        }
        benchmark::DoNotOptimize(best);
        state.PauseTiming();
        if (best == nullptr || best->nHeight != COUNT) state.SkipWithError("headers not indexed");
        bench.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * COUNT);
}
BENCHMARK(BM_IndexNewHeaders)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
