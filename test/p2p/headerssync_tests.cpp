/*
 * Drives the two-pass headers sync: presync adds up a peer's claimed work and stores sparse
 * commitments, then redownload fetches the same headers again, checks them against those
 * commitments and releases them. The fixture mines a short regtest chain once for the suite;
 * MadeUpChain extends its pattern to any length, WorkOf sets the work a sync must reach, and Feed
 * delivers headers in messages. A test usually feeds one chain twice to the same state object,
 * altering the second serving where a refusal is expected. The bit queue is tested on its own at
 * the end.
 */
#include <headerssync.h>

#include <chain.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/time.h>
#include <versionbits.h>

#include <util/logging_test_util.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace {

using SyncHeaders = std::vector<CBlockHeader>;

//! A regtest chain start (genesis) and header chains of all four work kinds built on it: the first blocks are real
//! (mined by the regtest chain builder), longer chains repeat their bits with made-up contents.
class HeadersSyncTest : public GlobalLogger
{
protected:
    // Feed marks a part of exactly this many headers as a full message and a shorter last part as
    // an incomplete one.
    static constexpr size_t BATCH = 2000;

    // The chain is shared by all tests of the suite, as its blocks are mined. Tests must treat it
    // as read-only and change copies instead.
    static inline std::unique_ptr<const CChainParams> s_params;
    static inline std::unique_ptr<regtest_chain::ChainBuilder> s_builder;
    static inline std::vector<std::shared_ptr<const CBlock>> s_real;
    // The difficulty bits for each height modulo 4, which is also the work kind that MadeUpChain
    // gives a height.
    static inline std::array<uint32_t, 4> s_bits{};

    static void SetUpTestSuite()
    {
        s_params = CChainParams::CreateRegtest({});
        s_builder = std::make_unique<regtest_chain::ChainBuilder>(*s_params);
        s_real = s_builder->Extend(s_builder->GenesisHash(), 24);
        // Later blocks overwrite earlier ones, so of the 24 blocks heights 21 to 24 leave their
        // bits here.
        for (const auto& block : s_real) s_bits[size_t(block->committed_height % 4)] = block->nBits;
    }
    static void TearDownTestSuite()
    {
        s_real.clear();
        // The builder goes before the parameters it was constructed from.
        s_builder.reset();
        s_params.reset();
    }

    void SetUp() override
    {
        GlobalLogger::SetUp();
        // The tests look for the sync's messages in the log, so the net category has to be on
        // before a state is driven.
        m_logger.EnableCategoryFlags(VNLog::NET);
    }
    void TearDown() override
    {
        // Zero hands time back to the real clock. Without it a mocked time would carry over into
        // the next test, where the commitment limit depends on it.
        SetMockTime(0);
        GlobalLogger::TearDown();
    }

    const Consensus::Params& Consensus() const { return s_params->GetConsensus(); }
    const CBlockIndex* Start() const { return s_builder->Lookup(s_builder->GenesisHash()); }

    static SyncHeaders RealHeaders()
    {
        SyncHeaders headers;
        for (const auto& block : s_real) headers.push_back(block->GetBlockHeader());
        return headers;
    }

    //! count headers after the chain start with the kinds in turn by height; seed makes another chain.
    SyncHeaders MadeUpChain(size_t count, uint32_t seed, size_t first_fork = 0, const SyncHeaders* base = nullptr) const
    {
        SyncHeaders headers;
        uint256 prev = Start()->GetBlockHash();
        for (size_t i = 0; i < count; ++i) {
            // Up to first_fork the headers are copied from base, which must be at least that long.
            // Tracking prev through the copies makes the first new header link to the last shared
            // one.
            if (base && i < first_fork) {
                headers.push_back((*base)[i]);
                prev = GetBlockIdentity(headers.back());
                continue;
            }
            const int32_t height = int32_t(i) + 1;
            CBlockHeader h;
            h.nVersion = VERSIONBITS_TOP_BITS;
            SetHeaderWorkKind(h, uint8_t(height % 4));
            // Reusing the bits of a real block with the same height remainder keeps the claimed
            // difficulty plausible for the kind. The headers are not mined, so they suit only code
            // that takes the work from the bits.
            h.nBits = s_bits[size_t(height % 4)];
            h.nTime = Start()->nTime + 600 * uint32_t(height);
            h.committed_height = height;
            h.txcount = 1;
            // The low 16 bits of the seed and the index go into separate bytes of the merkle root,
            // so chains with different seeds differ at every height past the fork.
            h.hashMerkleRoot.data()[0] = uint8_t(seed);
            h.hashMerkleRoot.data()[1] = uint8_t(seed >> 8);
            for (int b = 0; b < 4; ++b) h.hashMerkleRoot.data()[4 + b] = uint8_t(i >> (8 * b));
            h.hashPrevBlock = prev;
            // Has to come after all fields are set, since the next header must link to the
            // identity of the finished one.
            prev = GetBlockIdentity(h);
            headers.push_back(h);
        }
        return headers;
    }

    arith_uint256 WorkOf(const SyncHeaders& headers, size_t count) const
    {
        // Starts from the work of the chain start, so the sum compares directly with a sync's
        // required work. A sync given exactly this value reaches it with header number count; one
        // more keeps it short. count must not exceed the number of headers.
        arith_uint256 work = Start()->nChainWork;
        for (size_t i = 0; i < count; ++i) work += HeaderWorkFromBits(headers[i], Consensus());
        return work;
    }

    //! Feeds headers in full batches; stops when the state asks for no more. Returns the last result and collects
    //! the released headers.
    static HeadersSyncState::ProcessingResult Feed(HeadersSyncState& sync, const SyncHeaders& headers, SyncHeaders& released,
                                                   size_t batch = BATCH)
    {
        // Returned as it stands when there are no headers to feed.
        HeadersSyncState::ProcessingResult result;
        for (size_t pos = 0; pos < headers.size(); pos += batch) {
            const SyncHeaders part(headers.begin() + pos, headers.begin() + std::min(headers.size(), pos + batch));
            // A change of phase does not stop the loop, and further batches would then run into
            // redownload. Callers feeding presync therefore put the required work at the end of
            // the chain, so that the change falls into the last batch.
            result = sync.ProcessNextHeaders(part, part.size() == batch);
            released.insert(released.end(), result.ready_headers.begin(), result.ready_headers.end());
            if (!result.succeeded || !result.more_wanted) break;
        }
        return result;
    }

    //! Presync then redownload of the same chain; the released headers must be exactly the chain.
    void ExpectReleasedWhole(const SyncHeaders& chain)
    {
        // The required work equals that of the whole chain, so each pass gets there only with the
        // last header. This also makes the short final message acceptable: an incomplete message
        // ends the sync only while work is still lacking.
        HeadersSyncState sync{1, Consensus(), Start(), WorkOf(chain, chain.size())};
        SyncHeaders released;
        auto result = Feed(sync, chain, released);
        ASSERT_TRUE(result.succeeded);
        ASSERT_TRUE(result.more_wanted);
        ASSERT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);
        EXPECT_TRUE(released.empty());
        result = Feed(sync, chain, released);
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done);
        ASSERT_EQ(released.size(), chain.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            // Compares the serialized form, then height and previous hash separately. The first
            // released header must link to the chain start and each later one to the identity of
            // the header released before it.
            ASSERT_EQ(SerializeHeaderV2(released[i]), SerializeHeaderV2(chain[i])) << i;
            EXPECT_EQ(released[i].committed_height, int32_t(i) + 1);
            EXPECT_EQ(released[i].hashPrevBlock, i == 0 ? Start()->GetBlockHash() : GetBlockIdentity(released[i - 1]));
        }
        EXPECT_TRUE(Logged("Initial headers sync complete with peer=1: releasing all at height=" +
                           std::to_string(chain.size()) + " (redownload phase)"));
    }
};

TEST_F(HeadersSyncTest, RealChainOfEveryKindIsReleasedWhole)
{
    const SyncHeaders chain = RealHeaders();
    std::array<bool, 4> kinds{};
    // Marks each kind that occurs; the comparison below fails if the real chain lacks one of the
    // four.
    for (const CBlockHeader& h : chain) kinds[size_t(*WorkKindOfHeader(h, 0))] = true;
    EXPECT_EQ(kinds, (std::array<bool, 4>{true, true, true, true}));
    ExpectReleasedWhole(chain);
}

TEST_F(HeadersSyncTest, LongChainIsHeldBackThenReleased)
{
    // Six full messages of 2000, longer than the redownload buffer, so that some headers are
    // released before the work is reached and the rest with the last message.
    const SyncHeaders chain = MadeUpChain(12000, 1);
    HeadersSyncState sync{1, Consensus(), Start(), WorkOf(chain, chain.size())};
    SyncHeaders released;
    ASSERT_TRUE(Feed(sync, chain, released).more_wanted);
    EXPECT_EQ(sync.GetPresyncHeight(), 12000);
    EXPECT_EQ(sync.GetPresyncWork(), WorkOf(chain, chain.size()));
    // One commitment falls in each period of 378 headers. 12000 headers contain 31 whole periods
    // and part of another, so 31 is the least possible count.
    EXPECT_GE(sync.CommitmentCount(), 31u);
    // Redownload: the first five batches (10,000 headers) release all but the newest 8609.
    for (size_t b = 0; b < 5; ++b) {
        const SyncHeaders part(chain.begin() + b * BATCH, chain.begin() + (b + 1) * BATCH);
        const auto result = sync.ProcessNextHeaders(part, true);
        ASSERT_TRUE(result.succeeded && result.more_wanted);
        released.insert(released.end(), result.ready_headers.begin(), result.ready_headers.end());
        // Holds between calls: whatever exceeds the limit has been handed out by the time a call
        // returns.
        EXPECT_LE(sync.BufferedHeaderCount(), REDOWNLOAD_BUFFER_LIMIT);
    }
    // 10000 - 8609 = 1391 headers, the oldest ones.
    EXPECT_EQ(released.size(), 10000 - REDOWNLOAD_BUFFER_LIMIT);
    // The last 2000 headers bring the work to the required sum, which empties the buffer: this
    // call releases the remaining 10609.
    const auto last = sync.ProcessNextHeaders(SyncHeaders(chain.begin() + 10000, chain.end()), true);
    ASSERT_TRUE(last.succeeded);
    released.insert(released.end(), last.ready_headers.begin(), last.ready_headers.end());
    ASSERT_EQ(released.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(SerializeHeaderV2(released[i]), SerializeHeaderV2(chain[i]));
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done);
    EXPECT_TRUE(sync.NextRequestLocator().empty());
}

TEST_F(HeadersSyncTest, WorkReachedInsideABatchSwitchesPhaseAndAsksForMore)
{
    const SyncHeaders chain = MadeUpChain(100, 2);
    // The required work is reached at header 60 of 100, but the message is processed to its end,
    // which is why the log names height 100.
    HeadersSyncState sync{3, Consensus(), Start(), WorkOf(chain, 60)};
    const auto result = sync.ProcessNextHeaders(chain, /*full_headers_message=*/false);
    EXPECT_TRUE(result.succeeded);
    // Although the message was incomplete, the sync goes on, because the peer has shown enough
    // work and must now send the chain again.
    EXPECT_TRUE(result.more_wanted);
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);
    EXPECT_TRUE(Logged("Initial headers sync transition with peer=3: reached sufficient work at height=100, "
                       "redownloading from height=0"));
    // The locator now starts at the chain start again.
    const std::vector<uint256> locator = sync.NextRequestLocator();
    ASSERT_EQ(locator.size(), 2u);
    EXPECT_EQ(locator[0], Start()->GetBlockHash());
    // Once the work is reached commitments are no longer checked, and everything is released.
    SyncHeaders released;
    EXPECT_TRUE(Feed(sync, chain, released).succeeded);
    EXPECT_EQ(released.size(), chain.size());
}

TEST_F(HeadersSyncTest, IncompleteMessagesEndTheSync)
{
    const SyncHeaders chain = MadeUpChain(50, 3);
    // One unit more than the chain has, so presync cannot finish by work and the short message
    // decides.
    HeadersSyncState presync{4, Consensus(), Start(), WorkOf(chain, 50) + 1};
    const auto result = presync.ProcessNextHeaders(SyncHeaders(chain.begin(), chain.begin() + 10), false);
    // Running out of headers is no fault of the peer's data: the call succeeds but wants no more,
    // unlike the refusals tested further down.
    EXPECT_TRUE(result.succeeded);
    EXPECT_FALSE(result.more_wanted);
    EXPECT_EQ(presync.GetState(), HeadersSyncState::State::Done);
    // Ending the sync clears the presync height, so the height 10 survives only in the log line.
    EXPECT_EQ(presync.GetPresyncHeight(), 0);
    EXPECT_TRUE(Logged("Initial headers sync aborted with peer=4: incomplete headers message at height=10 (presync phase)"));

    HeadersSyncState redownload{5, Consensus(), Start(), WorkOf(chain, 50)};
    // Flagged as full, although it is the work of all 50 headers that starts the redownload.
    ASSERT_TRUE(redownload.ProcessNextHeaders(chain, true).more_wanted);
    const auto second = redownload.ProcessNextHeaders(SyncHeaders(chain.begin(), chain.begin() + 10), false);
    EXPECT_TRUE(second.succeeded);
    EXPECT_FALSE(second.more_wanted);
    // The ten headers were buffered but not yet backed by enough work, so they are dropped and not
    // released.
    EXPECT_TRUE(second.ready_headers.empty());
    EXPECT_TRUE(Logged("Initial headers sync aborted with peer=5: incomplete headers message at height=10 (redownload phase)"));
    // A finished state answers nothing; empty input changes nothing.
    EXPECT_FALSE(redownload.ProcessNextHeaders(chain, true).succeeded);
    HeadersSyncState fresh{5, Consensus(), Start(), WorkOf(chain, 50)};
    // The call reports failure, yet the state stays in presync and can still be used.
    EXPECT_FALSE(fresh.ProcessNextHeaders({}, true).succeeded);
    EXPECT_EQ(fresh.GetState(), HeadersSyncState::State::Presync);
    EXPECT_EQ(fresh.NextRequestLocator().front(), Start()->GetBlockHash());
}

TEST_F(HeadersSyncTest, DifferentSecondServingFailsTheCommitments)
{
    // 24 commitment periods: a different chain escapes every commitment with probability 2^-24.
    const SyncHeaders chain = MadeUpChain(24 * COMMITMENT_PERIOD + 10, 4);
    // After ten shared headers exactly 24 * 378 = 9072 differ, so 24 commitments cover changed
    // headers wherever within a period they fall.
    const SyncHeaders other = MadeUpChain(chain.size(), 5, /*first_fork=*/10, &chain);
    HeadersSyncState sync{6, Consensus(), Start(), WorkOf(chain, chain.size())};
    SyncHeaders released;
    ASSERT_TRUE(Feed(sync, chain, released).more_wanted);
    const auto result = Feed(sync, other, released);
    EXPECT_FALSE(result.succeeded);
    // The first four batches hold 8000 headers, fewer than the buffer of 8609, so nothing is due
    // for release before the mismatch turns up.
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done);
    EXPECT_TRUE(Logged("Initial headers sync aborted with peer=6: commitment mismatch at height="));
}

TEST_F(HeadersSyncTest, RefusalsEndTheSyncWithTheirText)
{
    const SyncHeaders chain = MadeUpChain(40, 6);
    // A copy of the regtest parameters with both exemptions from difficulty rules turned off, so
    // that a jump in the bits is refused. The rows point to it, so it has to outlive them.
    Consensus::Params strict = Consensus();
    strict.fAllowMinDifficultyBlocks = false;
    strict.fNoRetargeting = false;

    struct Row {
        const char* name;
        const Consensus::Params* params;
        std::function<SyncHeaders()> presync;
        std::function<SyncHeaders()> redownload; //!< empty: the refusal comes in presync
        std::string text;
    };
    // Changes one header of a copy without linking its successors again. The refusal is expected
    // at the changed header itself, whose height is index + 1.
    auto changed = [&](size_t index, auto change) {
        SyncHeaders h = chain;
        change(h[index]);
        return h;
    };
    // A chain without its first header does not connect to the start. Presync reports this with
    // the last height it accepted, 0, and redownload with the height it expected next, 1.
    const Row rows[] = {
        {"non-continuous presync", &Consensus(), [&] { return SyncHeaders(chain.begin() + 1, chain.end()); }, nullptr,
         "non-continuous headers at height=0 (presync phase)"},
        {"non-continuous redownload", &Consensus(), [&] { return chain; },
         [&] { return SyncHeaders(chain.begin() + 1, chain.end()); }, "non-continuous headers at height=1 (redownload phase)"},
        {"difficulty transition presync", &strict,
         [&] { return changed(4, [](CBlockHeader& h) { h.nBits = 0x1d00ffff; }); }, nullptr,
         "invalid difficulty transition at height=5 (presync phase)"},
        {"wrong committed height presync", &Consensus(),
         [&] { return changed(7, [](CBlockHeader& h) { h.committed_height += 1; }); }, nullptr,
         "invalid committed height at height=8 (presync phase)"},
        // Height 9 is of kind 1, whose identity leaves out the committed height: the chain stays continuous.
        {"wrong committed height redownload", &Consensus(), [&] { return chain; },
         [&] { return changed(8, [](CBlockHeader& h) { h.committed_height = 4000; }); },
         "invalid committed height at height=9 (redownload phase)"},
    };
    for (const Row& row : rows) {
        // Without this a message left by an earlier row could satisfy the log check of this one.
        m_lines.clear();
        HeadersSyncState sync{7, *row.params, Start(), WorkOf(chain, chain.size())};
        SyncHeaders released;
        auto result = Feed(sync, row.presync(), released);
        // A row built with nullptr has an empty function, which tests false: its refusal must come
        // from the first serving. In the other rows that serving is the unchanged chain and has to
        // pass.
        if (row.redownload) {
            ASSERT_TRUE(result.succeeded && result.more_wanted) << row.name;
            result = Feed(sync, row.redownload(), released);
        }
        EXPECT_FALSE(result.succeeded) << row.name;
        EXPECT_TRUE(released.empty()) << row.name;
        EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done) << row.name;
        EXPECT_TRUE(Logged("Initial headers sync aborted with peer=7: " + row.text)) << row.name;
    }
    // The kind-1 header of the last row keeps its identity although its committed height changed.
    CBlockHeader kind1 = chain[8];
    ASSERT_EQ(WorkKindOfHeader(kind1, 0), 1);
    kind1.committed_height = 4000;
    EXPECT_EQ(GetBlockIdentity(kind1), GetBlockIdentity(chain[8]));
}

TEST_F(HeadersSyncTest, WrongCommittedHeightAddsNoWork)
{
    const SyncHeaders chain = MadeUpChain(30, 7);
    SyncHeaders bad = chain;
    bad[20].committed_height = 2;
    HeadersSyncState sync{8, Consensus(), Start(), WorkOf(chain, chain.size()) + 1};
    // The message ends with the altered header at height 21, so the sum checked below consists of
    // heights 1 to 20.
    EXPECT_FALSE(sync.ProcessNextHeaders(SyncHeaders(bad.begin(), bad.begin() + 21), true).succeeded);
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done);
    // The work of the refused header and of none after it was counted.
    EXPECT_EQ(sync.GetPresyncWork(), WorkOf(chain, 20));
}

TEST_F(HeadersSyncTest, CommitmentLimitFollowsTheClock)
{
    // 756 headers span two whole periods, so at least one commitment comes due whatever its
    // position, and a limit of zero must stop the sync.
    const SyncHeaders chain = MadeUpChain(2 * COMMITMENT_PERIOD, 8);
    const int64_t mtp = Start()->GetMedianPastTime();
    // The median time past plus the future allowance lies ahead: no commitment may be stored.
    SetMockTime(mtp - 7200);
    // The clock is set before each state is constructed. At this time the span up to now plus 7200
    // seconds is exactly zero.
    HeadersSyncState none{9, Consensus(), Start(), WorkOf(chain, chain.size()) + 1};
    EXPECT_EQ(none.CommitmentLimit(), 0u);
    EXPECT_FALSE(none.ProcessNextHeaders(chain, true).succeeded);
    EXPECT_TRUE(Logged("Initial headers sync aborted with peer=9: exceeded max commitments at height="));
    // A clock behind the chain start gives no wrapped-around limit.
    SetMockTime(mtp - 100000);
    // Here the span is -92800 seconds, which has to count as zero. Taken as unsigned it would
    // allow a huge number of commitments.
    EXPECT_EQ(HeadersSyncState(9, Consensus(), Start(), arith_uint256{1}).CommitmentLimit(), 0u);
    // 6 headers a second: 378 seconds of chain time allow 6 commitments.
    SetMockTime(mtp - 7200 + COMMITMENT_PERIOD);
    // 378 seconds at 6 headers a second are 2268 headers, and one commitment per 378 headers makes
    // 6.
    EXPECT_EQ(HeadersSyncState(9, Consensus(), Start(), arith_uint256{1}).CommitmentLimit(), 6u);
}

TEST_F(HeadersSyncTest, HeightsPastTheInt32RangeEndTheSync)
{
    // A chain start at the top of the height range, with legacy headers (no committed height) above it.
    CBlockIndex start;
    start.nBits = 0x207fffff;
    start.nTime = Start()->nTime;
    const uint256 start_hash = GetBlockIdentity(start.RebuildHeader());
    // The index entry holds only a pointer, so start_hash must live as long as start and the sync
    // that uses it.
    start.phashBlock = &start_hash;
    start.nHeight = std::numeric_limits<int32_t>::max() - 1;
    // The start already has more work than the 1 required below, so the first message is enough to
    // move on to redownload.
    start.nChainWork = arith_uint256{100};
    SyncHeaders legacy;
    uint256 prev = start_hash;
    // The three headers get heights 2147483647, 2147483648 and 2147483649. Only the first fits in
    // an int32_t, and the log names the last.
    for (int i = 0; i < 3; ++i) {
        CBlockHeader h;
        h.nVersion = 4;
        h.nBits = 0x207fffff;
        h.nNonce = uint32_t(i);
        h.hashPrevBlock = prev;
        prev = GetBlockIdentity(h);
        legacy.push_back(h);
    }
    HeadersSyncState sync{10, Consensus(), &start, arith_uint256{1}};
    ASSERT_TRUE(sync.ProcessNextHeaders(legacy, true).more_wanted);
    ASSERT_EQ(sync.GetState(), HeadersSyncState::State::Redownload);
    const auto result = sync.ProcessNextHeaders(legacy, true);
    // The message is refused as a whole: even the header whose height still fits is not released.
    EXPECT_TRUE(result.ready_headers.empty());
    EXPECT_EQ(sync.GetState(), HeadersSyncState::State::Done);
    EXPECT_TRUE(Logged("Initial headers sync aborted with peer=10: invalid height range at height=2147483649 (redownload phase)"));
}

TEST_F(HeadersSyncTest, ForgedHeaderCountCostsNoLargeAllocation)
{
    DataStream stream;
    // The stream announces 33554432 headers but carries one, so reading must fail when the bytes
    // run out.
    WriteCompactSize(stream, 33554432);
    stream << Start()->RebuildHeader();
    SyncHeaders headers;
    EXPECT_THROW(stream >> headers, std::ios_base::failure);
}

TEST(BitQueueTest, FirstInFirstOutAcrossBlocks)
{
    BitQueue queue;
    std::vector<bool> expected;
    // Three full blocks and 17 more bits make a fourth block necessary, which the allocation check
    // below counts.
    for (size_t i = 0; i < 3 * BitQueue::BLOCK_BITS + 17; ++i) {
        // A fixed, irregular pattern: repeatable from run to run, yet a queue that is off by one
        // position soon shows a wrong bit.
        const bool bit = (i * 2654435761u >> 7) & 1;
        queue.PushBack(bit);
        expected.push_back(bit);
    }
    EXPECT_EQ(queue.Size(), expected.size());
    EXPECT_EQ(queue.AllocatedBytes(), 4 * BitQueue::BLOCK_BITS / 8);
    size_t front = 0;
    // The steps add up to 65641 and range from a single bit to many thousands, so a pop may end
    // inside a block or pass beyond it.
    for (size_t step : {1u, 100u, 32767u, 32768u, 5u}) {
        queue.PopFront(step);
        front += step;
        // The cast turns the proxy that std::vector<bool> returns into a plain bool for the
        // comparison.
        ASSERT_EQ(queue.Front(), bool(expected[front])) << front;
    }
    EXPECT_EQ(queue.Size(), expected.size() - front);
    // Blocks that have been emptied are freed as the front moves on, not only once the queue is
    // empty.
    EXPECT_LE(queue.AllocatedBytes(), 3 * BitQueue::BLOCK_BITS / 8);
    queue.PopFront(queue.Size());
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.AllocatedBytes(), 0u);
    // After the last block is gone, a push has to allocate again and start at a new front.
    queue.PushBack(true);
    EXPECT_TRUE(queue.Front());
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
}

} // namespace
