// The block index database: the entry record, loading and linking the index, writing what is dirty.

#include <storage/blockstorage_test_util.h>

#include <consensus/validation.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

/** A block tree database whose index write always fails. */
class FailingBlockTreeDB : public kernel::BlockTreeDB
{
public:
    using kernel::BlockTreeDB::BlockTreeDB;
    // Counts the write attempts, so a test can tell a flush that reached the index write from one
    // that stopped earlier, for example at committing the block files.
    int calls{0};
    bool WriteIndexBatch(const std::vector<std::pair<int32_t, const CBlockFileInfo*>>&, int32_t,
                         const std::vector<const CBlockIndex*>&, const node::PruneLockMap&,
                         const std::optional<node::TakeInResumePositions>&) override
    {
        // Fails without calling the base class, so nothing of the batch reaches the database.
        ++calls;
        return false;
    }
};

// Adds what the restart tests need. They run a first manager in an inner scope, so that it and its
// database are destroyed before a second manager opens the same directory.
class BlockIndexDBTest : public BlockManagerTest
{
protected:
    /** A manager whose index database lives on disk, so that a second manager can load it. */
    std::unique_ptr<node::BlockManager> MakeDiskManager()
    {
        return std::make_unique<node::BlockManager>(m_interrupt,
                                                    MakeOptions(false, 0, /*in_memory_index=*/false));
    }

    /** Indexes genesis and n blocks on it; returns the entries from genesis up. */
    std::vector<CBlockIndex*> IndexChain(node::BlockManager& man, int n, bool with_data)
    {
        // The lock ends with this helper, so callers that go on to use the entries take cs_main
        // themselves.
        std::lock_guard lock{cs_main};
        std::vector<CBlockIndex*> chain;
        CBlockIndex* best{nullptr};
        CBlock block{Genesis()};
        for (int h = 0; h <= n; ++h) {
            // Genesis is the block on the first pass, when the chain is still empty and has no
            // last entry to build on.
            if (h > 0) block = Block(chain.back()->GetBlockHash(), h);
            // With data the block goes through StoreBlock into a block file; without it only the
            // header is indexed and the transaction count is left alone.
            CBlockIndex* entry{with_data ? StoreBlock(man, block, h, best) : man.IndexNewHeader(block, best)};
            if (with_data) {
                entry->nTx = 1;
                entry->PromoteValidity(BLOCK_VALID_TRANSACTIONS);
            }
            chain.push_back(entry);
        }
        // Each block adds work to its parent's, so the best header has to end up at the last one.
        EXPECT_EQ(best, chain.back());
        return chain;
    }
};

// Fetches a record's bytes as the serialisation wrote them. The key is the prefix byte followed by
// the 32 hash bytes, the same layout as the pair keys used elsewhere in these tests. A missing
// record is a test failure and gives an empty vector.
std::vector<uint8_t> RawValue(const CDBWrapper& db, uint8_t prefix, const uint256& hash)
{
    DataStream key;
    key << prefix << hash;
    const auto raw{db.ReadImpl(std::span{key.data(), key.size()})};
    EXPECT_TRUE(raw);
    if (!raw) return {};
    std::vector<uint8_t> bytes(raw->begin(), raw->end());
    std::span<std::byte> span{reinterpret_cast<std::byte*>(bytes.data()), bytes.size()};
    // ReadImpl returns the value as stored, still masked with the database's own key. The mask is
    // applied in place, so it works on the copy.
    GetDBObfuscation(db)(span);
    return bytes;
}

} // namespace

// The record: VarInt version 259900, height, status, tx count, file and positions where the status has them, the
// cap state, the 32-byte work scale and the header with the parent's identity and the height as committed height.
TEST_F(BlockIndexDBTest, EntryRecordLayout)
{
    auto man{MakeManager()};
    const auto chain{IndexChain(*man, 1, /*with_data=*/true)};
    std::lock_guard lock{cs_main};
    CBlockIndex* entry{chain[1]};
    // Assigning to members does not put an entry into the dirty set. These changes reach the
    // database because they come before the first flush, while the entry is still dirty from being
    // indexed. No undo file is needed: the status bit alone decides that the undo position is part
    // of the record.
    entry->nStatus |= BLOCK_HAVE_UNDO;
    entry->nBlockUndoPos = 300;
    // All eight bytes differ, so a wrong byte order shows in the comparison; the two counters
    // differ so that a swap shows too.
    entry->m_flex_state.cap = 0x0102030405060708;
    entry->m_flex_state.counters = {7, 9};
    entry->m_work_scale = 0x1234;
    ASSERT_TRUE(man->FlushBlockIndex());

    DataStream expected;
    // VarInts here put the high group first and subtract one at each continuation: 259900 becomes
    // 8e ed 3c, and the undo position 300 becomes 81 2c. The cap and the counters are fixed-width
    // integers, low byte first.
    expected << VARINT_MODE(int32_t{259900}, VarIntMode::NONNEGATIVE_SIGNED)
             << VARINT_MODE(int32_t{1}, VarIntMode::NONNEGATIVE_SIGNED) << VARINT(entry->nStatus)
             << VARINT(uint32_t{1}) << VARINT_MODE(int32_t{0}, VarIntMode::NONNEGATIVE_SIGNED)
             << VARINT(entry->nBlockDataPos) << VARINT(uint64_t{300}) << uint64_t{0x0102030405060708} << uint32_t{7}
             << uint32_t{9};
    uint256 scale;
    // The scale is stored low byte first: 0x1234 gives 34 12 and then thirty zero bytes.
    scale.data()[0] = 0x34;
    scale.data()[1] = 0x12;
    CBlockHeader header{entry->RebuildHeader()};
    header.committed_height = 1;
    expected << scale << header;
    // The expected bytes come from RebuildHeader themselves, so a wrong parent there could go
    // unnoticed in the comparison below; this checks it against genesis directly.
    EXPECT_EQ(header.hashPrevBlock, GetBlockIdentity(Genesis()));

    const auto raw{RawValue(man->m_index_db->Wrapper(), 'b', entry->GetBlockHash())};
    const auto* p{reinterpret_cast<const uint8_t*>(expected.data())};
    EXPECT_EQ(raw, std::vector<uint8_t>(p, p + expected.size()));
}

// A version-2 header with the time-offset flag stores the reduced time and loads the full time again.
TEST_F(BlockIndexDBTest, VersionTwoHeaderWithTimeOffsetRoundTrips)
{
    CBlock block{Block(GetBlockIdentity(Genesis()), 1)};
    block.header_flags |= HEADER_FLAG_TIME_OFFSET;
    block.time_offset = 3600;
    // The flag and the offset changed the header after Block() had made it, so the proof of work
    // must be found again. The identity is taken afterwards because the nonce is part of it.
    ASSERT_TRUE(GrindHeaderNonce(block, Consensus()));
    const uint256 hash{GetBlockIdentity(block)};
    {
        auto man{MakeDiskManager()};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        // The parent has to be indexed first so that the block can be linked at height 1.
        man->IndexNewHeader(Genesis(), best);
        man->IndexNewHeader(block, best);
        ASSERT_TRUE(man->FlushBlockIndex());
        const auto raw{RawValue(man->m_index_db->Wrapper(), 'b', hash)};
        // The header is the tail of the record: its time field (bytes 68-71) holds the reduced time.
        const size_t header_at{raw.size() - BLOCK_HEADER_V2_SERIALIZED_SIZE};
        uint32_t stored_time{0};
        // Reads the four bytes from the highest down, which undoes the little-endian order: 10 0e
        // 00 00 gives 0x0e10, that is 3600.
        for (int i = 3; i >= 0; --i) stored_time = (stored_time << 8) | raw[header_at + 68 + size_t(i)];
        EXPECT_EQ(stored_time, block.nTime - 3600);
    }
    auto man{MakeDiskManager()};
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    std::lock_guard lock{cs_main};
    const CBlockIndex* loaded{man->LookupBlockIndex(hash)};
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->nTime, block.nTime);
    EXPECT_EQ(loaded->time_offset, 3600U);
    EXPECT_EQ(loaded->nHeight, 1);
    EXPECT_EQ(loaded->committed_height, 1);
    // The identity covers the full time, so it only matches if the load added the 3600 seconds
    // back.
    EXPECT_EQ(GetBlockIdentity(loaded->RebuildHeader()), hash);
}

TEST_F(BlockIndexDBTest, IndexSurvivesARestart)
{
    std::vector<uint256> hashes;
    {
        auto man{MakeDiskManager()};
        const auto chain{IndexChain(*man, 5, /*with_data=*/true)};
        // The entries belong to the manager and die with it, so only their hashes are carried over
        // the restart.
        for (const CBlockIndex* e : chain) hashes.push_back(e->GetBlockHash());
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(man->FlushBlockIndex());
        EXPECT_TRUE(man->m_dirty_index_entries.empty());
        EXPECT_TRUE(man->m_dirty_file_infos.empty());
    }
    auto man{MakeDiskManager()};
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    std::lock_guard lock{cs_main};
    const CBlockIndex* tip{man->LookupBlockIndex(hashes.back())};
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->nHeight, 5);
    // The running total is one transaction for each of the six blocks, genesis included.
    EXPECT_EQ(tip->m_chain_tx_count, 6U);
    EXPECT_EQ(tip->nChainWork, arith_uint256{6}); // regtest: scale 1 per block
    EXPECT_EQ(tip->GetAncestor(0)->GetBlockHash(), hashes.front());
    EXPECT_EQ(man->FileInfoAt(0)->blocks, 6U);
    CBlock back;
    EXPECT_EQ(man->ReadBlockAtIndex(back, *tip), node::ReadBackResult{});
    EXPECT_TRUE(man->m_blockfiles_indexed);
}

TEST_F(BlockIndexDBTest, FailedIndexWriteKeepsEverythingDirty)
{
    auto man{MakeManager()};
    IndexChain(*man, 3, /*with_data=*/true);
    std::lock_guard lock{cs_main};
    // Copies, because a successful flush empties both sets and the failed one has to be compared
    // with what was there before.
    const auto dirty_entries{man->m_dirty_index_entries};
    const auto dirty_files{man->m_dirty_file_infos};
    ASSERT_FALSE(dirty_entries.empty());
    ASSERT_FALSE(dirty_files.empty());

    // Moved out and kept alive, so that the same database can be put back for the second flush.
    auto real_db{std::move(man->m_index_db)};
    auto failing{std::make_unique<FailingBlockTreeDB>(DBParams{.path = m_blocks_dir / "failing", .in_memory = true})};
    // The manager takes ownership below; this pointer is good only until the real database
    // replaces the failing one.
    FailingBlockTreeDB* failing_ptr{failing.get()};
    man->m_index_db = std::move(failing);
    EXPECT_FALSE(man->FlushBlockIndex());
    // The flush got past the block files, tried the index write once and did not retry.
    EXPECT_EQ(failing_ptr->calls, 1);
    EXPECT_EQ(man->m_dirty_index_entries, dirty_entries);
    EXPECT_EQ(man->m_dirty_file_infos, dirty_files);

    // The next successful write carries them.
    man->m_index_db = std::move(real_db);
    ASSERT_TRUE(man->FlushBlockIndex());
    EXPECT_TRUE(man->m_dirty_index_entries.empty());
    for (const CBlockIndex* e : dirty_entries) {
        EXPECT_TRUE(man->m_index_db->Wrapper().Contains(std::make_pair(uint8_t{'b'}, e->GetBlockHash())));
    }
}

// The index must never name block data that is not on disk: when the block file cannot be committed, the index
// is not written.
TEST_F(BlockIndexDBTest, IndexIsNotWrittenWhenItsBlockFileCannotBeCommitted)
{
    auto man{MakeManager()};
    const auto chain{IndexChain(*man, 1, /*with_data=*/true)};
    std::lock_guard lock{cs_main};
    fs::remove(m_blocks_dir / "blk00000.dat");
    fs::create_directory(m_blocks_dir / "blk00000.dat"); // cannot be opened as a file
    EXPECT_FALSE(man->FlushBlockIndex());
    EXPECT_FALSE(m_notifications.flush_errors.empty());
    EXPECT_FALSE(man->m_index_db->Wrapper().Contains(std::make_pair(uint8_t{'b'}, chain[1]->GetBlockHash())));
    // The entry stays dirty, so a later flush can still write it once the file can be committed.
    EXPECT_TRUE(man->m_dirty_index_entries.contains(chain[1]));
}

// The take-in's resume positions go with the index write (kept for the next one when it fails), come back at the
// next load, and are erased once there are none; an index without them loads with none, one whose record does not
// read does not load.
TEST_F(BlockIndexDBTest, TakeInResumePositionsAreWrittenWithTheIndex)
{
    const node::TakeInResumePositions positions{{0, 40}, {5, 7}};
    {
        auto man{MakeDiskManager()};
        IndexChain(*man, 2, /*with_data=*/true);
        std::lock_guard lock{cs_main};
        man->SetTakeInResume(positions);
        auto real_db{std::move(man->m_index_db)};
        man->m_index_db =
            std::make_unique<FailingBlockTreeDB>(DBParams{.path = m_blocks_dir / "failing", .in_memory = true});
        EXPECT_FALSE(man->FlushBlockIndex());
        // The positions have their own dirty mark, which a failed write must leave set just as it
        // leaves the entries dirty.
        EXPECT_TRUE(man->m_takein_resume_dirty);
        man->m_index_db = std::move(real_db);
        ASSERT_TRUE(man->FlushBlockIndex());
        EXPECT_FALSE(man->m_takein_resume_dirty);
    }
    {
        auto man{MakeDiskManager()};
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_EQ(man->TakeInResume(), positions);
        // Setting no positions is a change as well: it has to reach the next index write, which
        // then removes the 'T' record.
        man->SetTakeInResume({});
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(man->FlushBlockIndex());
        EXPECT_FALSE(man->m_index_db->Wrapper().Contains(uint8_t{'T'}));
    }
    {
        auto man{MakeDiskManager()};
        ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(man->TakeInResume().empty());
        CDBBatch batch{man->m_index_db->Wrapper()};
        // In the compact size encoding 0xfd announces a two-byte count. The value ends right
        // there, so reading it runs out of data.
        batch.Put(uint8_t{'T'}, uint8_t{0xfd}); // a count whose bytes are missing
        ASSERT_TRUE(man->m_index_db->Wrapper().WriteBatch(batch));
    }
    auto man{MakeDiskManager()};
    EXPECT_FALSE(man->LoadBlockIndexDB(std::nullopt));
}

TEST_F(BlockIndexDBTest, StoredHeaderFailingItsWorkStopsTheLoad)
{
    {
        auto man{MakeDiskManager()};
        const auto chain{IndexChain(*man, 1, false)};
        std::lock_guard lock{cs_main};
        // The compact form 0x1d00ffff is the target 0xffff * 256^26, which asks for 32 leading
        // zero bits, about one hash in 2^32. The nonce was ground for regtest's easy target. The
        // flush below still succeeds, since the check belongs to the load.
        chain[1]->nBits = 0x1d00ffff; // far harder than the header's work
        ASSERT_TRUE(man->FlushBlockIndex());
    }
    auto man{MakeDiskManager()};
    EXPECT_FALSE(man->LoadBlockIndexDB(std::nullopt));
}

// On main, the genesis header does not meet its target; it is trusted by its hash.
TEST_F(BlockIndexDBTest, MainGenesisEntryLoads)
{
    // Changed before the first manager is made, so that both sides of the restart run on main.
    m_params = CChainParams::CreateMain();
    {
        auto man{MakeDiskManager()};
        std::lock_guard lock{cs_main};
        CBlockIndex* best{nullptr};
        man->IndexNewHeader(Genesis(), best);
        ASSERT_TRUE(man->FlushBlockIndex());
    }
    auto man{MakeDiskManager()};
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    std::lock_guard lock{cs_main};
    EXPECT_NE(man->LookupBlockIndex(Consensus().hashGenesisBlock), nullptr);
}

TEST_F(BlockIndexDBTest, ShortKeyEndsTheScanAndZeroScaleLoadsAsOne)
{
    {
        auto man{MakeDiskManager()};
        const auto chain{IndexChain(*man, 2, false)};
        std::lock_guard lock{cs_main};
        chain[2]->m_work_scale = 0;
        ASSERT_TRUE(man->FlushBlockIndex());
        // A 'b' key shorter than 33 bytes sorts after 'b' + 32 zero bytes only when its bytes are larger: put one
        // after every real entry.
        CDBBatch batch{man->m_index_db->Wrapper()};
        const std::vector<uint8_t> short_key{'b', 0xff, 0xff};
        DataStream value;
        // One byte is too little for an entry, so the load can only succeed if the scan stops at
        // the key.
        value << uint8_t{0};
        // The key goes in as raw bytes; serialising the vector would put its length in front and
        // the key would no longer begin with 'b'.
        batch.PutSerialized(std::as_bytes(std::span{short_key}), value);
        man->m_index_db->Wrapper().WriteBatch(batch);
    }
    auto man{MakeDiskManager()};
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(man->m_block_index.size(), 3U);
    const auto entries{man->AllBlockIndexEntries()};
    const CBlockIndex* tip{*std::max_element(entries.begin(), entries.end(), node::BlockIndexHeightOrder{})};
    EXPECT_EQ(tip->m_work_scale, arith_uint256{1});
    // Genesis and block 1 add one each, and the stored zero counts as one: 1 + 1 + 1 = 3.
    EXPECT_EQ(tip->nChainWork, arith_uint256{3});
}

TEST_F(BlockIndexDBTest, MissingHeightStopsTheLoad)
{
    auto man{MakeManager()};
    // IndexChain locks cs_main again while this test holds it, which relies on the mutex being
    // recursive.
    std::lock_guard lock{cs_main};
    // Heights 0, 1 and 3: a hole at 2.
    const auto chain{IndexChain(*man, 3, false)};
    (void)chain;
    auto fresh{MakeManager()};
    {
        // Block 3's header still names block 2 as its parent, but no record for block 2 is
        // written.
        std::vector<const CBlockIndex*> written{chain[0], chain[1], chain[3]};
        ASSERT_TRUE(fresh->m_index_db->WriteIndexBatch({}, 0, written, {}, {}));
    }
    EXPECT_FALSE(fresh->LoadBlockIndex(std::nullopt));
}

TEST_F(BlockIndexDBTest, LinkingSetsUnlinkedBlocksAndFailedChildren)
{
    auto man{MakeManager()};
    const auto chain{IndexChain(*man, 3, false)};
    {
        std::lock_guard lock{cs_main};
        // Block 1 has no transactions known; 2 has data, 3 has a count but no data.
        chain[0]->nTx = 1;
        chain[2]->nTx = 1;
        chain[2]->nStatus |= BLOCK_HAVE_DATA;
        chain[3]->nTx = 1;
        chain[1]->nStatus |= BLOCK_FAILED_VALID;
        const std::vector<const CBlockIndex*> written(chain.begin(), chain.end());
        // Written directly to the database, so the hand-set states are stored as they are and no
        // block file is involved, although block 2 claims to have data.
        ASSERT_TRUE(man->m_index_db->WriteIndexBatch({}, 0, written, {}, {}));
    }
    auto fresh{std::make_unique<node::BlockManager>(m_interrupt, MakeOptions())};
    // The database is in memory, so handing over the object is how the new manager gets to see the
    // records. The old manager must stay alive, because the entries in chain are its own.
    fresh->m_index_db = std::move(man->m_index_db);
    ASSERT_TRUE(fresh->LoadBlockIndex(std::nullopt));
    std::lock_guard lock{cs_main};
    const CBlockIndex* two{fresh->LookupBlockIndex(chain[2]->GetBlockHash())};
    const CBlockIndex* three{fresh->LookupBlockIndex(chain[3]->GetBlockHash())};
    EXPECT_EQ(fresh->m_unlinked_blocks.size(), 1U);
    EXPECT_EQ(fresh->m_unlinked_blocks.begin()->second, two);
    // Block 3 knows its own count, but the total needs the count of every ancestor and block 1 has
    // none, so it stays zero.
    EXPECT_EQ(three->m_chain_tx_count, 0U);
    EXPECT_TRUE(two->nStatus & BLOCK_FAILED_ANCESTOR);
    EXPECT_TRUE(three->nStatus & BLOCK_FAILED_ANCESTOR);
    // The mark was worked out during the load and is not in the stored record yet, so the entry
    // must be dirty for the next flush to save it.
    EXPECT_TRUE(fresh->m_dirty_index_entries.contains(const_cast<CBlockIndex*>(two)));
}

TEST_F(BlockIndexDBTest, FileRecordsLoadUpToTheFirstGapAndReindexMarkerIsSeen)
{
    auto man{MakeManager()};
    CBlockFileInfo a;
    a.blocks = 1;
    a.size = 100;
    CBlockFileInfo b;
    b.blocks = 2;
    b.size = 200;
    // No 'l' record: slot 0 is read, then 1 and 2 follow, 4 lies past the gap.
    {
        CDBBatch batch{man->m_index_db->Wrapper()};
        batch.Put(std::make_pair(uint8_t{'f'}, int32_t{0}), a);
        batch.Put(std::make_pair(uint8_t{'f'}, int32_t{1}), b);
        batch.Put(std::make_pair(uint8_t{'f'}, int32_t{2}), a);
        batch.Put(std::make_pair(uint8_t{'f'}, int32_t{4}), b);
        man->m_index_db->Wrapper().WriteBatch(batch);
    }
    ASSERT_TRUE(man->m_index_db->SetReindexing(true));
    ASSERT_TRUE(man->LoadBlockIndexDB(std::nullopt));
    EXPECT_EQ(man->FileInfoAt(1), b);
    EXPECT_TRUE(man->FileInfoAt(2));
    EXPECT_FALSE(man->FileInfoAt(3));
    // The cursor starts at the last record before the gap, so file 4 has no influence on it.
    EXPECT_EQ(man->HighestCursorFile(), 2);
    EXPECT_FALSE(man->m_blockfiles_indexed);
}

TEST_F(BlockIndexDBTest, KnownHeaderIsReturnedUnchanged)
{
    auto man{MakeManager()};
    const auto chain{IndexChain(*man, 2, false)};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{chain[0]};
    const CBlock again{Block(chain[0]->GetBlockHash(), 1)};
    // The same parent and height give the same header, so this is a lookup. Block 1 has more work
    // than genesis, yet the best header passed in is left alone for a known header.
    EXPECT_EQ(man->IndexNewHeader(again, best), chain[1]);
    EXPECT_EQ(best, chain[0]);
    EXPECT_EQ(chain[1]->nHeight, 1);
    EXPECT_EQ(chain[2]->nChainWork, arith_uint256{3});
    EXPECT_TRUE(chain[2]->HasValidity(BLOCK_VALID_TREE));
    EXPECT_EQ(chain[2]->nMaxTimeSoFar, std::max(chain[1]->nMaxTimeSoFar, chain[2]->nTime));
}

TEST_F(BlockIndexDBTest, FlagsAndQueries)
{
    auto man{MakeManager()};
    bool value{true};
    // The return value says whether the flag is stored, and the second argument receives its
    // state. A flag stored as false is therefore found, unlike one never stored.
    EXPECT_FALSE(man->m_index_db->LoadFlag("prunedblockfiles", value));
    ASSERT_TRUE(man->m_index_db->StoreFlag("prunedblockfiles", true));
    ASSERT_TRUE(man->m_index_db->LoadFlag("prunedblockfiles", value));
    EXPECT_TRUE(value);
    ASSERT_TRUE(man->m_index_db->StoreFlag("prunedblockfiles", false));
    ASSERT_TRUE(man->m_index_db->LoadFlag("prunedblockfiles", value));
    EXPECT_FALSE(value);

    const auto chain{IndexChain(*man, 4, true)};
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(man->HasBlockDataFrom(*chain[4], *chain[1]));
    chain[2]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    EXPECT_FALSE(man->HasBlockDataFrom(*chain[4], *chain[1]));
    // Going down from block 4, blocks 4 and 3 have data and block 2 does not, so the unbroken run
    // begins at 3.
    EXPECT_EQ(man->GetFirstBlock(*chain[4], BLOCK_HAVE_DATA), chain[3]);
    // Missing data alone does not mean pruned; it counts as pruned only once the manager has
    // pruned something.
    EXPECT_FALSE(man->IsBlockDataPruned(*chain[2]));
    man->m_have_pruned = true;
    EXPECT_TRUE(man->IsBlockDataPruned(*chain[2]));
    // The checkpoint at height 9 has a hash that is not in the index, so the highest known one is
    // at height 1.
    EXPECT_EQ(man->LastKnownCheckpoint({{1, chain[1]->GetBlockHash()}, {9, uint256{}}}), chain[1]);
    EXPECT_EQ(man->GetOrCreateBlockIndex(uint256{}), nullptr);
}

TEST(BlockIndexOrders, WorkThenSequenceThenAddress)
{
    // One array, so that the addresses have a defined order for the tie-break at the end.
    CBlockIndex a[3];
    a[0].nChainWork = 1;
    a[1].nChainWork = 2;
    a[2].nChainWork = 2;
    a[1].nSequenceId = 5;
    a[2].nSequenceId = 3;
    const node::BlockIndexWorkOrder less;
    EXPECT_TRUE(less(&a[0], &a[1]));
    EXPECT_TRUE(less(&a[1], &a[2])); // received later: ranked lower
    EXPECT_FALSE(less(&a[2], &a[1]));
    a[2].nSequenceId = 5;
    EXPECT_TRUE(less(&a[2], &a[1])); // equal: the higher address first
}
