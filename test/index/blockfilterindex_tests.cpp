/*
 * Checks the block filter index against a regtest chain, from catch-up and reorganisations to
 * damaged records, reopening and the registry. Blocks go into a real chainstate, an index opened
 * on the same node reads them, and its answers are compared with filters rebuilt from the stored
 * block and undo data. Tests that need heights or records which mining does not supply write them
 * with StoreFilter into an index that was initialised but not synced. Order matters throughout: an
 * index is stopped before the chain moves if it must miss the change, and it is destroyed before
 * another opens the same database.
 */
#include <index/index_fixture.h>

#include <blockfilter.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <hash.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace index_test {
namespace {

using regtest_chain::SpendingChain;

// 16777216 bytes. A record may end exactly at this offset but may not reach past it.
constexpr uint64_t FILE_LIMIT{0x1000000};

// Owns the index under test and rebuilds the expected filters without asking that index. Tests
// reach the node, the chain builder and the captured log through the base fixture.
class BlockFilterIndexTest : public IndexTest
{
protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        MakeChainstate();
    }

    // The indexes work on the node of the base fixture, so they go first. The registry is global
    // to the process: an index left in it by one test would otherwise still be there for the next
    // one.
    void TearDown() override
    {
        m_basic.reset();
        m_other.reset();
        DestroyAllFilterIndexes();
        IndexTest::TearDown();
    }

    // Destroys the index made before and opens one on the same data directory, so a second call
    // with the same type is a reopening that finds what the first one left on disk. References
    // returned earlier are dead afterwards. No initialisation or sync happens here.
    TestBlockFilterIndex& MakeIndex(BlockFilterType type = BlockFilterType::Basic)
    {
        // Assigning alone would construct the new index while the old one still held the database
        // open.
        m_basic.reset();
        m_basic = std::make_unique<TestBlockFilterIndex>(interfaces::MakeChain(m_node), type, 1 << 20);
        return *m_basic;
    }

    //! An index whose records the test writes itself: new, initialised, with no thread.
    TestBlockFilterIndex& MakeBareIndex()
    {
        TestBlockFilterIndex& index{MakeIndex()};
        // No best block is passed, so the index starts from nothing and its first record belongs
        // at the start of file 0.
        EXPECT_TRUE(index.CustomInit(std::nullopt));
        return index;
    }

    //! The filter a block of the active chain must have, built from its stored block and undo data.
    BlockFilter Expected(BlockFilterType type, const CBlockIndex& entry)
    {
        CBlock block;
        CBlockUndo undo;
        EXPECT_EQ(m_node.chainman->m_blockman.ReadBlockAtIndex(block, entry), node::ReadBackResult{});
        // The genesis block spends nothing and has no undo data to read; its filter is built with
        // the empty undo.
        if (entry.nHeight > 0) {
            EXPECT_TRUE(m_node.chainman->m_blockman.ReadBlockUndo(undo, entry));
        }
        return BlockFilter::FromBlock(type, block, undo);
    }

    // Copies the chain under cs_main so that callers can walk it without the lock. The position in
    // the vector is the height, which callers rely on when they index it.
    std::vector<const CBlockIndex*> ActiveChain()
    {
        std::lock_guard lock{cs_main};
        std::vector<const CBlockIndex*> chain;
        for (int h = 0; h <= m_node.chainman->ActiveChain().Height(); ++h) {
            chain.push_back(m_node.chainman->ActiveChain().AtHeight(h));
        }
        return chain;
    }

    //! Filters, headers and the range of the index agree with filters built afresh for every block of the chain.
    void ExpectServesTheChain(BlockFilterIndex& index)
    {
        const auto chain{ActiveChain()};
        uint256 header;
        std::vector<BlockFilter> range;
        // Both ends of a range are included: a tip at height 110 gives 111 filters, as many as the
        // chain has entries.
        ASSERT_TRUE(index.FindFilterRange(0, chain.back(), range));
        ASSERT_EQ(range.size(), chain.size());
        std::vector<uint256> hashes;
        ASSERT_TRUE(index.FindFilterHashRange(0, chain.back(), hashes));
        for (const CBlockIndex* entry : chain) {
            SCOPED_TRACE(entry->nHeight);
            const BlockFilter expected{Expected(index.GetFilterType(), *entry)};
            // Headers chain, so this must run in height order from genesis without skipping a
            // block. The value starts as zero, becomes the header of height 0, and then feeds the
            // header of height 1; one wrong filter would spoil the headers after it.
            header = expected.HeaderAfter(header);
            BlockFilter found;
            ASSERT_TRUE(index.FindFilter(entry, found));
            EXPECT_EQ(found.GetBlockHash(), entry->GetBlockHash());
            EXPECT_EQ(found.GetEncodedFilter(), expected.GetEncodedFilter());
            EXPECT_EQ(range[size_t(entry->nHeight)].GetEncodedFilter(), expected.GetEncodedFilter());
            EXPECT_EQ(range[size_t(entry->nHeight)].GetBlockHash(), entry->GetBlockHash());
            EXPECT_EQ(hashes[size_t(entry->nHeight)], expected.FilterHash());
            uint256 found_header;
            ASSERT_TRUE(index.FindFilterHeader(entry, found_header));
            EXPECT_EQ(found_header, header);
        }
    }

    // Makes a filter with a chosen block hash and size but no real content. The first byte is the
    // element count, zero; further bytes are mere padding, which a decode check would reject, so
    // it is skipped. The size must be at least 1 because the first byte is written
    // unconditionally.
    static BlockFilter Fake(const uint256& block_hash, size_t encoded_size = 1, unsigned char fill = 0)
    {
        std::vector<unsigned char> encoded(encoded_size, fill);
        encoded[0] = 0x00;
        return BlockFilter::FromEncoded(BlockFilterType::Basic, block_hash, encoded, /*skip_decode_check=*/true);
    }

    // Makes a block index entry that belongs to no chain, enough for lookups by height and hash.
    // It keeps a pointer to the caller's hash, so that hash must outlive the entry and must not
    // move; a temporary would leave it dangling. It has no predecessor, so it cannot serve for
    // walks to ancestors.
    static CBlockIndex Standalone(const uint256& hash, int height)
    {
        CBlockIndex entry;
        entry.phashBlock = &hash;
        entry.nHeight = height;
        return entry;
    }

    uint64_t FileSize(BlockFilterType type, int file)
    {
        // "fltr00000.dat" takes 13 characters and the terminator, which leaves room for file
        // numbers of up to seven digits.
        char name[16];
        std::snprintf(name, sizeof(name), "fltr%05d.dat", file);
        return fs::file_size(NetDir() / "indexes" / "blockfilter" / BlockFilterTypeToName(type) / name);
    }

    SpendingChain m_spending{m_builder};
    // Holds the index made last, whatever its type: after MakeIndex(BlockFilterType::V0) it is the
    // V0 index.
    std::unique_ptr<TestBlockFilterIndex> m_basic;
    std::unique_ptr<TestBlockFilterIndex> m_other;
};

TEST_F(BlockFilterIndexTest, CatchUpAndFollowServeEveryWorkKindUnderItsIdentity)
{
    // Blocks of all four work kinds take turns, with spends from height 101 and ML-DSA outputs at 110.
    for (const auto& block : m_spending.Extend(TipHash(), 106)) ASSERT_TRUE(Process(block));
    // The chain grows between the two rounds. Basic catches up to height 106 and follows 107 to
    // 110; V0 catches up to 110 and follows 111 to 114. The ML-DSA outputs at 110 are thus met
    // once while following and once while catching up.
    for (const BlockFilterType type : {BlockFilterType::Basic, BlockFilterType::V0}) {
        SCOPED_TRACE(BlockFilterTypeToName(type));
        TestBlockFilterIndex& index{MakeIndex(type)};
        SyncIndex(index);
        ExpectServesTheChain(index);
        for (const auto& block : m_spending.Extend(TipHash(), 4)) ASSERT_TRUE(Process(block));
        // The new blocks reach the index asynchronously; comparing without this wait could find
        // the last ones not yet written.
        ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
        ExpectServesTheChain(index);
        index.StopSync();
    }
    // The genesis record comes first in the first file; its header chains from 32 zero bytes.
    DBVal genesis;
    // The loop ended with V0, so this reads the genesis record of the V0 index.
    ASSERT_TRUE(LookupEntry(m_basic->IndexDatabase(), ActiveChain().front(), genesis));
    EXPECT_EQ(genesis.pos, (FlatFilePos{0, 0}));
    EXPECT_EQ(genesis.header, Hash(genesis.hash, uint256{}));
}

// The common chain ends at height 3. The left branch holds heights 4 and 5, the right one 4, 5 and
// 6, so the right one wins and the left one must be rewound.
TEST_F(BlockFilterIndexTest, RewoundBlocksStayReadableBesideTheirReplacements)
{
    Mine(3);
    const uint256 fork{TipHash()};
    const auto left{Mine(2)};
    TestBlockFilterIndex& index{MakeIndex()};
    SyncIndex(index);
    // Stopped on the left tip, the index sees nothing of the reorganisation. The second SyncIndex
    // has to find the fork and step back by itself.
    index.StopSync();
    const CBlockIndex* left_tip{Entry(GetBlockIdentity(*left[1]))};
    DBVal left_record;
    // Taken while the block is still on the active chain, as the reference for the position and
    // header checks after the rewind.
    ASSERT_TRUE(LookupEntry(index.IndexDatabase(), left_tip, left_record));

    for (const auto& block : m_builder.Extend(fork, 3)) ASSERT_TRUE(Process(block));
    SyncIndex(index);
    ExpectServesTheChain(index);

    // The new block at height 5 was appended after the old one; both are found by their entries.
    DBVal right_record;
    ASSERT_TRUE(LookupEntry(index.IndexDatabase(), ActiveChain()[5], right_record));
    EXPECT_GT(right_record.pos.nPos, left_record.pos.nPos);
    const CBlockIndex* left_first{Entry(GetBlockIdentity(*left[0]))};
    BlockFilter found;
    ASSERT_TRUE(index.FindFilter(left_first, found));
    EXPECT_EQ(found.GetEncodedFilter(), Expected(BlockFilterType::Basic, *left_first).GetEncodedFilter());

    // A range ending on the left branch: its own filters above the fork, the common chain's below.
    std::vector<BlockFilter> range;
    // Heights 2 to 5 make four filters. Heights 2 and 3 are shared with the active chain; 4 and 5
    // must come from the left branch although other blocks now hold those heights.
    ASSERT_TRUE(index.FindFilterRange(2, left_tip, range));
    ASSERT_EQ(range.size(), 4u);
    const std::vector<uint256> expected{ActiveChain()[2]->GetBlockHash(), fork, left_first->GetBlockHash(),
                                        left_tip->GetBlockHash()};
    for (size_t i = 0; i < range.size(); ++i) EXPECT_EQ(range[i].GetBlockHash(), expected[i]) << i;
    uint256 header;
    ASSERT_TRUE(index.FindFilterHeader(left_tip, header));
    // Being rewound must not change a block's header, since clients may have chained from it.
    EXPECT_EQ(header, left_record.header);
}

TEST_F(BlockFilterIndexTest, RecordEndingAtTheFileLimitStaysAndOneByteMoreStartsTheNextFile)
{
    TestBlockFilterIndex& index{MakeBareIndex()};
    const BlockFilter filter{Fake(Filled(1), 100, 0xab)};
    // A record is the block hash, a length prefix and the encoded filter. The prefix takes one
    // byte because 100 is below 253, which gives 133 bytes.
    const uint64_t size{32 + 1 + 100};
    struct Case {
        uint64_t start;
        FlatFilePos written_at;
    };
    // Starting at 16777083, the record ends at 16777216, exactly the limit, and stays in file 0.
    // Starting one byte later it would end at 16777217, so it goes to the start of file 1.
    const std::vector<Case> cases{
        {FILE_LIMIT - size, FlatFilePos{0, FILE_LIMIT - size}},
        {FILE_LIMIT - size + 1, FlatFilePos{1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        FlatFilePos pos{0, c.start};
        // The position is both input and output: it names where the writer would like to start and
        // comes back as the place where the record was put.
        ASSERT_EQ(index.WriteFilterToDisk(pos, filter), size);
        EXPECT_EQ(pos, c.written_at);
        BlockFilter read;
        ASSERT_TRUE(index.ReadFilterFromDisk(pos, filter.FilterHash(), read));
        EXPECT_EQ(read.GetEncodedFilter(), filter.GetEncodedFilter());
        EXPECT_EQ(read.GetBlockHash(), Filled(1));
    }
    // Leaving file 0, the writer cut it where the record would have begun.
    EXPECT_EQ(FileSize(BlockFilterType::Basic, 0), FILE_LIMIT - size + 1);

}

TEST_F(BlockFilterIndexTest, DamagedOrMissingRecordsAreRefused)
{
    TestBlockFilterIndex& index{MakeBareIndex()};
    const BlockFilter filter{Fake(Filled(3), 20, 0x55)};
    FlatFilePos pos{0, 0};
    ASSERT_GT(index.WriteFilterToDisk(pos, filter), 0u);
    BlockFilter read;
    // The record itself is intact; only the expected hash is wrong. The caller passes the hash
    // held in the database, so a mismatch means that file and database disagree.
    EXPECT_FALSE(index.ReadFilterFromDisk(pos, Filled(9), read));
    // LineIndex gives the place of a logged line containing the text, or -1 if there is none.
    EXPECT_GE(LineIndex("Checksum mismatch in filter decode.\n"), 0);
    // File 7 was never written, so this fails at opening, before any bytes are read.
    EXPECT_FALSE(index.ReadFilterFromDisk(FlatFilePos{7, 0}, filter.FilterHash(), read));
    // A position past the end of the file reads nothing whole.
    EXPECT_FALSE(index.ReadFilterFromDisk(FlatFilePos{0, 5000000}, filter.FilterHash(), read));
    EXPECT_GE(LineIndex("ReadFilterFromDisk: Failed to deserialize block filter from disk: "), 0);
}

// Heights divisible by 1000 are checkpoints. Heights 1000 and 1001 lie on both sides of that rule
// and get the same treatment, so a difference in the answers can come only from the cache.
TEST_F(BlockFilterIndexTest, CheckpointHeadersAreCachedByBlockHash)
{
    TestBlockFilterIndex& index{MakeBareIndex()};
    const uint256 hash1000{Filled(10)}, hash1001{Filled(11)};
    const CBlockIndex at1000{Standalone(hash1000, 1000)}, at1001{Standalone(hash1001, 1001)};
    ASSERT_TRUE(index.StoreFilter(Fake(hash1000), 1000, Filled(0xa0)));
    ASSERT_TRUE(index.StoreFilter(Fake(hash1001), 1001, Filled(0xa1)));
    uint256 header;
    // These reads fill the cache. Without them the rewritten record of height 1000 would be read
    // from the database and the test would prove nothing.
    ASSERT_TRUE(index.FindFilterHeader(&at1000, header));
    ASSERT_TRUE(index.FindFilterHeader(&at1001, header));

    // Rewritten records: the checkpoint answers from the cache, the height above it from the database.
    ASSERT_TRUE(index.StoreFilter(Fake(hash1000), 1000, Filled(0xb0)));
    ASSERT_TRUE(index.StoreFilter(Fake(hash1001), 1001, Filled(0xb1)));
    ASSERT_TRUE(index.FindFilterHeader(&at1000, header));
    EXPECT_EQ(header, Filled(0xa0));
    ASSERT_TRUE(index.FindFilterHeader(&at1001, header));
    EXPECT_EQ(header, Filled(0xb1));
}

// Stores and reads checkpoints at heights 0, 1000 and so on up to 2000000. The first 2000 fill the
// cache and the last one finds it full; it must still be answered, from the database.
TEST_F(BlockFilterIndexTest, CheckpointCacheStopsGrowingAtTwoThousandEntries)
{
    TestBlockFilterIndex& index{MakeBareIndex()};
    // Sized in advance because the entries point into this vector; growing it would move the
    // hashes under them.
    std::vector<uint256> hashes(2001);
    for (int i = 0; i <= 2000; ++i) {
        hashes[size_t(i)] = Filled(uint8_t(i));
        // Filled takes a single byte and would repeat after 256 hashes. The high part of i goes
        // into the second byte to keep them distinct: 2000 is 0x7d0, so the last hash starts with
        // d0 07.
        hashes[size_t(i)].data()[1] = uint8_t(i >> 8);
        ASSERT_TRUE(index.StoreFilter(Fake(hashes[size_t(i)]), uint32_t(i * 1000), Filled(1)));
        const CBlockIndex entry{Standalone(hashes[size_t(i)], i * 1000)};
        uint256 header;
        // The lookup, not the store, puts a header into the cache, so it has to happen in the
        // loop.
        ASSERT_TRUE(index.FindFilterHeader(&entry, header));
    }
    // The 2001st checkpoint was not cached: its rewritten record is answered; the first one's is not.
    ASSERT_TRUE(index.StoreFilter(Fake(hashes[2000]), 2000000, Filled(2)));
    ASSERT_TRUE(index.StoreFilter(Fake(hashes[0]), 0, Filled(2)));
    // New entry objects with the same hashes: the cache finds headers by block hash, not by the
    // address of the entry.
    const CBlockIndex last{Standalone(hashes[2000], 2000000)}, first{Standalone(hashes[0], 0)};
    uint256 header;
    ASSERT_TRUE(index.FindFilterHeader(&last, header));
    EXPECT_EQ(header, Filled(2));
    ASSERT_TRUE(index.FindFilterHeader(&first, header));
    EXPECT_EQ(header, Filled(1));
}

TEST_F(BlockFilterIndexTest, RangesAreCheckedAndUnindexedBlocksFailQuietly)
{
    Mine(4);
    TestBlockFilterIndex& index{MakeIndex()};
    SyncIndex(index);
    const auto chain{ActiveChain()};
    struct Case {
        int start;
        size_t records; // 0: refused
        std::string line;
    };
    // The tip is at height 4 and the end is included, so starting at 4 gives one record and
    // starting at 0 gives five. A start of 5 or -1 is refused with its own line and leaves the
    // result empty.
    const std::vector<Case> cases{
        {4, 1, ""},
        {0, 5, ""},
        {5, 0, "LookupRange: start height (5) is greater than stop height (4)\n"},
        {-1, 0, "LookupRange: start height (-1) is negative\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        std::vector<DBVal> records;
        EXPECT_EQ(LookupRange(index.IndexDatabase(), index.GetName(), c.start, chain.back(), records),
                  c.records > 0);
        EXPECT_EQ(records.size(), c.records);
        if (!c.line.empty()) {
            EXPECT_GE(LineIndex(c.line), 0);
        }
    }
    // Stopped here so that the next block stays unknown to the index.
    index.StopSync();

    // A block above the index's best block: no height record, no line.
    Mine(1);
    // Counted after mining, which may log lines of its own.
    const size_t lines_before{Lines().size()};
    const CBlockIndex* above{Entry(TipHash())};
    BlockFilter filter;
    uint256 header;
    // Filled in advance so that a failed call which cleared or extended the result would show.
    std::vector<uint256> hashes{Filled(1)};
    EXPECT_FALSE(index.FindFilter(above, filter));
    EXPECT_FALSE(index.FindFilterHeader(above, header));
    EXPECT_FALSE(index.FindFilterHashRange(0, above, hashes));
    EXPECT_EQ(hashes, std::vector<uint256>{Filled(1)}) << "left as it was";
    EXPECT_EQ(Lines().size(), lines_before);
}

TEST_F(BlockFilterIndexTest, BestBlockRecordOfAnotherBlockIsErasedAndTheIndexBuiltAgain)
{
    Mine(2);
    TestBlockFilterIndex& index{MakeIndex()};
    SyncIndex(index);
    index.StopSync();
    // The height record of the best block now names another block.
    ASSERT_TRUE(index.StoreFilter(Fake(Filled(7)), 2, Filled(8)));
    m_basic.reset();
    TestBlockFilterIndex& reopened{MakeIndex()};
    SyncIndex(reopened);
    // The three messages are compared by position as well: first the mismatch, then the warning
    // about the last header, then the decision to rebuild.
    const long unexpected{LineIndex("ReadFilterHeader: previous block header belongs to unexpected block " +
                                    Filled(7).ToString() + "; expected " + TipHash().ToString())};
    EXPECT_GE(unexpected, 0);
    const long corrupted{LineIndex("Cannot read last block filter header; index may be corrupted\n")};
    EXPECT_GT(corrupted, unexpected);
    EXPECT_GT(LineIndex("basic block filter index: stored state cannot be reconciled with the block index; "
                        "rebuilding"),
              corrupted);
    ExpectServesTheChain(reopened);
}

// The left branch covers heights 4 to 6 and the right one 4 to 7. The left one then grows to 8 and
// wins again. After each switch the index is destroyed and reopened, and filters of the losing
// branch must still be readable from the files.
TEST_F(BlockFilterIndexTest, KilledAfterStepsBackResumesWithEveryFilterIntact)
{
    Mine(3);
    const uint256 fork{TipHash()};
    const auto left{Mine(3)};
    TestBlockFilterIndex& index{MakeIndex()};
    SyncIndex(index);
    // The return type is spelled out because a plain lambda would return the index by value. After
    // a call, the references to earlier indexes, including index above, are dead; use the one
    // returned.
    const auto reopen_after_kill{[this]() -> TestBlockFilterIndex& {
        // Destroyed without another commit, as a kill leaves it.
        TestBlockFilterIndex& reopened{MakeIndex()};
        SyncIndex(reopened);
        // A rebuild would also end with correct filters for the active chain, so its absence has
        // to be checked separately.
        EXPECT_EQ(LineIndex("rebuilding"), -1);
        ExpectServesTheChain(reopened);
        return reopened;
    }};
    const auto expect_reads{[this](const BlockFilterIndex& index, const std::vector<iface_test::BlockPtr>& blocks) {
        for (const iface_test::BlockPtr& block : blocks) {
            const CBlockIndex* entry{Entry(GetBlockIdentity(*block))};
            BlockFilter found;
            ASSERT_TRUE(index.FindFilter(entry, found)) << entry->nHeight;
            EXPECT_EQ(found.GetEncodedFilter(), Expected(BlockFilterType::Basic, *entry).GetEncodedFilter());
        }
    }};

    // A longer branch: the index steps back over the heights it held, then appends the branch at them.
    const auto right{m_builder.Extend(fork, 4)};
    for (const auto& block : right) ASSERT_TRUE(Process(block));
    // The index follows through queued events; they must be handled before its best block can be
    // compared with the tip.
    DrainEvents();
    ASSERT_EQ(index.Summary().best_block_hash, TipHash());
    expect_reads(reopen_after_kill(), left);

    // The first branch grows longer and comes back: its blocks are appended once more, after the second's.
    for (const auto& block : m_builder.Extend(GetBlockIdentity(*left.back()), 2)) ASSERT_TRUE(Process(block));
    DrainEvents();
    BlockFilterIndex& resumed{reopen_after_kill()};
    // The right branch has now left the chain in its turn, so its blocks are reached by hash and
    // not by height.
    expect_reads(resumed, right);
    // Filters written from the committed position on leave those of both branches as they were.
    Mine(3);
    ASSERT_TRUE(resumed.BlockUntilSyncedToCurrentChain());
    ExpectServesTheChain(resumed);
    expect_reads(resumed, right);
}

TEST_F(BlockFilterIndexTest, HeightRecordsAboveTheCommittedBestBlockAreDroppedOnOpening)
{
    Mine(2);
    TestBlockFilterIndex& index{MakeIndex()};
    SyncIndex(index);
    index.StopSync();
    // Appended after the last commit: its filter bytes lie where the next filter goes.
    const uint256 unknown{Filled(7)};
    ASSERT_TRUE(index.StoreFilter(Fake(unknown), 3, Filled(8)));
    const CBlockIndex above{Standalone(unknown, 3)};
    DBVal record;
    // Proves that the record exists before reopening, so that its absence afterwards is the work
    // of Initialize.
    ASSERT_TRUE(LookupEntry(index.IndexDatabase(), &above, record));
    TestBlockFilterIndex& reopened{MakeIndex()};
    // Only Initialize runs here, without a sync, so nothing but the opening itself can have
    // removed the record.
    ASSERT_TRUE(reopened.Initialize());
    EXPECT_FALSE(LookupEntry(reopened.IndexDatabase(), &above, record));
    EXPECT_EQ(LineIndex("rebuilding"), -1);
}

TEST_F(BlockFilterIndexTest, NameAndDisableHintFollowTheType)
{
    TestBlockFilterIndex& index{MakeIndex(BlockFilterType::V0)};
    EXPECT_EQ(index.GetName(), "v0 block filter index");
    EXPECT_EQ(index.DisableOptionHint().untranslated, "remove \"v0\" from -blockfilterindex");
    // Constructing the index is enough to create its directories; this test never initialises it.
    EXPECT_TRUE(fs::is_directory(NetDir() / "indexes" / "blockfilter" / "v0" / "db"));
    // The value 1 is no known filter type, and the constructor refuses it before an index can
    // exist under it.
    EXPECT_THROW(TestBlockFilterIndex(interfaces::MakeChain(m_node), BlockFilterType{1}, 0), std::invalid_argument);
}

TEST_F(BlockFilterIndexTest, RegistryHoldsOneIndexPerType)
{
    const auto make_chain{[this] { return interfaces::MakeChain(m_node); }};
    // V0 is registered before Basic, yet the names below come with basic first: the order of
    // iteration does not follow the order of creation.
    EXPECT_TRUE(CreateFilterIndex(make_chain, BlockFilterType::V0, 0));
    EXPECT_TRUE(CreateFilterIndex(make_chain, BlockFilterType::Basic, 0));
    BlockFilterIndex* basic{FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_NE(basic, nullptr);
    // A duplicate is refused with false and the registered index stays in place, so pointers to it
    // remain valid. An unknown type throws instead.
    EXPECT_FALSE(CreateFilterIndex(make_chain, BlockFilterType::Basic, 0));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), basic);
    std::vector<std::string> names;
    ForEachFilterIndex([&](BlockFilterIndex& index) { names.push_back(index.GetName()); });
    EXPECT_EQ(names, (std::vector<std::string>{"basic block filter index", "v0 block filter index"}));
    EXPECT_THROW(CreateFilterIndex(make_chain, BlockFilterType{7}, 0), std::invalid_argument);

    EXPECT_TRUE(DestroyFilterIndex(BlockFilterType::V0));
    EXPECT_FALSE(DestroyFilterIndex(BlockFilterType::V0));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::V0), nullptr);
    DestroyAllFilterIndexes();
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
}

// The answer has three states: true or false when a filter could be asked, and nullopt when there
// is no index of the type or no filter for the block. Callers must not read nullopt as "no match".
TEST_F(BlockFilterIndexTest, ChainInterfaceMatchesScriptsAgainstTheRegisteredIndex)
{
    const auto blocks{Mine(3)};
    const auto chain{interfaces::MakeChain(m_node)};
    const uint256 hash{GetBlockIdentity(*blocks[1])};
    const CScript& paid{blocks[1]->vtx[0]->vout[0].scriptPubKey};
    EXPECT_FALSE(chain->hasBlockFilterIndexOfType(BlockFilterType::Basic));
    EXPECT_EQ(chain->blockFilterMatchesAnyElement(BlockFilterType::Basic, hash, {{paid.begin(), paid.end()}}),
              std::nullopt);

    ASSERT_TRUE(CreateFilterIndex([this] { return interfaces::MakeChain(m_node); }, BlockFilterType::Basic, 0));
    SyncIndex(*FindBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_TRUE(chain->hasBlockFilterIndexOfType(BlockFilterType::Basic));
    EXPECT_FALSE(chain->hasBlockFilterIndexOfType(BlockFilterType::V0));
    // A script of 22 bytes, a zero and a push of 20 bytes, which the block does not pay to.
    const std::vector<unsigned char> other{0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20};
    struct Case {
        BlockFilterType type;
        uint256 block;
        interfaces::BlockFilterElements elements;
        std::optional<bool> match;
    };
    // One matching element among several is enough for true, and an empty set matches nothing. The
    // unknown block and the V0 type, for which no index is registered, both give nullopt.
    const std::vector<Case> cases{
        {BlockFilterType::Basic, hash, {{paid.begin(), paid.end()}, other}, true},
        {BlockFilterType::Basic, hash, {other}, false},
        {BlockFilterType::Basic, hash, {}, false},
        {BlockFilterType::Basic, Filled(0x42), {other}, std::nullopt},
        {BlockFilterType::V0, hash, {{paid.begin(), paid.end()}}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(chain->blockFilterMatchesAnyElement(cases[i].type, cases[i].block, cases[i].elements),
                  cases[i].match)
            << i;
    }
}

// The reservation is shared by all reservers, so while one holds it another's TryReserve returns
// false. Release is allowed only to a holder.
TEST(BlockFiltersScanReserverTest, OneScanAtATime)
{
    BlockFiltersScanReserver unreserved;
    EXPECT_THROW(
        {
            try {
                unreserved.Release();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Attempt to release unreserved BlockFiltersScanReserver");
                // Thrown again so that EXPECT_THROW can check the type after the message has been
                // compared.
                throw;
            }
        },
        std::runtime_error);
    BlockFiltersScanReserver second;
    {
        BlockFiltersScanReserver first;
        ASSERT_TRUE(first.TryReserve());
        EXPECT_FALSE(second.TryReserve());
        first.Release();
        EXPECT_TRUE(second.TryReserve());
        second.Release();
        // Reserved again and deliberately not released, so that leaving the scope has something to
        // give back.
        ASSERT_TRUE(first.TryReserve());
    } // the destructor gives it back
    EXPECT_TRUE(second.TryReserve());
    second.Release();
}

} // namespace
} // namespace index_test
