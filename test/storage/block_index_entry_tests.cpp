// A new block-index entry, as indexing a header fills it, against the rule worked out plainly: the work scale is the
// parent's next scale (or, on a network allowing minimum-difficulty blocks, the one the header's own bits give),
// the chain work adds WorkFromScale of that scale to the parent's, and a restart reads the same entries back.
// (Loading checks each header's proof of work, so the restart is shown on ground headers of one cheap kind.)

#include <storage/blockstorage_test_util.h>

#include <consensus/work/retarget.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

namespace {

struct EntryNetwork {
    const char* name;
    std::unique_ptr<const CChainParams> (*make)();
};

std::unique_ptr<const CChainParams> EntryRegtest() { return CChainParams::CreateRegtest({}); }

/** Headers over genesis across three retargets, of all four work kinds in turn, with uneven spacing so that the
 *  retargets move the scale, and bits that are sometimes a valid target of the kind and sometimes none. */
std::vector<CBlockHeader> HeadersAcrossRetargets(const CChainParams& params)
{
    const Consensus::Params& consensus{params.GetConsensus()};
    const int count{int(3 * consensus.DifficultyAdjustmentInterval() + 5)};
    std::vector<CBlockHeader> headers;
    uint256 prev{GetBlockIdentity(params.GenesisBlock())};
    uint32_t time{params.GenesisBlock().nTime};
    for (int i = 1; i <= count; ++i) {
        CBlockHeader header{params.GenesisBlock()};
        header.hashPrevBlock = prev;
        const uint8_t kind{uint8_t(i % 4)};
        SetHeaderWorkKind(header, kind);
        header.committed_height = i;
        time += (i % 3 == 0) ? 600 : 30; // well under the spacing: each retarget raises the scale
        header.nTime = time;
        header.nBits = i % 5 == 0 ? 0 : CompactTargetFromScale(Uint256FromArith(arith_uint256{uint64_t(1 + i % 7)}), consensus, kind);
        header.nNonce = uint32_t(i);
        headers.push_back(header);
        prev = GetBlockIdentity(header);
    }
    return headers;
}

/** The scale of a new entry on `prev`, computed without any shortcut. */
arith_uint256 PlainScale(const CBlockHeader& header, const CBlockIndex* prev, const Consensus::Params& consensus)
{
    arith_uint256 scale{ArithFromUint256(NextWorkScale(prev, consensus))};
    if (consensus.fAllowMinDifficultyBlocks) {
        if (const auto kind{WorkKindOfHeader(header, consensus.nVersionReservedUnlockHeight)}) {
            if (const auto from_bits{WorkScaleFromBitsChecked(header.nBits, *kind, consensus)}) {
                scale = ArithFromUint256(*from_bits);
            }
        }
    }
    return scale;
}

} // namespace

TEST(BlockIndexEntry, NewEntriesMatchThePlainRuleAcrossRetargetsForAllKinds)
{
    for (const EntryNetwork& network : {EntryNetwork{"main", &CChainParams::CreateMain},
                                        EntryNetwork{"regtest", &EntryRegtest}}) {
        SCOPED_TRACE(network.name);
        const auto params{network.make()};
        const Consensus::Params& consensus{params->GetConsensus()};
        ScratchDir scratch;
        const fs::path dir{scratch.Path() / "blocks"};
        fs::create_directories(dir);
        util::SignalInterrupt interrupt;
        RecordingNotifications notifications;
        const std::vector<CBlockHeader> headers{HeadersAcrossRetargets(*params)};

        // Two managers: one looks each parent up and works the scale out itself, the other is handed the parent
        // and its next scale as header acceptance does.
        auto looked_up{std::make_unique<node::BlockManager>(interrupt,
                                                            TestBlockManagerOptions(*params, dir, notifications))};
        auto handed{std::make_unique<node::BlockManager>(interrupt,
                                                         TestBlockManagerOptions(*params, dir, notifications, "index2"))};
        std::set<arith_uint256> scales;
        {
            std::lock_guard lock{cs_main};
            CBlockIndex* best_a{nullptr};
            CBlockIndex* best_b{nullptr};
            CBlockIndex* prev_a{looked_up->IndexNewHeader(params->GenesisBlock(), best_a)};
            CBlockIndex* prev_b{handed->IndexNewHeader(params->GenesisBlock(), best_b)};
            const arith_uint256 genesis_scale{PlainScale(params->GenesisBlock(), nullptr, consensus)};
            EXPECT_EQ(prev_a->m_work_scale, genesis_scale);
            EXPECT_EQ(prev_a->nChainWork, WorkFromScale(Uint256FromArith(genesis_scale)));
            for (const CBlockHeader& header : headers) {
                const uint256 hash{GetBlockIdentity(header)};
                const arith_uint256 scale{PlainScale(header, prev_a, consensus)};
                const arith_uint256 work{prev_a->nChainWork + WorkFromScale(Uint256FromArith(scale))};
                const uint256 next_scale{NextWorkScale(prev_b, consensus)};
                CBlockIndex* a{looked_up->IndexNewHeader(header, best_a)};
                CBlockIndex* b{handed->IndexNewHeader(header, hash, prev_b, best_b, &next_scale)};
                for (const CBlockIndex* entry : {a, b}) {
                    ASSERT_EQ(entry->GetBlockHash(), hash);
                    EXPECT_EQ(entry->pprev->GetBlockHash(), header.hashPrevBlock);
                    EXPECT_EQ(entry->nHeight, prev_a->nHeight + 1);
                    EXPECT_EQ(entry->m_work_scale, scale) << entry->nHeight;
                    EXPECT_EQ(BlockProofFromScale(*entry), WorkFromScale(Uint256FromArith(entry->m_work_scale)));
                    EXPECT_EQ(entry->nChainWork, work) << entry->nHeight;
                    EXPECT_EQ(entry->nMaxTimeSoFar, std::max(entry->pprev->nMaxTimeSoFar, header.nTime));
                    EXPECT_EQ(entry->nStatus, uint32_t{BLOCK_VALID_TREE});
                    EXPECT_EQ(entry->nSequenceId, SEQ_ID_INIT_FROM_DISK);
                    ASSERT_NE(entry->pskip, nullptr);
                    EXPECT_EQ(entry->GetAncestor(entry->pskip->nHeight), entry->pskip);
                }
                EXPECT_EQ(a->pskip->nHeight, b->pskip->nHeight);
                EXPECT_TRUE(looked_up->m_dirty_index_entries.contains(a));
                EXPECT_TRUE(handed->m_dirty_index_entries.contains(b));
                EXPECT_EQ(best_a, a); // every header adds work
                EXPECT_EQ(best_b, b);
                scales.insert(scale);
                prev_a = a;
                prev_b = b;
            }
            EXPECT_EQ(looked_up->m_dirty_index_entries.size(), headers.size() + 1);
        }
        EXPECT_GT(scales.size(), 2U); // the retargets (and the bits) did move the scale
    }
}

TEST_F(BlockManagerTest, IndexedEntriesReadBackTheSameAfterARestart)
{
    std::vector<std::tuple<uint256, int, int, arith_uint256, arith_uint256>> written;
    {
        auto man{std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(false, 0, /*in_memory_index=*/false))};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        CBlockIndex* prev{man->IndexNewHeader(Genesis(), best)};
        for (int h = 1; h <= 40; ++h) {
            const CBlock block{Block(prev->GetBlockHash(), h)};
            const uint256 next_scale{NextWorkScale(prev, Consensus())};
            prev = man->IndexNewHeader(block, GetBlockIdentity(block), prev, best, &next_scale);
        }
        ASSERT_TRUE(man->FlushBlockIndex());
        for (const auto& [hash, entry] : man->m_block_index) {
            written.emplace_back(hash, entry.nHeight, entry.pskip ? entry.pskip->nHeight : -1, entry.m_work_scale,
                                 entry.nChainWork);
        }
    }
    auto restarted{std::make_unique<node::BlockManager>(m_interrupt, MakeOptions(false, 0, /*in_memory_index=*/false))};
    ASSERT_TRUE(restarted->LoadBlockIndexDB(std::nullopt));
    std::lock_guard lock{cs_main};
    ASSERT_EQ(restarted->m_block_index.size(), written.size());
    for (const auto& [hash, height, skip_height, scale, work] : written) {
        const CBlockIndex* entry{restarted->LookupBlockIndex(hash)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nHeight, height);
        EXPECT_EQ(entry->pskip ? entry->pskip->nHeight : -1, skip_height);
        EXPECT_EQ(entry->m_work_scale, scale);
        EXPECT_EQ(entry->nChainWork, work);
    }
}
