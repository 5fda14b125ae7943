#include <validation/chainstate_fixture.h>

#include <validation/block_builder.h>
#include <validation/stored_block_damage.h>

#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <util/syserror.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;

namespace {

CBlockHeader Header(const std::shared_ptr<const CBlock>& block) { return static_cast<const CBlockHeader&>(*block); }

/** A copy of the block after `change`, with its transaction count and merkle root recomputed and mined again. */
std::shared_ptr<const CBlock> Altered(const CBlock& block, const Consensus::Params& params,
                                      const std::function<void(CBlock&)>& change)
{
    auto copy{std::make_shared<CBlock>(block)};
    change(*copy);
    block_builder::Commit(*copy);
    block_builder::Mine(*copy, params);
    return copy;
}

// --- Manager construction and chainstates -------------------------------------------------------------------------

class ChainstateManagerTest : public ChainstateFixture
{
};

TEST_F(ChainstateManagerTest, ConstructionCompletesTheOptionsFromTheNetwork)
{
    struct Case {
        std::optional<int32_t> check_block_index;
        int32_t expected_check;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 1}, {0, 0}, {7, 7}}) {
        ChainstateManager::Options opts{DefaultOptions()};
        opts.check_block_index = c.check_block_index;
        ChainstateManager chainman{m_interrupt, opts, BlockmanOptions()};
        EXPECT_EQ(*chainman.m_options.check_block_index, c.expected_check);
        EXPECT_EQ(chainman.MinimumChainWork(), ArithFromUint256(m_params->GetConsensus().nMinimumChainWork));
        EXPECT_EQ(chainman.AssumedValidBlock(), m_params->GetConsensus().hashAssumeValid);
        EXPECT_TRUE(chainman.InInitialSync());
        EXPECT_EQ(chainman.m_next_sequence_id, 2);
    }
}

TEST_F(ChainstateManagerTest, ScriptWorkerCountIsClampedToTheQueue)
{
    struct Case {
        int32_t requested;
        bool has_threads;
    };
    for (const Case& c : std::vector<Case>{{-1, false}, {0, false}, {2, true}, {100, true}}) {
        ChainstateManager::Options opts{DefaultOptions()};
        opts.script_check_threads = c.requested;
        ChainstateManager chainman{m_interrupt, opts, BlockmanOptions()};
        EXPECT_EQ(chainman.m_check_queue.HasThreads(), c.has_threads) << c.requested;
    }
}

TEST_F(ChainstateManagerTest, OneInitialChainstateServesEverything)
{
    StartChain();
    EXPECT_EQ(m_chainman->GetAll(), std::vector<Chainstate*>{&Active()});
    EXPECT_EQ(&m_chainman->ChainstateForIndexes(), &Active());
    EXPECT_EQ(Active().Role(), ChainstateRole::NORMAL);
    EXPECT_EQ(Active().Describe(), "Chainstate [ibd] @ height 0 (" + TipHash().ToString() + ")");

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard lock{cs_main};
            m_chainman->CreateInitialChainstate(nullptr);
        },
        "m_ibd_chainstate");
}

TEST_F(ChainstateManagerTest, CoinsDatabaseDirectoryFollowsTheSnapshotHash)
{
    StartChain();
    struct Case {
        std::optional<uint256> snapshot;
        std::string dir;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "chainstate"}, {uint256::ONE, "chainstate_snapshot"}}) {
        std::lock_guard lock{cs_main};
        Chainstate cs{nullptr, m_chainman->m_blockman, *m_chainman, c.snapshot};
        cs.OpenCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        EXPECT_TRUE(fs::is_directory(m_scratch.Path() / c.dir)) << c.dir;
        EXPECT_EQ(cs.m_db_cache_bytes, size_t{1} << 20);
        EXPECT_FALSE(cs.CanFlushToDisk()); // no cache yet
    }
}

TEST_F(ChainstateManagerTest, HeaderTipIsReportedOnce)
{
    StartChain();
    EXPECT_TRUE(m_chainman->ReportHeaderTip()); // the genesis header, stored at start
    const size_t before{m_notifications.header_tips.size()};
    EXPECT_FALSE(m_chainman->ReportHeaderTip());
    EXPECT_EQ(m_notifications.header_tips.size(), before);
    Mine(TipHash(), 1);
    EXPECT_EQ(m_notifications.header_tips.size(), before + 1);
    EXPECT_EQ(m_notifications.header_tips.back().height, 1);
    EXPECT_FALSE(m_notifications.header_tips.back().presync);
    EXPECT_FALSE(m_chainman->ReportHeaderTip());
    EXPECT_EQ(m_notifications.header_tips.size(), before + 1);
}

TEST_F(ChainstateManagerTest, LocatorForkPoint)
{
    StartChain();
    const uint256 tip{Mine(TipHash(), 3)};
    const auto ahead{m_builder.Extend(tip, 2)};
    BlockValidationState state;
    const std::vector<CBlockHeader> headers{Header(ahead[0]), Header(ahead[1])};
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, state));
    std::lock_guard lock{cs_main};
    const CBlockIndex* genesis{Active().m_chain.Genesis()};
    const CBlockIndex* tip_index{m_chainman->ActiveTip()};
    const CBlockIndex* mid{Active().m_chain[1]};
    struct Case {
        std::vector<uint256> have;
        const CBlockIndex* expected;
    };
    for (const Case& c : std::vector<Case>{
             {{GetBlockIdentity(*ahead[1])}, tip_index},       // beyond the tip on our branch
             {{uint256::ONE, mid->GetBlockHash()}, mid},        // unknown hashes are skipped
             {{uint256::ONE}, genesis},                         // nothing known
         }) {
        EXPECT_EQ(FindLocatorForkPoint(Active(), CBlockLocator{std::vector<uint256>{c.have}}), c.expected);
    }
}

// --- Header and block intake ------------------------------------------------------------------------------------

class IntakeTest : public ChainstateFixture
{
protected:
    void SetUp() override { StartChain(); }

    bool AcceptHeader(const CBlockHeader& header, BlockValidationState& state, bool min_pow_checked = true,
                      bool check_pow = true, CBlockIndex** out = nullptr)
    {
        std::lock_guard lock{cs_main};
        return m_chainman->AcceptBlockHeader(header, state, out, min_pow_checked, check_pow);
    }

    CBlockIndex* Lookup(const uint256& hash)
    {
        std::lock_guard lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(hash);
    }

    /** What a batch of headers taken back must leave as it found it. */
    struct IndexSnapshot {
        size_t index_size;
        size_t dirty;
        const CBlockIndex* best;
        bool operator==(const IndexSnapshot&) const = default;
    };
    IndexSnapshot SnapshotIndex()
    {
        std::lock_guard lock{cs_main};
        return IndexSnapshot{m_chainman->m_blockman.m_block_index.size(),
                             m_chainman->m_blockman.m_dirty_index_entries.size(), m_chainman->m_best_header};
    }
};

TEST_F(IntakeTest, HeaderFailuresAndTheirReasons)
{
    const auto block{m_builder.Build(TipHash())};
    CBlockHeader bad_pow{Header(block)};
    // Find a nonce that misses the (easy) regtest target.
    do {
        ++bad_pow.nNonce;
    } while (CheckProofOfWork(bad_pow, m_params->GetConsensus()));
    CBlockHeader orphan{Header(block)};
    orphan.hashPrevBlock = uint256::ONE;
    GrindHeaderNonce(orphan, m_params->GetConsensus());

    struct Case {
        std::string name;
        CBlockHeader header;
        bool min_pow_checked;
        bool check_pow;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             // The caller's "proof of work already checked" never lets a header without its work in.
             {"work not met, caller says checked", bad_pow, true, false, "high-hash"},
             {"work not met", bad_pow, true, true, "high-hash"},
             {"unknown parent", orphan, true, true, "prev-blk-not-found"},
             {"no anti-DoS check", Header(block), false, true, "too-little-chainwork"},
             {"genesis without anti-DoS check", m_params->GenesisBlock(), false, true, "too-little-chainwork"},
         }) {
        BlockValidationState state;
        EXPECT_FALSE(AcceptHeader(c.header, state, c.min_pow_checked, c.check_pow)) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(Lookup(GetBlockIdentity(c.header)) != nullptr, GetBlockIdentity(c.header) == TipHash()) << c.name;
    }
}

TEST_F(IntakeTest, DuplicateOfAnInvalidBlockFillsTheOutPointer)
{
    const auto block{m_builder.Build(TipHash())};
    BlockValidationState state;
    CBlockIndex* entry{nullptr};
    ASSERT_TRUE(AcceptHeader(Header(block), state, true, true, &entry));
    {
        std::lock_guard lock{cs_main};
        entry->nStatus |= BLOCK_FAILED_VALID;
    }
    CBlockIndex* again{nullptr};
    EXPECT_FALSE(AcceptHeader(Header(block), state, true, true, &again));
    EXPECT_EQ(state.GetRejectReason(), "duplicate-invalid");
    EXPECT_EQ(again, entry);

    // Its child is refused as the child of an invalid block.
    const auto child{m_builder.Build(GetBlockIdentity(*block))};
    BlockValidationState child_state;
    EXPECT_FALSE(AcceptHeader(Header(child), child_state));
    EXPECT_EQ(child_state.GetRejectReason(), "bad-prevblk");
}

TEST_F(IntakeTest, DescendantOfABlockFoundInvalidIsMarked)
{
    const auto blocks{m_builder.Extend(TipHash(), 3)};
    BlockValidationState state;
    std::vector<CBlockIndex*> entries(3);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(AcceptHeader(Header(blocks[size_t(i)]), state, true, true, &entries[size_t(i)]));
    {
        std::lock_guard lock{cs_main};
        entries[0]->nStatus |= BLOCK_FAILED_VALID;
        m_chainman->m_invalid_block_set.insert(entries[0]);
    }
    EXPECT_FALSE(AcceptHeader(Header(blocks[2]), state));
    EXPECT_EQ(state.GetRejectReason(), "bad-prevblk");
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(entries[1]->nStatus & BLOCK_FAILED_ANCESTOR);
    EXPECT_EQ(m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks[2])), nullptr);
}

TEST_F(IntakeTest, HeaderBatchStopsAtTheFirstFailure)
{
    const auto blocks{m_builder.Extend(TipHash(), 10)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    do {
        ++headers[3].nNonce;
    } while (CheckProofOfWork(headers[3], m_params->GetConsensus()));
    const size_t reports{m_notifications.header_tips.size()};

    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), GetBlockIdentity(*blocks[2]));
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(Lookup(GetBlockIdentity(*blocks[i])) != nullptr, i < 3) << i;
    }
    EXPECT_EQ(m_notifications.header_tips.size(), reports);
}

TEST_F(IntakeTest, HeaderBatchLinksEachHeaderToItsOwnParent)
{
    // Two branches in one batch: the first header of the second names the tip, not the header before it, and an
    // orphan ends the batch. Each entry is linked to its own parent, whatever header came just before it.
    const uint256 tip{TipHash()};
    const auto left{m_builder.Extend(tip, 3)};
    const auto right{m_builder.Extend(tip, 2)};
    CBlockHeader orphan{Header(m_builder.Build(tip))};
    orphan.hashPrevBlock = uint256::ONE;
    GrindHeaderNonce(orphan, m_params->GetConsensus());
    std::vector<CBlockHeader> headers;
    for (const auto& b : left) headers.push_back(Header(b));
    for (const auto& b : right) headers.push_back(Header(b));
    headers.push_back(Header(left[1])); // known already: the next header's parent is not the entry before it
    headers.push_back(orphan);

    BlockValidationState state;
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state));
    EXPECT_EQ(state.GetRejectReason(), "prev-blk-not-found");
    EXPECT_EQ(Lookup(GetBlockIdentity(orphan)), nullptr);
    std::lock_guard lock{cs_main};
    for (size_t i = 0; i + 1 < headers.size(); ++i) {
        const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[i]))};
        ASSERT_NE(entry, nullptr) << i;
        const CBlockIndex* parent{m_chainman->m_blockman.LookupBlockIndex(headers[i].hashPrevBlock)};
        ASSERT_NE(parent, nullptr) << i;
        EXPECT_EQ(entry->pprev, parent) << i;
        EXPECT_EQ(entry->nHeight, parent->nHeight + 1) << i;
        EXPECT_EQ(entry->nChainWork, parent->nChainWork + BlockProofFromScale(*entry)) << i;
    }
}

TEST_F(IntakeTest, CarriedScalesApplyOnlyOnTheChainTheyWereWorkedOutOn)
{
    // Two branches in one batch, with the scales the work rule would hand over for one unbroken chain from the tip:
    // the first header of the second branch has another parent than the header before it, so the scale carried for
    // it (garbage here) must not be used; every entry ends up with the scale its own parent gives.
    const uint256 tip{TipHash()};
    const auto left{m_builder.Extend(tip, 3)};
    const auto right{m_builder.Extend(tip, 2)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : left) headers.push_back(Header(b));
    for (const auto& b : right) headers.push_back(Header(b));
    const Consensus::Params& params{m_params->GetConsensus()};
    std::vector<uint256> scales;
    const CBlockIndex* tip_index{Lookup(tip)};
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(HeadersFollowWorkRule(std::span<const CBlockHeader>{headers}.first(3), tip_index, params, &scales));
        for (size_t i = 3; i < headers.size(); ++i) scales.push_back(scales.back());
    }
    scales[3] = Uint256FromArith(ArithFromUint256(scales[3]) * 4 + 1);

    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, state, &last, true, {}, tip_index, scales))
        << state.ToString();
    std::lock_guard lock{cs_main};
    for (const CBlockHeader& header : headers) {
        const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(header))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_work_scale, ArithFromUint256(NextWorkScale(entry->pprev, params))) << entry->nHeight;
        EXPECT_EQ(entry->nChainWork, entry->pprev->nChainWork + BlockProofFromScale(*entry)) << entry->nHeight;
    }
}

TEST_F(IntakeTest, CarriedScalesVouchForTheBitsOnlyOnTheirOwnChain)
{
    // The work rule's scales come with its verdict on the bits, which acceptance then takes instead of working the
    // bits out again; a header on another branch than the scales were worked out on has its bits judged here. A
    // branch header with bits its kind takes but its chain does not require is refused after the entries before it.
    const uint256 tip{TipHash()};
    const auto left{m_builder.Extend(tip, 3)};
    const auto right{m_builder.Extend(tip, 2)};
    const Consensus::Params& params{m_params->GetConsensus()};
    std::vector<CBlockHeader> headers;
    for (const auto& b : left) headers.push_back(Header(b));
    for (const auto& b : right) headers.push_back(Header(b));
    --headers[3].nBits;
    ASSERT_TRUE(WorkScaleFromBitsChecked(headers[3].nBits, *WorkKindOfHeader(headers[3], params.nVersionReservedUnlockHeight), params));
    ASSERT_TRUE(GrindHeaderNonce(headers[3], params));
    headers[4].hashPrevBlock = GetBlockIdentity(headers[3]);
    ASSERT_TRUE(GrindHeaderNonce(headers[4], params));
    std::vector<uint256> scales;
    const CBlockIndex* tip_index{Lookup(tip)};
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(HeadersFollowWorkRule(std::span<const CBlockHeader>{headers}.first(3), tip_index, params, &scales));
        ASSERT_EQ(NextWorkScale(tip_index, params), scales[0]); // the scale the right branch's first header would carry
    }
    scales.push_back(scales[0]);
    scales.push_back(scales[1]);

    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state, &last, true, {}, tip_index, scales));
    EXPECT_EQ(state.GetRejectReason(), "bad-diffbits");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), GetBlockIdentity(headers[2]));
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(Lookup(GetBlockIdentity(headers[i])) != nullptr, i < 3) << i;
    }
}

TEST_F(IntakeTest, HeaderBatchFindsTheKnownHeadersBeforeItsNewOnes)
{
    // A batch that repeats headers the index holds and goes on past them: the known ones are found (a failed one is
    // refused as such), the new ones indexed once each, and a batch of known headers alone adds nothing.
    const auto blocks{m_builder.Extend(TipHash(), 6)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    BlockValidationState state;
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::span<const CBlockHeader>{headers}.first(3), true, state));
    const auto index_size{[&] {
        std::lock_guard lock{cs_main};
        return m_chainman->m_blockman.m_block_index.size();
    }};
    const size_t before{index_size()};
    CBlockIndex* failed{Lookup(GetBlockIdentity(headers[2]))};
    {
        std::lock_guard lock{cs_main};
        failed->nStatus |= BLOCK_FAILED_VALID;
        m_chainman->m_invalid_block_set.insert(failed);
    }
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "duplicate-invalid");
    EXPECT_EQ(last, Lookup(GetBlockIdentity(headers[1])));
    EXPECT_EQ(index_size(), before);
    {
        std::lock_guard lock{cs_main};
        failed->nStatus &= ~BLOCK_FAILED_VALID;
        m_chainman->m_invalid_block_set.erase(failed);
    }
    for (int round = 0; round < 2; ++round) {
        BlockValidationState again;
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, again, &last)) << again.ToString();
        EXPECT_EQ(index_size(), before + 3) << round;
        EXPECT_EQ(last, Lookup(GetBlockIdentity(headers.back()))) << round;
        std::lock_guard lock{cs_main};
        for (size_t i = 1; i < headers.size(); ++i) {
            const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[i]))};
            ASSERT_NE(entry, nullptr) << i;
            EXPECT_EQ(entry->pprev, m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[i - 1]))) << i;
        }
    }
}

TEST_F(IntakeTest, HeaderBatchJudgesTheFutureAgainstOneClockReading)
{
    // The batch reads the clock once; a header too far ahead of that reading still fails with the single header's
    // reason, and nothing from it on is stored.
    const auto blocks{m_builder.Extend(TipHash(), 4)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    const int64_t now{int64_t{headers[1].nTime} + 100};
    SetMockTime(std::chrono::seconds{now});
    constexpr int64_t two_hours{2 * 60 * 60}; // how far ahead of the clock a header may be
    headers[2].nTime = uint32_t(now + two_hours + 1);
    GrindHeaderNonce(headers[2], m_params->GetConsensus());
    headers[3].hashPrevBlock = GetBlockIdentity(headers[2]);
    GrindHeaderNonce(headers[3], m_params->GetConsensus());

    BlockValidationState state;
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state));
    EXPECT_EQ(state.GetRejectReason(), "time-too-new");
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_TIME_FUTURE);
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(Lookup(GetBlockIdentity(headers[i])) != nullptr, i < 2) << i;
    }
    // At the limit exactly it is taken.
    headers[2].nTime -= 1;
    GrindHeaderNonce(headers[2], m_params->GetConsensus());
    headers[3].hashPrevBlock = GetBlockIdentity(headers[2]);
    GrindHeaderNonce(headers[3], m_params->GetConsensus());
    BlockValidationState again;
    EXPECT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, again)) << again.ToString();
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(IntakeTest, MutatedCopyLeavesTheEntryOpenButARuleBreakMarksIt)
{
    struct Case {
        std::string name;
        std::function<void(CBlock&)> change;
        bool recommit;
        std::string reason;
        bool marked;
    };
    for (const Case& c : std::vector<Case>{
             {"merkle root altered", [](CBlock& b) { b.hashMerkleRoot = uint256::ONE; }, false, "bad-txnmrklroot",
              false},
             {"coinbase missing", [](CBlock& b) { b.vtx[0] = MakeTransactionRef(block_builder::Spend(1)); }, true,
              "bad-cb-missing", true},
         }) {
        const auto good{m_builder.Build(TipHash())};
        std::shared_ptr<const CBlock> bad;
        if (c.recommit) {
            bad = Altered(*good, m_params->GetConsensus(), c.change);
        } else {
            auto copy{std::make_shared<CBlock>(*good)};
            c.change(*copy);
            block_builder::Mine(*copy, m_params->GetConsensus());
            bad = copy;
        }
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        bool accepted;
        {
            std::lock_guard lock{cs_main};
            accepted = m_chainman->AcceptBlock(bad, state, &entry, true, nullptr, nullptr, true);
        }
        EXPECT_FALSE(accepted) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        ASSERT_NE(entry, nullptr) << c.name;
        std::lock_guard lock{cs_main};
        EXPECT_EQ((entry->nStatus & BLOCK_FAILED_VALID) != 0, c.marked) << c.name;
        EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA) << c.name;
    }
}

TEST_F(IntakeTest, HeaderWithAlteredTransactionCountDoesNotPoisonTheEntry)
{
    regtest_chain::BlockSpec spec;
    spec.kind = 1; // an identity over the first 80 bytes only
    const auto block{m_builder.Build(TipHash(), spec)};
    CBlockHeader altered{Header(block)};
    altered.txcount += 5;
    ASSERT_EQ(GetBlockIdentity(altered), GetBlockIdentity(*block));

    BlockValidationState state;
    CBlockIndex* entry{nullptr};
    ASSERT_TRUE(AcceptHeader(altered, state, true, true, &entry)) << state.ToString();
    ASSERT_TRUE(Submit(block));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(entry->txcount, block->txcount);
    EXPECT_EQ(m_chainman->ActiveTip(), entry);
}

TEST_F(IntakeTest, BlockOfAnIndexedIdentityWithOtherHeaderBytesHasItsWorkChecked)
{
    // The index holding a block's identity vouches for the block's proof of work only when the whole header is the
    // indexed one: a kind-1 identity covers the first 80 bytes, so a relay can change the rest without changing it.
    regtest_chain::BlockSpec spec;
    spec.kind = 1;
    const auto block{m_builder.Build(TipHash(), spec)};
    BlockValidationState state;
    CBlockIndex* entry{nullptr};
    ASSERT_TRUE(AcceptHeader(Header(block), state, true, true, &entry)) << state.ToString();

    struct Case {
        std::string name;
        std::function<void(CBlockHeader&)> change;
    };
    for (const Case& c : std::vector<Case>{
             {"nonce2 set", [](CBlockHeader& h) { h.nonce2 = 1; }},
             {"xor key set", [](CBlockHeader& h) { h.xor_key[0] = 1; }},
         }) {
        auto altered{std::make_shared<CBlock>(*block)};
        altered->fChecked = altered->m_checked_merkle_root = altered->m_checked_witness_commitment = false;
        c.change(*altered);
        ASSERT_EQ(GetBlockIdentity(*altered), GetBlockIdentity(*block)) << c.name;
        ASSERT_FALSE(CheckProofOfWork(*altered, m_params->GetConsensus())) << c.name;
        EXPECT_FALSE(Submit(altered)) << c.name;
        EXPECT_FALSE(altered->fChecked) << c.name;
        std::lock_guard lock{cs_main};
        EXPECT_FALSE(entry->nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK)) << c.name;
    }
    auto fresh{std::make_shared<CBlock>(*block)};
    fresh->fChecked = fresh->m_checked_merkle_root = fresh->m_checked_witness_commitment = false;
    EXPECT_TRUE(Submit(fresh));
    EXPECT_TRUE(fresh->fChecked);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->ActiveTip(), entry);
}

TEST_F(IntakeTest, BlockOfAnIndexedHeaderTakesItsWorkFromTheIndex)
{
    // An entry stands for a header whose work was checked when it was accepted; the block of that very header is
    // not checked again. Shown with an entry made without the check, which header acceptance never allows.
    const auto block{m_builder.Build(TipHash())};
    auto unworked{std::make_shared<CBlock>(*block)};
    do {
        ++unworked->nNonce;
    } while (CheckProofOfWork(*unworked, m_params->GetConsensus()));
    unworked->fChecked = unworked->m_checked_merkle_root = unworked->m_checked_witness_commitment = false;
    auto unindexed{std::make_shared<CBlock>(*unworked)};
    EXPECT_FALSE(Submit(unindexed)); // refused with "high-hash" while the index lacks it
    {
        std::lock_guard lock{cs_main};
        m_chainman->m_blockman.IndexNewHeader(*unworked, m_chainman->m_best_header);
    }
    EXPECT_TRUE(Submit(unworked));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*unworked));
}

TEST_F(IntakeTest, BlockBeforeItsParentWaitsThenBothConnect)
{
    const auto blocks{m_builder.Extend(TipHash(), 2)};
    EXPECT_FALSE(Submit(blocks[1])); // parent header unknown: the child is refused
    EXPECT_EQ(m_chainman->ActiveHeight(), 0);

    BlockValidationState state;
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{Header(blocks[0]), Header(blocks[1])},
                                                    true, state));
    ASSERT_TRUE(Submit(blocks[1]));
    CBlockIndex* child{Lookup(GetBlockIdentity(*blocks[1]))};
    {
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(child->nStatus & BLOCK_HAVE_DATA);
        EXPECT_FALSE(child->HaveNumChainTxs());
        EXPECT_EQ(m_chainman->m_blockman.m_unlinked_blocks.count(child->pprev), 1U);
    }
    ASSERT_TRUE(Submit(blocks[0]));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->ActiveTip(), child);
    EXPECT_LT(child->pprev->nSequenceId, child->nSequenceId);
    EXPECT_EQ(child->m_chain_tx_count, 3U);
    EXPECT_TRUE(m_chainman->m_blockman.m_unlinked_blocks.empty());
}

TEST_F(IntakeTest, UnrequestedBlocksFarAheadAreNotStored)
{
    struct Case {
        int ahead;
        bool stored;
    };
    // Heights above the tip (0): the limit is 288.
    const auto blocks{m_builder.Extend(TipHash(), 289)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    BlockValidationState state;
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, state));
    for (const Case& c : std::vector<Case>{{288, true}, {289, false}}) {
        const auto& block{blocks[size_t(c.ahead - 1)]};
        bool new_block{false};
        std::lock_guard lock{cs_main};
        CBlockIndex* entry{nullptr};
        BlockValidationState s;
        EXPECT_TRUE(m_chainman->AcceptBlock(block, s, &entry, /*fRequested=*/false, nullptr, &new_block, true));
        EXPECT_EQ(new_block, c.stored) << c.ahead;
        EXPECT_EQ((entry->nStatus & BLOCK_HAVE_DATA) != 0, c.stored) << c.ahead;
    }
}

TEST_F(IntakeTest, ClaimedWorkAndProgress)
{
    EXPECT_EQ(SumClaimedHeadersWork({}, m_params->GetConsensus()), arith_uint256{0});
    const auto blocks{m_builder.Extend(TipHash(), 2)};
    const std::vector<CBlockHeader> headers{Header(blocks[0]), Header(blocks[1])};
    EXPECT_EQ(SumClaimedHeadersWork(headers, m_params->GetConsensus()),
              HeaderWorkFromBits(headers[0], m_params->GetConsensus()) +
                  HeaderWorkFromBits(headers[1], m_params->GetConsensus()));
    // Runs of one kind and bits, broken by another kind at the same bits, other bits of the same kind, a header with
    // no kind and a return to an earlier pair: each header claims what it claims alone.
    std::vector<CBlockHeader> runs;
    arith_uint256 expected{0};
    for (const auto& [kind, bits] : std::vector<std::pair<int, uint32_t>>{
             {0, 0x207fffff}, {0, 0x207fffff}, {1, 0x207fffff}, {1, 0x207fffff}, {1, 0x1f7fffff}, {2, 0x1f7fffff},
             {-1, 0x1f7fffff}, {0, 0x207fffff}, {0, 0x207fffff}}) {
        CBlockHeader h{headers[0]};
        if (kind < 0) {
            h.is_v2 = false;
        } else {
            SetHeaderWorkKind(h, uint8_t(kind));
        }
        h.nBits = bits;
        expected += HeaderWorkFromBits(h, m_params->GetConsensus());
        runs.push_back(h);
    }
    EXPECT_EQ(HeaderWorkFromBits(runs[6], m_params->GetConsensus()), arith_uint256{0});
    EXPECT_NE(HeaderWorkFromBits(runs[5], m_params->GetConsensus()), arith_uint256{0});
    EXPECT_EQ(SumClaimedHeadersWork(runs, m_params->GetConsensus()), expected);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->GuessVerificationProgress(nullptr), 0.0);
    const double progress{m_chainman->GuessVerificationProgress(m_chainman->ActiveTip())};
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
}

TEST_F(IntakeTest, PresyncReportsStopOnceTheBestHeaderHasTheMinimumWork)
{
    // Regtest asks for no minimum work, which the genesis header has.
    const size_t before{m_notifications.header_tips.size()};
    m_chainman->ReportHeadersPresync(arith_uint256{1}, 1000, 1700000000);
    EXPECT_EQ(m_notifications.header_tips.size(), before);
}

TEST_F(ChainstateManagerTest, PresyncReportsAreSpaced)
{
    ChainstateManager chainman{m_interrupt, DefaultOptions(), BlockmanOptions()}; // no best header yet
    chainman.ReportHeadersPresync(arith_uint256{1}, 1000, 1700000000);
    chainman.ReportHeadersPresync(arith_uint256{1}, 1001, 1700000000); // within 250 ms: dropped
    ASSERT_EQ(m_notifications.header_tips.size(), 1U);
    EXPECT_TRUE(m_notifications.header_tips.back().presync);
    EXPECT_EQ(m_notifications.header_tips.back().height, 1000);
}

// --- Block connection -------------------------------------------------------------------------------------------

/** A chain whose first coinbase has matured, so tests can spend it. */
class ConnectionTest : public ChainstateFixture
{
protected:
    std::shared_ptr<const CBlock> m_first;
    SpendKey m_key{SpendKey::Ecdsa(1)};

    void SetUp() override
    {
        StartChain();
        m_first = m_builder.Build(TipHash());
        ASSERT_TRUE(Submit(m_first));
        Mine(TipHash(), 100);
        ASSERT_EQ(m_chainman->ActiveHeight(), 101);
    }

    Utxo FirstCoinbase() const { return OutputOf(*m_first->vtx[0], 0, m_key); }

    /** Accepts the block's header and stores `copy` as its data, as a block received and stored before its parent
     *  was connected; nothing connects it until the next activation. */
    void StoreCopy(const std::shared_ptr<const CBlock>& block, const CBlock& copy)
    {
        BlockValidationState state;
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{Header(block)}, true, state));
        std::lock_guard lock{cs_main};
        CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block))};
        const FlatFilePos pos{m_chainman->m_blockman.WriteBlock(copy, entry->nHeight)};
        m_chainman->ReceivedBlockTransactions(copy, entry, pos);
    }

    /** Connects the block in check-only mode on the tip, the way block templates are tested. */
    bool TestOnTip(const CBlock& block, BlockValidationState& state)
    {
        std::lock_guard lock{cs_main};
        return TestBlockValidity(state, *m_params, Active(), block, m_chainman->ActiveTip(), true, true);
    }
};

TEST_F(ConnectionTest, SignedSpendMovesTheCoins)
{
    const CMutableTransaction spend{SignedSpend({FirstCoinbase()}, SpendKey::MlDsa(2), 100000)};
    regtest_chain::BlockSpec spec;
    spec.txs = {spend};
    spec.fees = 100000;
    const auto block{m_builder.Build(TipHash(), spec)};
    ASSERT_TRUE(Submit(block));
    ASSERT_EQ(TipHash(), GetBlockIdentity(*block));
    const Txid txid{CTransaction{spend}.GetHash()};
    EXPECT_TRUE(TipCoin(FirstCoinbase().outpoint).IsSpent());
    const Coin& created{TipCoin(COutPoint{txid, 0})};
    EXPECT_EQ(created.out.nValue, FirstCoinbase().output.nValue - 100000);
    EXPECT_EQ(created.nHeight, 102U);
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_chainman->ActiveTip()->HasValidity(BLOCK_VALID_SCRIPTS));
    EXPECT_TRUE(m_chainman->ActiveTip()->nStatus & BLOCK_HAVE_UNDO);
}

TEST_F(ConnectionTest, RulesThatNeedTheCoins)
{
    const Utxo coin{FirstCoinbase()};
    const CAmount value{coin.output.nValue};
    // A spend leaving exactly its own minimum fee (vsize / 12); signature lengths vary, so search for it.
    auto min_of = [](const CMutableTransaction& tx) { return FlexWeightTwelfth(GetTransactionWeight(CTransaction{tx}) / 4); };
    CAmount min_fee{1};
    for (int i = 0; i < 10 && min_of(SignedSpend({coin}, m_key, min_fee)) != min_fee; ++i) {
        min_fee = min_of(SignedSpend({coin}, m_key, min_fee));
    }
    ASSERT_EQ(min_of(SignedSpend({coin}, m_key, min_fee)), min_fee);
    ASSERT_GT(min_of(SignedSpend({coin}, m_key, min_fee - 1)), min_fee - 1);

    struct Case {
        std::string name;
        CAmount fee;          // left by the spend
        CAmount coinbase_fee; // claimed by the coinbase
        std::string reason;   // empty: valid
    };
    for (const Case& c : std::vector<Case>{
             {"minimum fee", min_fee, min_fee, ""},
             {"one below the minimum fee", min_fee - 1, min_fee - 1, "bad-txns-min-fee"},
             {"coinbase claims exactly fees and subsidy", 5000, 5000, ""},
             {"coinbase claims more", 5000, 5001, "bad-cb-amount"},
             {"spend pays more than it has", -1, 0, "bad-txns-in-belowout"},
         }) {
        CMutableTransaction spend{c.fee >= 0 ? SignedSpend({coin}, m_key, c.fee)
                                             : SignedSpend({coin}, {CTxOut{value + 1, m_key.Script()}})};
        regtest_chain::BlockSpec spec;
        spec.txs = {spend};
        spec.fees = c.coinbase_fee;
        const auto block{m_builder.Build(TipHash(), spec)};
        BlockValidationState state;
        EXPECT_EQ(TestOnTip(*block, state), c.reason.empty()) << c.name << ": " << state.ToString();
        if (!c.reason.empty()) {
            EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        }
    }
    // Check-only runs leave the coins alone.
    EXPECT_FALSE(TipCoin(coin.outpoint).IsSpent());
}

TEST_F(ConnectionTest, ImmatureAndMissingInputs)
{
    const auto recent{m_chainman->ActiveTip()};
    CBlock tip_block;
    ASSERT_EQ(m_chainman->m_blockman.ReadBlockAtIndex(tip_block, *recent), node::ReadBackResult{});
    struct Case {
        std::string name;
        Utxo input;
        std::string reason;
    };
    Utxo missing{FirstCoinbase()};
    missing.outpoint.n = 7;
    for (const Case& c : std::vector<Case>{
             {"immature coinbase", OutputOf(*tip_block.vtx[0], 0, m_key), "bad-txns-premature-spend-of-coinbase"},
             {"no such coin", missing, "bad-txns-inputs-missingorspent"},
         }) {
        regtest_chain::BlockSpec spec;
        spec.txs = {SignedSpend({c.input}, m_key, 10000)};
        spec.fees = 10000;
        const auto block{m_builder.Build(TipHash(), spec)};
        BlockValidationState state;
        EXPECT_FALSE(TestOnTip(*block, state)) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
    }
}

TEST_F(ConnectionTest, WeightCapIsEnforcedAtConnection)
{
    // Many outputs make the block heavy without making it large: 3 x base + total above the cap of 2400000 while
    // the base size stays below it.
    const CTxOut out{1000, m_key.Script()};
    const size_t outputs{(kFlexCapFloor / 4) / GetSerializedSize(out) + 100};
    std::vector<CTxOut> outs(outputs, out);
    const CAmount value{FirstCoinbase().output.nValue};
    outs[0].nValue = value - CAmount(outputs - 1) * 1000 - 100000;
    regtest_chain::BlockSpec spec;
    spec.txs = {SignedSpend({FirstCoinbase()}, outs)};
    spec.fees = 100000;
    const auto block{m_builder.Build(TipHash(), spec)};
    ASSERT_GT(GetBlockWeight(*block), kFlexCapFloor);

    // Straight to ConnectBlock, as for a block whose parent's cap state the contextual check could not use.
    std::lock_guard lock{cs_main};
    CCoinsViewCache view{&Active().CoinsTip()};
    const uint256 hash{GetBlockIdentity(*block)};
    CBlockIndex entry{*block};
    entry.pprev = m_chainman->ActiveTip();
    entry.nHeight = entry.pprev->nHeight + 1;
    entry.phashBlock = &hash;
    BlockValidationState state;
    EXPECT_FALSE(Active().ConnectBlock(*block, state, &entry, view, /*fJustCheck=*/true));
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-weight");
    EXPECT_EQ(state.GetDebugMessage(), "ConnectBlock : flex weight limit failed");
}

TEST_F(ConnectionTest, CheckOnlyWritesNothing)
{
    regtest_chain::BlockSpec spec;
    spec.txs = {SignedSpend({FirstCoinbase()}, m_key, 20000)};
    spec.fees = 20000;
    const auto block{m_builder.Build(TipHash(), spec)};
    BlockValidationState state;
    ASSERT_TRUE(TestOnTip(*block, state)) << state.ToString();
    std::lock_guard lock{cs_main};
    EXPECT_EQ(Active().CoinsTip().GetBestBlock(), TipHash());
    EXPECT_EQ(m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block)), nullptr);
}

TEST_F(ConnectionTest, InvalidBlockIsMarkedAndTheChainStays)
{
    regtest_chain::BlockSpec spec;
    spec.txs = {SignedSpend({FirstCoinbase()}, m_key, 20000)};
    spec.fees = 20001; // the coinbase claims one unit too much
    const auto block{m_builder.Build(TipHash(), spec)};
    const uint256 before{TipHash()};
    EXPECT_TRUE(Submit(block)); // stored fine; activation finds it invalid and carries on
    EXPECT_EQ(TipHash(), before);
    std::lock_guard lock{cs_main};
    const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block))};
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->nStatus & BLOCK_FAILED_VALID);
    EXPECT_TRUE(m_notifications.fatal_errors.empty());
}

TEST_F(ConnectionTest, ReorganisationOntoALongerBranchAndBack)
{
    const uint256 fork{TipHash()};
    // Branch A spends the first coinbase to key 2, branch B spends it to key 3.
    const CMutableTransaction spend_a{SignedSpend({FirstCoinbase()}, SpendKey::Ecdsa(2), 30000)};
    const CMutableTransaction spend_b{SignedSpend({FirstCoinbase()}, SpendKey::Ecdsa(3), 40000)};
    const COutPoint out_a{CTransaction{spend_a}.GetHash(), 0};
    const COutPoint out_b{CTransaction{spend_b}.GetHash(), 0};

    regtest_chain::BlockSpec spec_a;
    spec_a.txs = {spend_a};
    spec_a.fees = 30000;
    const auto a1{m_builder.Build(fork, spec_a)};
    ASSERT_TRUE(Submit(a1));
    EXPECT_FALSE(TipCoin(out_a).IsSpent());

    regtest_chain::BlockSpec spec_b;
    spec_b.txs = {spend_b};
    spec_b.fees = 40000;
    const auto b1{m_builder.Build(fork, spec_b)};
    ASSERT_TRUE(Submit(b1));
    EXPECT_EQ(TipHash(), GetBlockIdentity(*a1)); // equal work: the first stays
    const uint256 b_tip{Mine(GetBlockIdentity(*b1), 1)};
    EXPECT_EQ(TipHash(), b_tip);
    EXPECT_TRUE(TipCoin(out_a).IsSpent());
    EXPECT_FALSE(TipCoin(out_b).IsSpent());
    EXPECT_TRUE(TipCoin(COutPoint{a1->vtx[0]->GetHash(), 0}).IsSpent()); // A's coinbase is gone

    const uint256 a_tip{Mine(GetBlockIdentity(*a1), 2)};
    EXPECT_EQ(TipHash(), a_tip);
    EXPECT_FALSE(TipCoin(out_a).IsSpent());
    EXPECT_TRUE(TipCoin(out_b).IsSpent());
    EXPECT_TRUE(TipCoin(FirstCoinbase().outpoint).IsSpent());
    EXPECT_FALSE(TipCoin(COutPoint{a1->vtx[0]->GetHash(), 0}).IsSpent());
    EXPECT_TRUE(TipCoin(COutPoint{b1->vtx[0]->GetHash(), 0}).IsSpent());
    EXPECT_TRUE(m_notifications.fatal_errors.empty());

    std::lock_guard lock{cs_main};
    EXPECT_EQ(Active().CoinsTip().GetBestBlock(), a_tip);
}

TEST_F(ConnectionTest, StoredCopyIsCheckedAgainstItsHeaderBeforeItIsConnected)
{
    // Each block is stored as its copy, header first, and then connected from the block files, as a chain state
    // rebuild connects. A copy that does not match what its header commits to (an extension outside the identity
    // changed, a witness byte flipped: both read back under the block's hash) is not the block, and the block is not
    // judged by it; an intact copy of a block that breaks a rule marks the block invalid.
    enum class Copy { EXTENSION_CHANGED, WITNESS_DAMAGED, INTACT };
    struct Case {
        std::string name;
        Copy copy;
    };
    for (const Case& c : std::vector<Case>{{"the extension changed", Copy::EXTENSION_CHANGED},
                                           {"a witness byte flipped", Copy::WITNESS_DAMAGED},
                                           {"intact, claiming too much", Copy::INTACT}}) {
        SCOPED_TRACE(c.name);
        regtest_chain::BlockSpec spec;
        switch (c.copy) {
        case Copy::EXTENSION_CHANGED:
            spec.kind = 1;
            break;
        case Copy::WITNESS_DAMAGED:
            spec.txs = {SignedSpend({FirstCoinbase()}, m_key, 20000)};
            spec.fees = 20000;
            break;
        case Copy::INTACT:
            spec.fees = 1; // the coinbase claims one unit more than the subsidy
            break;
        }
        const auto block{m_builder.Build(TipHash(), spec)};
        std::shared_ptr<const CBlock> copy{block};
        if (c.copy == Copy::EXTENSION_CHANGED) {
            auto changed{std::make_shared<CBlock>(*block)};
            changed->txcount += 1;
            copy = changed;
        } else if (c.copy == Copy::WITNESS_DAMAGED) {
            copy = stored_block_damage::WithWitnessByteFlipped(*block);
        }
        ASSERT_EQ(GetBlockIdentity(*copy), GetBlockIdentity(*block));
        const bool damaged{c.copy != Copy::INTACT};
        const uint256 before{TipHash()};
        StoreCopy(block, *copy);
        BlockValidationState activation;
        EXPECT_TRUE(Active().ActivateBestChain(activation)) << activation.ToString();
        EXPECT_EQ(TipHash(), before);
        EXPECT_TRUE(m_notifications.fatal_errors.empty());
        {
            std::lock_guard lock{cs_main};
            const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block))};
            EXPECT_EQ((entry->nStatus & BLOCK_FAILED_MASK) != 0, !damaged);
            // The damaged copy is forgotten, so that the block is downloaded again.
            EXPECT_EQ((entry->nStatus & BLOCK_HAVE_DATA) != 0, !damaged);
        }
        if (damaged) {
            // The real block, from a peer, connects.
            ASSERT_TRUE(Submit(block));
            EXPECT_EQ(TipHash(), GetBlockIdentity(*block));
        }
    }
}

//! The error number the reads of the block and undo files fail with; 0 opens them.
int g_read_open_error{0};

//! Fails the opens for reading only: the stores and flushes around a read are not what is looked at here.
FILE* OpenOrFailReads(const fs::path& path, const char* mode)
{
    if (g_read_open_error != 0 && std::string_view{mode} == "rb") {
        errno = g_read_open_error;
        return nullptr;
    }
    return fsbridge::fopen(path, mode);
}

class UnopenedBlockFileTest : public ConnectionTest
{
protected:
    UnopenedBlockFileTest() { m_open_file = OpenOrFailReads; }
    ~UnopenedBlockFileTest() override { g_read_open_error = 0; }
};

// A block file that is there but cannot be opened (no descriptor left) stops the disconnection and the connection
// of its block with the file and the system's reason, and names no rebuild: the file is not in question. Nothing is
// forgotten or marked, and once the cause is gone the same steps succeed.
TEST_F(UnopenedBlockFileTest, StopsTheDisconnectionAndTheConnectionWithTheFileAndTheReason)
{
    const uint256 tip{TipHash()};
    CBlockIndex* entry;
    {
        std::lock_guard lock{cs_main};
        entry = m_chainman->m_blockman.LookupBlockIndex(tip);
    }
    const std::string text{"Cannot open " + fs::PathToString(m_chainman->m_blockman.BlockFilePath(entry->DataPosition())) +
                           ": " + SystemErrorString(EMFILE)};
    g_read_open_error = EMFILE;
    BlockValidationState state;
    EXPECT_FALSE(Active().InvalidateBlock(state, entry));
    EXPECT_EQ(state.GetRejectReason(), text);
    EXPECT_EQ(TipHash(), tip);
    EXPECT_EQ(m_notifications.fatal_errors, std::vector<std::string>{text});

    g_read_open_error = 0;
    BlockValidationState invalidated;
    ASSERT_TRUE(Active().InvalidateBlock(invalidated, entry)) << invalidated.ToString();
    {
        std::lock_guard lock{cs_main};
        Active().ClearBlockFailure(entry);
    }
    // Connected again from its stored copy: the read meets the same lack.
    g_read_open_error = EMFILE;
    BlockValidationState connect_state;
    EXPECT_FALSE(Active().ActivateBestChain(connect_state));
    EXPECT_EQ(connect_state.GetRejectReason(), text);
    EXPECT_NE(TipHash(), tip);
    EXPECT_EQ(m_notifications.fatal_errors, (std::vector<std::string>{text, text}));
    {
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U);
    }
    m_chainman->CheckBlockIndex();

    g_read_open_error = 0;
    BlockValidationState again;
    EXPECT_TRUE(Active().ActivateBestChain(again)) << again.ToString();
    EXPECT_EQ(TipHash(), tip);
    EXPECT_EQ(m_notifications.fatal_errors.size(), 2U);
}

enum class Damage { WITNESS, UNDO_BYTE, UNDO_OF_OTHER_TRANSACTIONS };
enum class Disconnection { REORGANISATION, INVALIDATION };

/** A block with a spend at height 102 and three empty blocks on it; what is damaged of that block, and what
 *  disconnects it. */
class DamagedDisconnectionTest : public ConnectionTest,
                                 public testing::WithParamInterface<std::tuple<Damage, Disconnection>>
{
};

// The block is met while it is disconnected, by a reorganisation onto a longer branch from below it or by its own
// invalidation: its copy changed in a witness (it reads back under its hash), a byte of its undo data changed, or its
// undo data reads back but is not of its transactions. The tip stays at the block and the node stops with the text
// that names the damage, and for undo data that does not fit "Failed to disconnect block."; for damage the chain state
// and the block index were written at the block first. The blocks disconnected on the way keep what the
// disconnection gave them (no mark in a reorganisation, the invalidation's marks, which reconsidering clears), and the
// tip candidates are whole again for the tip that stayed: the index check, on at every call here, passes.
TEST_P(DamagedDisconnectionTest, StopsAtTheBlockWithTheTextThatNamesTheDamage)
{
    const auto [damage, disconnection]{GetParam()};
    node::BlockManager& blockman{m_chainman->m_blockman};
    const uint256 fork_point{TipHash()};
    regtest_chain::BlockSpec spec;
    spec.txs = {SignedSpend({FirstCoinbase()}, m_key, 20000)};
    spec.fees = 20000;
    const auto block{m_builder.Build(fork_point, spec)};
    ASSERT_TRUE(Submit(block));
    const uint256 old_tip{Mine(GetBlockIdentity(*block), 3)};
    CBlockIndex* entry;
    std::vector<CBlockIndex*> above;
    {
        std::lock_guard lock{cs_main};
        entry = blockman.LookupBlockIndex(GetBlockIdentity(*block));
        for (int h = 103; h <= 105; ++h) above.push_back(m_chainman->ActiveChain()[h]);
    }

    std::string text;
    switch (damage) {
    case Damage::WITNESS:
        stored_block_damage::FlipByte(blockman.BlockFilePath(entry->DataPosition()),
                                      entry->nBlockDataPos + stored_block_damage::WitnessByteOffset(*block));
        text = blockman.UnreadableBlockMessage(*entry).untranslated;
        break;
    case Damage::UNDO_BYTE: {
        fs::path rev{blockman.BlockFilePath(entry->UndoPosition())};
        rev.replace_filename("rev" + fs::PathToString(rev.filename()).substr(3));
        stored_block_damage::FlipByte(rev, entry->nBlockUndoPos + 1);
        text = blockman.DamagedUndoMessage(*entry).untranslated;
        EXPECT_NE(text.find(fs::PathToString(rev)), std::string::npos) << text;
        break;
    }
    case Damage::UNDO_OF_OTHER_TRANSACTIONS: {
        // Written anew, whole and with its checksum, for a block without spends.
        std::lock_guard lock{cs_main};
        entry->nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
        BlockValidationState write_state;
        ASSERT_TRUE(blockman.WriteBlockUndo(CBlockUndo{}, write_state, *entry));
        text = "Failed to disconnect block.";
        break;
    }
    }

    if (disconnection == Disconnection::REORGANISATION) {
        // One block more than the chain above the fork point: only its last block outweighs the tip.
        const auto branch{m_builder.Extend(fork_point, 5)};
        for (size_t i = 0; i + 1 < branch.size(); ++i) ASSERT_TRUE(Submit(branch[i]));
        EXPECT_FALSE(Submit(branch.back()));
    } else {
        BlockValidationState state;
        EXPECT_FALSE(Active().InvalidateBlock(state, entry));
        EXPECT_TRUE(state.IsError());
        EXPECT_EQ(state.GetRejectReason(), text);
    }
    EXPECT_EQ(TipHash(), GetBlockIdentity(*block));
    EXPECT_EQ(m_notifications.fatal_errors, std::vector<std::string>{text});
    m_chainman->CheckBlockIndex();
    if (damage != Damage::UNDO_OF_OTHER_TRANSACTIONS) {
        // Met again before the stop completes (a peer's block, the invalidation asked again): the same failure,
        // with the text said once.
        BlockValidationState again;
        if (disconnection == Disconnection::REORGANISATION) {
            EXPECT_FALSE(Active().ActivateBestChain(again));
        } else {
            EXPECT_FALSE(Active().InvalidateBlock(again, entry));
        }
        EXPECT_EQ(again.GetRejectReason(), text);
        EXPECT_EQ(TipHash(), GetBlockIdentity(*block));
        EXPECT_EQ(m_notifications.fatal_errors.size(), 1U);
        m_chainman->CheckBlockIndex();
    }
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U);
        const bool invalidated{disconnection == Disconnection::INVALIDATION};
        EXPECT_EQ(above[0]->nStatus & BLOCK_FAILED_MASK, invalidated ? uint32_t{BLOCK_FAILED_VALID} : 0U);
        for (const CBlockIndex* higher : {above[1], above[2]}) {
            EXPECT_EQ(higher->nStatus & BLOCK_FAILED_MASK, invalidated ? uint32_t{BLOCK_FAILED_ANCESTOR} : 0U);
        }
        if (damage != Damage::UNDO_OF_OTHER_TRANSACTIONS) {
            EXPECT_EQ(Active().CoinsDB().GetBestBlock(), GetBlockIdentity(*block));
            for (const CBlockIndex* higher : above) EXPECT_FALSE(blockman.m_dirty_index_entries.contains(higher));
        }
    }
    if (disconnection == Disconnection::INVALIDATION) {
        // Reconsidering the lowest block disconnected brings the chain back: connecting it needs nothing damaged.
        {
            std::lock_guard lock{cs_main};
            Active().ClearBlockFailure(above[0]);
        }
        BlockValidationState state;
        EXPECT_TRUE(Active().ActivateBestChain(state)) << state.ToString();
        EXPECT_EQ(TipHash(), old_tip);
    }
}

std::string DamagedDisconnectionName(const testing::TestParamInfo<std::tuple<Damage, Disconnection>>& info)
{
    const std::array<const char*, 3> damage{"Witness", "UndoByte", "UndoOfOtherTransactions"};
    const std::array<const char*, 2> disconnection{"Reorganisation", "Invalidation"};
    return std::string{damage[size_t(std::get<0>(info.param))]} + disconnection[size_t(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    DamageAndDisconnection, DamagedDisconnectionTest,
    testing::Combine(testing::Values(Damage::WITNESS, Damage::UNDO_BYTE, Damage::UNDO_OF_OTHER_TRANSACTIONS),
                     testing::Values(Disconnection::REORGANISATION, Disconnection::INVALIDATION)),
    DamagedDisconnectionName);

// --- Disconnection, flushing and tip updates ----------------------------------------------------------------------

class TipTest : public ChainstateFixture
{
protected:
    void SetUp() override { StartChain(); }
    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        ChainstateFixture::TearDown();
    }
};

TEST_F(TipTest, DisconnectionMovesPruneLocksBackButNotBelowZero)
{
    Mine(TipHash(), 1);
    struct Case {
        std::string name;
        uint64_t first;
        uint64_t expected;
    };
    const std::vector<Case> cases{
        {"at zero", 0, 0},
        {"at the disconnected height", 1, 0},
        {"above", 5, 4},
        {"protects nothing", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
    };
    std::lock_guard lock{cs_main};
    for (const Case& c : cases) m_chainman->m_blockman.m_prune_locks[c.name] = node::PruneLockInfo{.desc = c.name, .height_first = c.first};
    BlockValidationState state;
    ASSERT_TRUE(Active().DisconnectTip(state, nullptr)) << state.ToString();
    EXPECT_EQ(m_chainman->ActiveHeight(), 0);
    EXPECT_EQ(Active().CoinsTip().GetBestBlock(), TipHash());
    for (const Case& c : cases) {
        EXPECT_EQ(m_chainman->m_blockman.m_prune_locks.at(c.name).height_first, c.expected) << c.name;
    }
}

TEST_F(TipTest, CacheSizeStates)
{
    Mine(TipHash(), 5);
    std::lock_guard lock{cs_main};
    const size_t usage{Active().CoinsTip().MemoryUsage()};
    ASSERT_GT(usage, 10U);
    struct Case {
        size_t budget;
        size_t mempool_max;
        CoinsCacheSizeState expected;
    };
    for (const Case& c : std::vector<Case>{
             {usage - 1, 0, CoinsCacheSizeState::CRITICAL},
             {usage, 0, CoinsCacheSizeState::LARGE},           // within 10% of the budget
             {usage - 1, 2, CoinsCacheSizeState::LARGE},       // borrows the unused mempool allowance
             {usage * 2 + (20 << 20), 0, CoinsCacheSizeState::OK},
         }) {
        EXPECT_EQ(Active().GetCoinsCacheSizeState(c.budget, c.mempool_max), c.expected) << c.budget;
    }
}

TEST_F(TipTest, FlushModesDecideWhatReachesDisk)
{
    const uint256 tip{Mine(TipHash(), 2)};
    SetMockTime(std::chrono::seconds{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())});
    const auto t0{NodeClock::now()};
    BlockValidationState state;
    ASSERT_TRUE(Active().FlushStateToDisk(state, FlushStateMode::ALWAYS));
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(Active().CoinsDB().GetBestBlock(), tip);
        EXPECT_EQ(Active().CoinsTip().CachedEntryCount(), 0U);
    }
    // One more block, then the periodic write comes only once it is due (50 to 70 minutes after the last one).
    const uint256 next{Mine(tip, 1)};
    struct Case {
        std::chrono::minutes after;
        FlushStateMode mode;
        bool written;
    };
    for (const Case& c : std::vector<Case>{{std::chrono::minutes{49}, FlushStateMode::PERIODIC, false},
                                           {std::chrono::minutes{49}, FlushStateMode::NONE, false},
                                           {std::chrono::minutes{49}, FlushStateMode::IF_NEEDED, false},
                                           {std::chrono::minutes{71}, FlushStateMode::PERIODIC, true}}) {
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>((t0 + c.after).time_since_epoch()));
        ASSERT_TRUE(Active().FlushStateToDisk(state, c.mode));
        std::lock_guard lock{cs_main};
        EXPECT_EQ(Active().CoinsDB().GetBestBlock() == next, c.written) << c.after.count();
    }
    std::lock_guard lock{cs_main};
    EXPECT_GT(Active().CoinsTip().CachedEntryCount(), 0U); // a periodic write keeps the coins
}

TEST_F(TipTest, InitialDownloadLatch)
{
    EXPECT_TRUE(m_chainman->InInitialSync()); // the genesis block is old
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    regtest_chain::BlockSpec fresh;
    fresh.time = uint32_t(now);
    {
        // Importing keeps the node in initial download even with a fresh tip.
        m_chainman->m_blockman.m_importing = true;
        ASSERT_TRUE(Submit(m_builder.Build(TipHash(), fresh)));
        EXPECT_TRUE(m_chainman->InInitialSync());
        m_chainman->m_blockman.m_importing = false;
    }
    fresh.time = uint32_t(now + 1);
    ASSERT_TRUE(Submit(m_builder.Build(TipHash(), fresh)));
    EXPECT_FALSE(m_chainman->InInitialSync());
    // Latched: a much later clock does not bring it back.
    SetMockTime(std::chrono::seconds{now + 10 * 86400});
    Mine(TipHash(), 1);
    EXPECT_FALSE(m_chainman->InInitialSync());
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(m_chainman->UpdateIBDStatus());
}

TEST_F(TipTest, StopHeightInterruptsActivation)
{
    const auto blocks{m_builder.Extend(TipHash(), 3)};
    BlockValidationState state;
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, true, state));
    m_notifications.stop_at_height = 1;
    // Stored one by one without activation, then activated at once: the batch connects all three in one pass.
    for (const auto& b : blocks) {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(m_chainman->AcceptBlock(b, state, nullptr, true, nullptr, nullptr, true));
    }
    const size_t tips_before{m_notifications.block_tips.size()};
    EXPECT_TRUE(Active().ActivateBestChain(state));
    EXPECT_EQ(m_notifications.block_tips.size(), tips_before + 1);
    // Only one pass ran: the first block with more work than the starting tip ends it.
    EXPECT_EQ(m_chainman->ActiveHeight(), 1);
}

} // namespace

TEST_F(IntakeTest, AHeaderBatchTakenBackLeavesTheIndexAsItWas)
{
    // A batch that found three headers in the index and indexed three more, taken back: the three it indexed are
    // gone (from the map, the dirty set and the best header), the three it found stay, and the same headers are
    // indexed again afterwards as if never seen.
    const auto blocks{m_builder.Extend(TipHash(), 6)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(Header(b));
    BlockValidationState state;
    ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::span<const CBlockHeader>{headers}.first(3), true, state));
    const auto snapshot{[&] { return SnapshotIndex(); }};
    const IndexSnapshot before{snapshot()};
    ASSERT_EQ(before.best, Lookup(GetBlockIdentity(headers[2])));
    for (const bool explicit_take_back : {true, false}) {
        SCOPED_TRACE(explicit_take_back);
        {
            std::lock_guard lock{cs_main};
            ChainstateManager::HeadersAcceptance batch{*m_chainman, true, nullptr, headers.size()};
            for (const CBlockHeader& header : headers) {
                ASSERT_TRUE(batch.Accept(header, GetBlockIdentity(header), nullptr, state)) << state.ToString();
            }
            EXPECT_EQ(batch.Accepted(), headers.size());
            EXPECT_TRUE(batch.LastIndexedNow());
            EXPECT_EQ(m_chainman->m_best_header, batch.Last());
            EXPECT_EQ(m_chainman->m_blockman.m_block_index.size(), before.index_size + 3);
            if (explicit_take_back) batch.TakeBack(); // otherwise the batch's end takes it back
        }
        EXPECT_EQ(snapshot(), before);
        for (size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(Lookup(GetBlockIdentity(headers[i])) != nullptr, i < 3) << i;
        }
    }
    // Kept, the same headers are indexed and linked as a batch of its own would have them.
    {
        std::lock_guard lock{cs_main};
        ChainstateManager::HeadersAcceptance batch{*m_chainman, true, nullptr, headers.size()};
        for (const CBlockHeader& header : headers) {
            ASSERT_TRUE(batch.Accept(header, GetBlockIdentity(header), nullptr, state));
        }
        batch.Keep();
    }
    std::lock_guard lock{cs_main};
    EXPECT_EQ(m_chainman->m_blockman.m_block_index.size(), before.index_size + 3);
    for (size_t i = 1; i < headers.size(); ++i) {
        const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[i]))};
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->pprev, m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[i - 1]))) << i;
        EXPECT_TRUE(m_chainman->m_blockman.m_dirty_index_entries.contains(entry) || i < 3) << i;
    }
    EXPECT_EQ(m_chainman->m_best_header, m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(headers[5])));
}

TEST_F(IntakeTest, EntriesBuiltBesideThePassAreTheEntriesAcceptanceMakes)
{
    // A batch whose headers are checked, built and indexed by several threads at once, in any order, must leave the
    // index as accepting them one by one does: the same links, heights, skips, scales, work, times and status, the
    // same best header, the same dirty list. A batch they cannot take whole (a header known already, one of a kind
    // whose identity does not settle its work, one whose work fails, one left unbuilt) must leave the index as it
    // was, for the usual acceptance to judge.
    struct Entry {
        int height;
        std::optional<uint256> prev;
        std::optional<uint256> skip;
        arith_uint256 work;
        arith_uint256 scale;
        uint32_t max_time;
        uint32_t status;
        bool dirty;
        bool operator==(const Entry&) const = default;
    };
    const auto entries_of{[&](const std::vector<CBlockHeader>& headers) {
        std::lock_guard lock{cs_main};
        std::vector<std::optional<Entry>> found;
        for (const CBlockHeader& header : headers) {
            const CBlockIndex* e{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(header))};
            if (!e) {
                found.emplace_back();
                continue;
            }
            EXPECT_EQ(e->pskip, e->pprev ? e->pprev->GetAncestor(CBlockIndex::SkipHeight(e->nHeight)) : nullptr);
            const auto hash_of{[](const CBlockIndex* p) {
                return p ? std::optional<uint256>{p->GetBlockHash()} : std::nullopt;
            }};
            found.push_back(Entry{e->nHeight, hash_of(e->pprev), hash_of(e->pskip), e->nChainWork, e->m_work_scale,
                                  e->nMaxTimeSoFar, e->nStatus, m_chainman->m_blockman.m_dirty_index_entries.contains(e)});
        }
        return found;
    }};
    const auto snapshot{[&] { return SnapshotIndex(); }};
    struct Case {
        std::string name;
        size_t known;      // headers indexed before the batch
        size_t unbuilt;    // a header whose Build is never called (SIZE_MAX: none)
        size_t bad_work;   // a header whose proof of work fails (SIZE_MAX: none)
        size_t other_kind; // a header of a kind whose work its identity does not settle (SIZE_MAX: none)
        bool accepted;
    };
    const Consensus::Params& consensus{m_params->GetConsensus()};
    for (const Case& c : std::vector<Case>{
             {"all new", 0, SIZE_MAX, SIZE_MAX, SIZE_MAX, true},
             {"known first", 3, SIZE_MAX, SIZE_MAX, SIZE_MAX, false},
             {"one not built", 0, 5, SIZE_MAX, SIZE_MAX, false},
             {"one of another kind", 0, SIZE_MAX, SIZE_MAX, 6, false},
             {"bad work", 0, SIZE_MAX, 9, SIZE_MAX, false},
             {"bad work in the first", 0, SIZE_MAX, 0, SIZE_MAX, false},
         }) {
        SCOPED_TRACE(c.name);
        regtest_chain::BlockSpec spec;
        spec.kind = 0;
        const auto parent_block{m_builder.Build(TipHash(), spec)};
        std::vector<CBlockHeader> headers;
        for (uint256 prev{GetBlockIdentity(*parent_block)}; headers.size() < 40;) {
            spec.kind = headers.size() == c.other_kind ? 2 : uint8_t(headers.size() % 2);
            headers.push_back(Header(m_builder.Build(prev, spec)));
            prev = GetBlockIdentity(headers.back());
        }
        if (c.bad_work < headers.size()) {
            do {
                ++headers[c.bad_work].nNonce;
            } while (CheckProofOfWork(headers[c.bad_work], consensus));
        }
        std::vector<uint256> identities;
        for (const CBlockHeader& header : headers) identities.push_back(GetBlockIdentity(header));
        BlockValidationState state;
        const CBlockHeader parent_header{Header(parent_block)};
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders({&parent_header, 1}, true, state));
        if (c.known) {
            ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(std::span{headers}.first(c.known), true, state));
        }

        // One by one, then taken back.
        std::vector<std::optional<Entry>> expected;
        const CBlockIndex* expected_best{nullptr};
        const IndexSnapshot before{snapshot()};
        {
            std::lock_guard lock{cs_main};
            ChainstateManager::HeadersAcceptance batch{*m_chainman, true, nullptr, headers.size()};
            for (size_t i = 0; i < headers.size(); ++i) {
                if (!batch.Accept(headers[i], identities[i], nullptr, state)) break;
            }
            expected = entries_of(headers);
            expected_best = m_chainman->m_best_header;
            batch.TakeBack();
        }
        ASSERT_EQ(snapshot(), before);

        // Built beside: four threads, each taking every fourth header from the last one down.
        bool accepted{false};
        {
            std::lock_guard lock{cs_main};
            CBlockIndex* parent{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(parent_header))};
            std::vector<uint256> next_scales;
            ASSERT_TRUE(HeadersFollowWorkRule(std::span<const CBlockHeader>{headers}, parent, consensus, &next_scales));
            ChainstateManager::HeadersBuiltBeside built{*m_chainman, headers};
            ChainstateManager::HeadersAcceptance batch{*m_chainman, true, parent, headers.size()};
            ASSERT_TRUE(built.Open(parent, next_scales));
            std::vector<std::thread> builders;
            for (size_t t = 0; t < 4; ++t) {
                builders.emplace_back([&, t] {
                    for (size_t i = headers.size(); i-- > 0;) {
                        if (i % 4 == t && i != c.unbuilt) built.Build(i, identities[i]);
                    }
                });
            }
            for (std::thread& builder : builders) builder.join();
            accepted = batch.AcceptAllBuilt(built, identities);
            if (accepted) {
                EXPECT_EQ(batch.Accepted(), headers.size());
                EXPECT_TRUE(batch.LastIndexedNow());
                batch.Keep();
            }
        }
        EXPECT_EQ(accepted, c.accepted);
        if (accepted) {
            EXPECT_EQ(entries_of(headers), expected);
            EXPECT_EQ(snapshot().best, expected_best);
            EXPECT_EQ(snapshot().index_size, before.index_size + headers.size());
        } else {
            EXPECT_EQ(snapshot(), before);
            for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(Lookup(identities[i]) != nullptr, i < c.known) << i;
        }
        // The next case starts from the tip: the blocks of this one stay as headers only.
    }
}
